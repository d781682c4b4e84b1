#pragma once
// The status page built into the host: an HTML template whose placeholders
// the server fills, its style sheet and its script.

namespace tavora {

struct StatusPageAssets {
  static const char* htmlTemplate();
  static const char* styleSheet();
  static const char* script();
};

}  // namespace tavora

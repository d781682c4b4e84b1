#pragma once
// Finds where a text is first drawn in a document: a small extractor that
// follows only the text-positioning operators, for text anchors.

#include "pdf/qpdf_headers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpc::pdf {

struct TextHit {
  uint32_t page = 0;  // first page 1
  float x = 0;
  float baseline = 0;
  float top = 0;
  float bottom = 0;
};

// One page as the search reads it: its number and its page dictionary.
struct SearchPage {
  uint32_t number = 0;
  QPDFObjectHandle dict;
};

struct ToUnicodeMap {
  unsigned codeWidth = 1;
  std::map<uint32_t, std::string> entries;  // code -> UTF-8
};

// Pages are searched in ascending number; the first match answers.
std::optional<TextHit> find_text_in_pages(std::vector<SearchPage> pages, std::string_view wanted);

// Exposed for tests.
ToUnicodeMap parse_to_unicode(std::string_view cmap);
// The page's content streams decoded and joined; nullopt when they can't
// be had or exceed the per-page decoded-content cap.
std::optional<std::string> page_content(QPDFObjectHandle page);

}  // namespace vpc::pdf

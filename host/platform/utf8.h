#pragma once
// UTF-8 and wide text, as the whole host converts them. No state, no locks.

#include <string>

namespace tavora {

// UTF-8 to wide text (one wchar_t per code point). An ill-formed sequence
// becomes U+FFFD; an empty input gives an empty result.
std::wstring utf8ToWide(const std::string& text);
// Wide text to UTF-8. A valid surrogate pair is joined; a lone surrogate or
// a value above U+10FFFF becomes U+FFFD (EF BF BD).
std::string wideToUtf8(const std::wstring& text);

}  // namespace tavora

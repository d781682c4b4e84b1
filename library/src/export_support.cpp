/*
 * Turns library errors into the codes and texts of the C interface and moves strings across it.
 * Outgoing texts are NUL-terminated heap copies that release_text must free, because the allocator
 * wants the size back and that size is recomputed from the string. Incoming texts pass a strict
 * UTF-8 check before they are copied, and the three readers differ in how they treat an empty or
 * unusable one.
 */
#include "export_support.h"

#include <cstring>

#include "platform/counting_alloc.h"

namespace vpc {

int32_t result_code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return 6;
    case ErrorKind::Pdf: return 3;
    case ErrorKind::Cms: return 4;
    case ErrorKind::Certificate: return 2;
    case ErrorKind::Signature: return 5;
    case ErrorKind::InvalidArgument: return 7;
    case ErrorKind::Internal: return 9;
  }
  // Reached when `kind` holds a value outside the enumeration; it is then reported like an
  // internal error.
  return 9;
}

ExportFailure to_export_failure(const LibraryError& error) {
  const char* prefix = "";
  switch (error.kind) {
    case ErrorKind::Io: prefix = "I/O error: "; break;
    case ErrorKind::Pdf: prefix = "PDF parse/write error: "; break;
    case ErrorKind::Cms: prefix = "CMS/ASN.1 error: "; break;
    case ErrorKind::Certificate: prefix = "certificate error: "; break;
    case ErrorKind::Signature: prefix = "signature error: "; break;
    // These two kinds get no prefix, so the detail alone is the display text.
    case ErrorKind::InvalidArgument:
    case ErrorKind::Internal: break;
  }
  return {result_code_of(error.kind), prefix + error.detail};
}

char* export_text(std::string_view text) {
  // release_text measures with strlen. A text of "ab", NUL, "c" would be allocated as 5 bytes but
  // given back as 3, so it is emptied instead.
  if (text.find('\0') != std::string_view::npos) text = {};
  auto* out = static_cast<char*>(counting_alloc(text.size() + 1, 1));
  if (!out) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Takes the pointer by reference and nulls it, which makes a second release do nothing. The text
// must not have been shortened or lengthened since export_text made it.
void release_text(char*& text) {
  if (!text) return;
  counting_dealloc(text, std::strlen(text) + 1, 1);
  text = nullptr;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 82 hex, then 20AC hex.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> optional_text(const char* p) {
  if (!p || !*p) return std::nullopt;
  std::string_view s(p);
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> kept_text(const char* p) {
  if (!p) return std::nullopt;
  std::string_view s(p);
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::string text_or_empty(const char* p) {
  auto t = optional_text(p);
  return t ? std::move(*t) : std::string();
}

}  // namespace vpc

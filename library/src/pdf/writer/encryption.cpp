#include "pdf/writer/encryption.h"

namespace vpc::pdf {

namespace {
bool is_space(uint8_t c) {
  return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32 || c == 133 || c == 160;
}
}  // namespace

std::optional<ObjId> find_encryption_reference(std::span<const uint8_t> base) {
  std::string_view text = as_text(base);
  std::optional<ObjId> found;
  size_t at = 0;
  while ((at = text.find("/Encrypt", at)) != std::string_view::npos) {
    size_t i = at + 8;
    at = i;
    auto skip = [&] {
      while (i < text.size() && is_space(static_cast<uint8_t>(text[i]))) ++i;
    };
    auto number = [&](uint64_t max, uint64_t& v) {
      size_t start = i;
      bool over = false;
      v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (!over) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > max) over = true;
        ++i;
      }
      if (over) v = 0;
      return i > start;
    };
    uint64_t num = 0, gen = 0;
    skip();
    if (!number(UINT32_MAX, num)) continue;
    skip();
    if (!number(UINT16_MAX, gen)) continue;
    skip();
    if (i >= text.size() || text[i] != 'R') continue;
    found = ObjId{static_cast<uint32_t>(num), static_cast<uint16_t>(gen)};
  }
  return found;
}

Status handle_encrypted_input(Update& update, bool password_given, std::optional<ObjId> placeholder_dict) {
  (void)placeholder_dict;
  auto ref = find_encryption_reference(update.document().base_bytes());
  if (!ref) return okStatus();
  if (!update.document().encrypted())
    return LibraryError::pdf(std::string("PDF is encrypted but no usable password was provided") +
                             (password_given ? "" : " (pdf_password is null)"));
  return LibraryError::pdf("encrypted PDF input not available in this build");
}

}  // namespace vpc::pdf

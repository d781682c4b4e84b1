/*
 * Builds DER elements from dotted identifier text and raw content. Identifier text is split into
 * numeric arcs, the arcs are packed into content octets and the wrapper adds tag and length; the
 * fallible and the known-identifier forms share that path, with empty content as the one sign of
 * bad text.
 */
#include "cms/der.h"

#include <charconv>
#include <vector>

namespace vpc::cms {

Bytes der_wrap(uint8_t tag, ByteView content) { return ber::encode_tlv(tag, content); }

Bytes oid_content(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t p = 0;
  // The bound includes size() so that empty text and a trailing dot yield an empty part, which is
  // refused.
  while (p <= dotted.size()) {
    size_t dot = dotted.find('.', p);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::string_view part = dotted.substr(p, dot - p);
    if (part.empty()) return {};
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || ptr != part.data() + part.size()) return {};
    arcs.push_back(v);
    p = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return {};
  // The first two arcs share one number, so this leaves room for 2 * 40 = 80.
  if (arcs[1] > UINT64_MAX - 80) return {};
  Bytes out;
  // Base 128, highest group first, top bit set on every octet but the last: 113549 becomes 86 F7
  // 0D.
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v > 0);
    while (n > 0) {
      --n;
      out.push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
    }
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

Result<Bytes> der_oid(std::string_view dotted) {
  Bytes c = oid_content(dotted);
  if (c.empty()) return LibraryError::cms("oid der: invalid object identifier " + std::string(dotted));
  return der_wrap(0x06, c);
}

Bytes der_oid_known(std::string_view dotted) { return der_wrap(0x06, oid_content(dotted)); }

Bytes der_null() { return {0x05, 0x00}; }
Bytes der_integer_one() { return {0x02, 0x01, 0x01}; }
Bytes der_octet_string(ByteView content) { return der_wrap(0x04, content); }

Bytes der_concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) ber::append(out, p);
  return out;
}

}  // namespace vpc::cms

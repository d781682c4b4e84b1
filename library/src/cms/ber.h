#pragma once
// The library's own small ASN.1 layer: a tolerant TLV reader, BER-to-DER
// re-encoding for key material that strict DER parsers refuse, and the
// element helpers the PKCS#12 reader and the certificate code build on.
// Everything is pure computation on byte buffers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vpc {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace vpc

namespace vpc::ber {

// Most constructed elements open at once that any reader of outside input
// accepts.
inline constexpr int kMaxNesting = 64;

// One element inside a borrowed buffer. Never outlives that buffer.
struct Tlv {
  ByteView identifier;  // identifier octets (one or more)
  ByteView content;     // content octets; for an indefinite length, up to the end-of-contents octets
  size_t end = 0;       // offset just after the element (after 00 00 for an indefinite length)
  uint8_t first = 0;    // first identifier octet
  bool constructed = false;

  bool universal() const { return first < 0x40; }
  uint8_t tag_number() const { return first & 0x1F; }
  // The whole encoding of the element, when `buffer` is the buffer it was read from.
  ByteView whole(ByteView buffer, size_t offset) const { return buffer.subspan(offset, end - offset); }
};

struct Header {
  size_t header_length = 0;
  size_t content_length = 0;
  bool constructed = false;
};

// The complete encoding of an element (identifier to the end of its content,
// end-of-contents octets included).
ByteView element_bytes(const Tlv& t);

// Readers.
std::optional<Header> read_header(ByteView bytes);
std::optional<Tlv> read_tlv(ByteView bytes, size_t offset = 0);
std::optional<std::vector<Tlv>> child_tlvs(ByteView bytes);
std::optional<std::vector<Tlv>> child_tlvs(const Tlv& t);
std::optional<size_t> skip_tlv(ByteView bytes, size_t offset);
bool check_nesting(ByteView bytes, int limit = kMaxNesting);

// Re-encoders and repairs. ber_to_der fails with one of its static error
// texts; the others give none.
std::variant<Bytes, const char*> ber_to_der(ByteView bytes);
std::optional<Bytes> reencode_tlv(const Tlv& t);
std::optional<Bytes> normalize_pfx(ByteView bytes);
std::optional<Bytes> truncate_private_key_info(ByteView bytes);

// Element helpers.
struct IssuerAndSerial {
  Bytes issuer;  // complete Name element as found
  Bytes serial;  // complete INTEGER element as found
};
std::optional<IssuerAndSerial> issuer_and_serial(ByteView certificate);
std::optional<Bytes> octet_string_content(const Tlv& t);
std::optional<Bytes> string_content(const Tlv& t);
ByteView minimal_integer(ByteView content);
std::string oid_to_text(ByteView content);

// Writers.
Bytes write_der_length(size_t n);
Bytes encode_tlv(ByteView identifier, ByteView content);
Bytes encode_tlv(uint8_t identifier, ByteView content);
Bytes encode_sequence(ByteView content);
Bytes encode_explicit0(ByteView content);
Bytes write_primitive(ByteView identifier, ByteView content);
Bytes write_primitive(uint8_t identifier, ByteView content);

// Helper for building: appends `part` to `out`.
inline void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace vpc::ber

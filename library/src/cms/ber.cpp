/*
 * Reads BER and writes it back with definite, shortest lengths. Two re-encoders share the
 * low-level writers: normalize_element streams over raw bytes and returns an error text, while
 * reencode_at works on Tlv values from read_tlv_at and returns an empty optional. normalize_pfx
 * tries a structured rebuild on the tree side first and falls back to the streaming side. Tlv
 * values are views into the buffer they were read from, so that buffer has to stay alive while
 * they are used.
 */
#include "cms/ber.h"

#include <algorithm>

namespace vpc::ber {
namespace {

// Reads the identifier octets at `p`; returns the offset after them.
std::optional<size_t> read_identifier(ByteView b, size_t p) {
  if (p >= b.size()) return std::nullopt;
  uint8_t first = b[p++];
  // Low five bits all set announce a multi-byte tag, whose further bytes go on while their top bit
  // is set: 7F 21 is one identifier of two bytes.
  if ((first & 0x1F) == 0x1F) {
    for (;;) {
      if (p >= b.size()) return std::nullopt;
      if ((b[p++] & 0x80) == 0) break;
    }
  }
  return p;
}

bool low_tag(uint8_t first) { return (first & 0x1F) != 0x1F; }

// Matches universal BIT STRING and OCTET STRING, primitive or constructed: 0x24 qualifies, 0xA4
// does not, being context-specific.
bool is_universal_string(uint8_t first) {
  return first < 0x40 && low_tag(first) && ((first & 0x1F) == 3 || (first & 0x1F) == 4);
}

// Reads one element at `p` without looking into definite-length content. `depth` therefore grows
// only through nested indefinite lengths, where the children must be read to find the end.
std::optional<Tlv> read_tlv_at(ByteView b, size_t p, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  const size_t n = b.size();
  if (p >= n) return std::nullopt;
  auto id_end = read_identifier(b, p);
  if (!id_end || *id_end >= n) return std::nullopt;
  Tlv t;
  t.identifier = b.subspan(p, *id_end - p);
  t.first = b[p];
  t.constructed = (t.first & 0x20) != 0;
  size_t q = *id_end;
  uint8_t l = b[q++];
  if (l == 0x80) {
    const size_t start = q;
    // Walks whole children, because a plain search for 00 00 could stop inside a child's data. The
    // content leaves out the two end bytes, but `end` lies after them so that the caller continues
    // at the next sibling.
    for (;;) {
      if (q >= n) return std::nullopt;
      if (q + 1 < n && b[q] == 0 && b[q + 1] == 0) {
        t.content = b.subspan(start, q - start);
        t.end = q + 2;
        return t;
      }
      auto inner = read_tlv_at(b, q, depth + 1);
      if (!inner) return std::nullopt;
      q = inner->end;
    }
  }
  size_t len = 0;
  if (l & 0x80) {
    size_t k = l & 0x7F;
    // Accepts one to four length bytes, high byte first: 82 01 00 means 256.
    if (k < 1 || k > 4 || q + k > n) return std::nullopt;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | b[q + i];
    q += k;
  } else {
    len = l;
  }
  // Compares with the remaining space instead of adding first, so a huge length cannot wrap
  // around.
  if (len > n - q) return std::nullopt;
  t.content = b.subspan(q, len);
  t.end = q + len;
  return t;
}

Bytes join_bit_string_segments(const std::vector<Bytes>& segments) {
  // Each segment starts with its unused-bit count; only the last one's counts.
  Bytes out;
  // Segments 00 AA and 04 B0 join to 04 AA B0. No segments at all give a single zero count byte,
  // the form of an empty bit string.
  out.push_back(segments.empty() || segments.back().empty() ? 0 : segments.back()[0]);
  for (const auto& s : segments)
    if (!s.empty()) out.insert(out.end(), s.begin() + 1, s.end());
  return out;
}

// A primitive element yields its content; a constructed one yields its children's contents joined,
// at any depth up to the limit. 24 06 04 01 AA 04 01 BB gives AA BB. With `check_tag` each level
// must have tag number 4; without it the tags are ignored.
std::optional<Bytes> string_content_at(const Tlv& t, int depth, bool check_tag) {
  if (depth > kMaxNesting) return std::nullopt;
  if (check_tag && t.tag_number() != 4) return std::nullopt;
  if (!t.constructed) return Bytes(t.content.begin(), t.content.end());
  auto kids = child_tlvs(t.content);
  if (!kids) return std::nullopt;
  Bytes out;
  for (const auto& k : *kids) {
    auto part = string_content_at(k, depth + 1, check_tag);
    if (!part) return std::nullopt;
    append(out, *part);
  }
  return out;
}

// ---- streaming re-encoder ----

const char* normalize_element(ByteView in, size_t& off, Bytes& out, int depth);

// True when `content` is one complete element that re-encodes; the result in `out`.
bool reencodes_completely(ByteView content, Bytes& out, int depth) {
  // Only content that begins like a SEQUENCE or SET is tried, since arbitrary bytes could parse as
  // some other element by chance.
  if (content.empty() || (content[0] != 0x30 && content[0] != 0x31)) return false;
  size_t q = 0;
  Bytes tmp;
  // Leftover bytes count as failure, and `out` is set only on success, so callers can keep the
  // original content otherwise.
  if (normalize_element(content, q, tmp, depth + 1) != nullptr || q != content.size()) return false;
  out = std::move(tmp);
  return true;
}

// Structures carried inside a joined string are normalized as well. A bit string begins with its
// unused-bit count, 0 to 7, so it fails the SEQUENCE or SET test and goes out as joined.
void finish_string(ByteView identifier, Bytes joined, Bytes& out, int depth) {
  Bytes re;
  if (reencodes_completely(joined, re, depth)) joined = std::move(re);
  append(out, write_primitive(identifier, joined));
}

// Writes an element whose children in `c` are already normalized. Under a non-universal tag,
// children that are all OCTET STRINGs may be the pieces of one implicitly tagged string, so they
// are joined before the form is chosen.
void write_constructed(ByteView identifier, const Bytes& c, Bytes& out) {
  if (identifier[0] >= 0x40 && !c.empty()) {
    Bytes joined;
    bool only_octets = true;
    size_t q = 0;
    while (q < c.size()) {
      if (c[q] != 0x04) { only_octets = false; break; }
      auto h = read_header(ByteView(c).subspan(q));
      if (!h || h->content_length > c.size() - q - h->header_length) { only_octets = false; break; }
      append(joined, ByteView(c).subspan(q + h->header_length, h->content_length));
      q += h->header_length + h->content_length;
    }
    if (only_octets) {
      // Joined bytes that form exactly one element are kept as an OCTET STRING inside the tag.
      // Otherwise the tag itself becomes the primitive string: A0 06 04 01 AA 04 01 BB turns into
      // 80 02 AA BB.
      auto h = read_header(joined);
      if (h && h->header_length + h->content_length == joined.size()) {
        Bytes inner = encode_tlv(0x04, joined);
        append(out, encode_tlv(identifier, inner));
      } else {
        append(out, write_primitive(identifier, joined));
      }
      return;
    }
  }
  append(out, encode_tlv(identifier, c));
}

// Strips the headers off a run of normalized children and joins their contents; bit strings go
// through the helper that merges the unused-bit counts. Returns null on success, otherwise an
// error text.
const char* join_segments(ByteView id, const Bytes& children, Bytes& joined) {
  const bool bits = (id[0] & 0x1F) == 3;
  std::vector<Bytes> segments;
  size_t q = 0;
  while (q < children.size()) {
    auto h = read_header(ByteView(children).subspan(q));
    if (!h) return "bad segment";
    if (h->content_length > children.size() - q - h->header_length) return "segment truncated";
    auto c = ByteView(children).subspan(q + h->header_length, h->content_length);
    segments.emplace_back(c.begin(), c.end());
    q += h->header_length + h->content_length;
  }
  if (bits) {
    joined = join_bit_string_segments(segments);
  } else {
    joined.clear();
    for (const auto& s : segments) append(joined, s);
  }
  return nullptr;
}

// Reads one element at `off`, appends its normalized form to `out` and moves `off` past it.
// Returns null on success or an error text; `off` is not restored on error, while `out` is
// appended to only once the element is complete.
const char* normalize_element(ByteView in, size_t& off, Bytes& out, int depth) {
  const size_t n = in.size();
  if (off >= n) return "truncated identifier";
  if (depth > kMaxNesting) return "nesting too deep";
  const size_t id_start = off;
  const uint8_t first = in[off++];
  if ((first & 0x1F) == 0x1F) {
    for (;;) {
      if (off >= n) return "truncated tag";
      if ((in[off++] & 0x80) == 0) break;
    }
  }
  const ByteView identifier = in.subspan(id_start, off - id_start);
  if (off >= n) return "truncated length";
  const uint8_t l = in[off++];
  const bool constructed = (first & 0x20) != 0;

  if (l == 0x80) {
    if (!constructed) return "indefinite length on primitive";
    if (is_universal_string(first)) {
      std::vector<Bytes> segments;
      // Each child is normalized on its own first, so a nested constructed string arrives here as
      // one primitive segment and only its header has to be removed. If the input ends without the
      // 00 00 marker, the recursive call reports it.
      for (;;) {
        if (off + 1 < n && in[off] == 0 && in[off + 1] == 0) { off += 2; break; }
        Bytes scratch;
        if (const char* e = normalize_element(in, off, scratch, depth + 1)) return e;
        auto h = read_header(scratch);
        if (!h) return "bad child TLV";
        if (h->content_length > scratch.size() - h->header_length) return "child TLV truncated";
        segments.emplace_back(scratch.begin() + h->header_length,
                              scratch.begin() + h->header_length + h->content_length);
      }
      Bytes joined;
      if ((first & 0x1F) == 3) {
        joined = join_bit_string_segments(segments);
      } else {
        for (const auto& s : segments) append(joined, s);
      }
      finish_string(identifier, std::move(joined), out, depth);
      return nullptr;
    }
    Bytes children;
    for (;;) {
      if (off >= n) return "unterminated indefinite length";
      // The end marker belongs to this element, so it is consumed here and not copied: the output
      // has a definite length instead.
      if (off + 1 < n && in[off] == 0 && in[off + 1] == 0) { off += 2; break; }
      if (const char* e = normalize_element(in, off, children, depth + 1)) return e;
    }
    write_constructed(identifier, children, out);
    return nullptr;
  }

  size_t len = l;
  if (l & 0x80) {
    const size_t k = l & 0x7F;
    if (k < 1 || k > 4) return "invalid long-form length";
    if (k > n - off) return "truncated long length";
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | in[off + i];
    off += k;
  }
  // Checked before the addition below, which could otherwise wrap on a platform with a 32-bit
  // size_t.
  if (len > SIZE_MAX - off) return "length overflow";
  const size_t end = off + len;
  if (end > n) return "content exceeds input";

  if (constructed) {
    Bytes children;
    size_t p = off;
    while (p < end)
      if (const char* e = normalize_element(in, p, children, depth + 1)) return e;
    off = end;
    if (is_universal_string(first)) {
      Bytes joined;
      if (const char* e = join_segments(identifier, children, joined)) return e;
      finish_string(identifier, std::move(joined), out, depth);
    } else {
      write_constructed(identifier, children, out);
    }
    return nullptr;
  }

  ByteView content = in.subspan(off, len);
  off = end;
  // Declared outside the switch because `content` may view it until the final append.
  Bytes replaced;
  // Content written for an OBJECT IDENTIFIER that arrives empty: 06 00 becomes 06 03 55 04 03.
  static const uint8_t kCommonName[] = {0x55, 0x04, 0x03};
  if (first < 0x40 && low_tag(first)) {
    switch (first & 0x1F) {
      case 4:
        // An OCTET STRING often wraps another encoded structure; if its whole content re-encodes,
        // the normalized bytes replace it and the length is written anew.
        if (reencodes_completely(content, replaced, depth)) content = replaced;
        break;
      case 2:
        // Drops surplus zero bytes: 02 02 00 05 becomes 02 01 05.
        content = minimal_integer(content);
        break;
      case 6:
        if (content.empty()) content = ByteView(kCommonName, 3);
        break;
      default:
        break;
    }
  }
  append(out, write_primitive(identifier, content));
  return nullptr;
}

// ---- tree re-encoder ----

std::optional<Bytes> reencode_at(const Tlv& t, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  // Unlike the streaming re-encoder, this one leaves the content of strings untouched and puts the
  // members of a SET in order.
  if (t.universal()) {
    const uint8_t tag = t.tag_number();
    if (tag == 4 && low_tag(t.first)) {
      if (!t.constructed) return encode_tlv(t.identifier, t.content);
      auto s = string_content_at(t, depth, false);
      if (!s) return std::nullopt;
      return write_primitive(t.identifier, *s);
    }
    // Every child is flattened to its own count byte and data before the merge, so the count of
    // the last segment is the one that survives.
    if (tag == 3 && low_tag(t.first) && t.constructed) {
      auto kids = child_tlvs(t.content);
      if (!kids) return std::nullopt;
      std::vector<Bytes> segments;
      for (const auto& k : *kids) {
        auto s = string_content_at(k, depth + 1, false);
        if (!s) return std::nullopt;
        segments.push_back(std::move(*s));
      }
      return encode_tlv(0x03, join_bit_string_segments(segments));
    }
    if (!t.constructed) {
      if (tag == 2 && low_tag(t.first)) return encode_tlv(t.identifier, minimal_integer(t.content));
      return encode_tlv(t.identifier, t.content);
    }
    auto kids = child_tlvs(t.content);
    if (!kids) return std::nullopt;
    std::vector<Bytes> encs;
    for (const auto& k : *kids) {
      auto e = reencode_at(k, depth + 1);
      if (!e) return std::nullopt;
      encs.push_back(std::move(*e));
    }
    // DER orders the members of a SET OF by their encodings. Sorting comes after the children were
    // re-encoded, because differing BER forms of the same member would sort differently.
    if (tag == 17 && low_tag(t.first) && encs.size() > 1)
      std::stable_sort(encs.begin(), encs.end(), [](const Bytes& a, const Bytes& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
      });
    Bytes joined;
    for (const auto& e : encs) append(joined, e);
    return encode_tlv(t.identifier, joined);
  }
  if (!t.constructed) return encode_tlv(t.identifier, t.content);
  auto kids = child_tlvs(t.content);
  if (!kids) return std::nullopt;
  // One OCTET STRING under a non-universal tag is taken as an explicit wrapper and keeps its own
  // header. Two or more are taken as segments of an implicitly tagged string and joined under the
  // primitive form of the tag.
  bool all_octets = kids->size() > 1;
  for (const auto& k : *kids)
    if (k.first != 0x04 && k.first != 0x24) all_octets = false;
  Bytes joined;
  if (all_octets) {
    for (const auto& k : *kids) {
      auto s = string_content_at(k, depth + 1, true);
      if (!s) return std::nullopt;
      append(joined, *s);
    }
    return write_primitive(t.identifier, joined);
  }
  for (const auto& k : *kids) {
    auto e = reencode_at(k, depth + 1);
    if (!e) return std::nullopt;
    append(joined, *e);
  }
  return encode_tlv(t.identifier, joined);
}

// ---- PKCS#12 repair ----

const uint8_t kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const uint8_t kOidEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const uint8_t kOidCertBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};

bool equals(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Opens a wrapper such as an explicit [0]; anything after the first child is ignored, and an empty
// wrapper gives no value.
std::optional<Tlv> first_child_of(const Tlv& t) {
  if (t.content.empty()) return std::nullopt;
  return read_tlv(t.content, 0);
}

// Rebuilds a bag from its identifier, its [0] value and, if present, its attributes; children
// after the third are not carried over. Any part that fails to parse fails the whole bag.
std::optional<Bytes> normalize_safe_bag(const Tlv& bag) {
  if (bag.first != 0x30) return std::nullopt;
  auto kids = child_tlvs(bag);
  if (!kids || kids->size() < 2) return std::nullopt;
  const Tlv& id = (*kids)[0];
  auto value = first_child_of((*kids)[1]);
  if (!value) return std::nullopt;
  Bytes body = encode_tlv(0x06, id.content);
  Bytes value_der;
  // A certificate bag is rebuilt by hand so that a certificate split into segments ends up as one
  // primitive OCTET STRING inside [0]. Other bag types go through the general re-encoder.
  if (equals(id.content, kOidCertBag)) {
    if (value->first != 0x30) return std::nullopt;
    auto cb = child_tlvs(*value);
    if (!cb || cb->size() != 2) return std::nullopt;
    auto cert_value = first_child_of((*cb)[1]);
    if (!cert_value) return std::nullopt;
    auto octets = octet_string_content(*cert_value);
    if (!octets) return std::nullopt;
    Bytes cert_bag = encode_tlv(0x06, (*cb)[0].content);
    append(cert_bag, encode_explicit0(encode_tlv(0x04, *octets)));
    value_der = encode_sequence(cert_bag);
  } else {
    auto re = reencode_tlv(*value);
    if (!re) return std::nullopt;
    value_der = std::move(*re);
  }
  append(body, encode_explicit0(value_der));
  if (kids->size() > 2) {
    auto attrs = reencode_tlv((*kids)[2]);
    if (!attrs) return std::nullopt;
    append(body, *attrs);
  }
  return encode_sequence(body);
}

// Handles both levels of a PKCS#12 file. With `outer` set, data content is a list of further
// ContentInfo values, each handled by a call with `outer` false; at that second level, data
// content is a list of safe bags. The recursion thus ends after two levels.
std::optional<Bytes> normalize_content_info(const Tlv& t, bool outer) {
  if (t.first != 0x30) return std::nullopt;
  auto kids = child_tlvs(t);
  if (!kids || kids->empty() || (*kids)[0].tag_number() != 6) return std::nullopt;
  const Tlv& type = (*kids)[0];
  Bytes type_der = encode_tlv(0x06, type.content);
  // A ContentInfo with a type and no content stays valid and is written with the type alone.
  if (kids->size() < 2) return encode_sequence(type_der);
  auto x = first_child_of((*kids)[1]);
  if (!x) return std::nullopt;
  Bytes content;
  // The content is encrypted, so only the structure around it is rebuilt; the ciphertext bytes
  // pass through unchanged.
  if (equals(type.content, kOidEncryptedData)) {
    if (x->first != 0x30) return std::nullopt;
    auto ed = child_tlvs(*x);
    if (!ed || ed->size() < 2 || (*ed)[1].first != 0x30) return std::nullopt;
    auto eci = child_tlvs((*ed)[1]);
    if (!eci || eci->size() < 2) return std::nullopt;
    Bytes eci_body = encode_tlv(0x06, (*eci)[0].content);
    auto alg = reencode_tlv((*eci)[1]);
    if (!alg) return std::nullopt;
    append(eci_body, *alg);
    if (eci->size() > 2) {
      const Tlv& enc = (*eci)[2];
      Bytes data;
      // The ciphertext may come as one primitive value or as a list of segments; both leave as a
      // single primitive [0], tag 0x80.
      if (!enc.constructed) {
        data.assign(enc.content.begin(), enc.content.end());
      } else {
        auto parts = child_tlvs(enc);
        if (!parts) return std::nullopt;
        for (const auto& p : *parts) {
          auto s = string_content(p);
          if (!s) return std::nullopt;
          append(data, *s);
        }
      }
      append(eci_body, encode_tlv(0x80, data));
    }
    // Written from the version and the encrypted content info only; later children of
    // EncryptedData are not carried over.
    Bytes ed_body = encode_tlv(0x02, minimal_integer((*ed)[0].content));
    append(ed_body, encode_sequence(eci_body));
    content = encode_sequence(ed_body);
  } else if (equals(type.content, kOidData)) {
    // `b` owns the joined bytes that `inner` and `items` view, so it has to live until the loop is
    // done.
    auto b = octet_string_content(*x);
    if (!b) return std::nullopt;
    auto inner = read_tlv(*b, 0);
    if (!inner || inner->first != 0x30) return std::nullopt;
    auto items = child_tlvs(*inner);
    if (!items) return std::nullopt;
    Bytes seq;
    for (const auto& item : *items) {
      auto r = outer ? normalize_content_info(item, false) : normalize_safe_bag(item);
      if (!r) return std::nullopt;
      append(seq, *r);
    }
    // The rebuilt list has a new length, so both the SEQUENCE and the OCTET STRING around it are
    // encoded afresh.
    content = encode_tlv(0x04, encode_sequence(seq));
  } else {
    auto r = reencode_tlv(*x);
    if (!r) return std::nullopt;
    content = std::move(*r);
  }
  append(type_der, encode_explicit0(content));
  return encode_sequence(type_der);
}

}  // namespace

// Reads identifier and length only, without testing that the content is present; callers compare
// content_length with the bytes they have left.
std::optional<Header> read_header(ByteView b) {
  if (b.empty()) return std::nullopt;
  auto id_end = read_identifier(b, 0);
  if (!id_end || *id_end >= b.size()) return std::nullopt;
  size_t q = *id_end;
  uint8_t l = b[q++];
  Header h;
  h.constructed = (b[0] & 0x20) != 0;
  if (l & 0x80) {
    size_t k = l & 0x7F;
    // An indefinite length, 0x80, gives k = 0 and is refused, so this reader suits definite-length
    // input.
    if (k < 1 || k > 4 || k > b.size() - q) return std::nullopt;
    size_t len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | b[q + i];
    q += k;
    h.content_length = len;
  } else {
    h.content_length = l;
  }
  h.header_length = q;
  return h;
}

// Returns the element exactly as it was read, header included. It computes between pointers, so
// identifier and content must still view the same live buffer.
ByteView element_bytes(const Tlv& t) {
  const uint8_t* start = t.identifier.data();
  const uint8_t* end = t.content.data() + t.content.size();
  // The byte after the identifier is the length byte; 0x80 means the content is followed by a
  // two-byte end marker that the content view leaves out.
  if (start[t.identifier.size()] == 0x80) end += 2;
  return ByteView(start, static_cast<size_t>(end - start));
}

std::optional<Tlv> read_tlv(ByteView bytes, size_t offset) { return read_tlv_at(bytes, offset, 0); }

// Reads siblings until the bytes run out. Empty input gives an empty list, while one unreadable
// child makes the whole result empty-handed instead of returning the part read so far.
std::optional<std::vector<Tlv>> child_tlvs(ByteView bytes) {
  std::vector<Tlv> out;
  size_t p = 0;
  while (p < bytes.size()) {
    auto t = read_tlv(bytes, p);
    if (!t) return std::nullopt;
    p = t->end;
    out.push_back(*t);
  }
  return out;
}

std::optional<std::vector<Tlv>> child_tlvs(const Tlv& t) { return child_tlvs(t.content); }

// The returned offset can lie beyond the end of `bytes`, since the content is not checked for
// presence; callers compare it with their own bound.
std::optional<size_t> skip_tlv(ByteView bytes, size_t offset) {
  if (offset > bytes.size()) return std::nullopt;
  auto h = read_header(bytes.subspan(offset));
  if (!h) return std::nullopt;
  if (h->content_length > SIZE_MAX - offset - h->header_length) return std::nullopt;
  return offset + h->header_length + h->content_length;
}

// Tells whether constructed elements nest deeper than `limit`, using its own stack instead of
// recursion so that deep input cannot exhaust the call stack. Malformed or truncated input also
// returns true: the answer concerns depth alone, and the parsers report the other errors.
bool check_nesting(ByteView b, int limit) {
  struct Open {
    bool definite;
    size_t end;
  };
  std::vector<Open> open;
  const size_t n = b.size();
  size_t p = 0;
  for (;;) {
    while (!open.empty() && open.back().definite && open.back().end <= p) open.pop_back();
    if (p >= n) return true;
    // 00 00 closes an element only when the innermost open one is indefinite; elsewhere it is read
    // as an ordinary empty primitive.
    if (p + 1 < n && b[p] == 0 && b[p + 1] == 0 && !open.empty() && !open.back().definite) {
      open.pop_back();
      p += 2;
      continue;
    }
    auto id_end = read_identifier(b, p);
    if (!id_end || *id_end >= n) return true;
    const bool constructed = (b[p] & 0x20) != 0;
    size_t q = *id_end;
    uint8_t l = b[q++];
    bool definite = true;
    size_t len = 0;
    if (l == 0x80) {
      definite = false;
    } else if (l & 0x80) {
      size_t k = l & 0x7F;
      if (k < 1 || k > 4 || k > n - q) return true;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | b[q + i];
      q += k;
    } else {
      len = l;
    }
    if (constructed) {
      // With a limit of 2, a third constructed element inside two open ones is refused.
      if (static_cast<int>(open.size()) >= limit) return false;
      open.push_back({definite, definite ? q + len : 0});
      p = q;
    } else {
      if (!definite || len > n - q) return true;
      // Primitive content is stepped over, so structures wrapped in an OCTET STRING do not add to
      // the depth.
      p = q + len;
    }
  }
}

// Converts the first element of `bytes`; anything after it is ignored. The error alternative is a
// static text.
std::variant<Bytes, const char*> ber_to_der(ByteView bytes) {
  Bytes out;
  out.reserve(bytes.size());
  size_t off = 0;
  if (const char* e = normalize_element(bytes, off, out, 0)) return e;
  return out;
}

std::optional<Bytes> reencode_tlv(const Tlv& t) { return reencode_at(t, 0); }

// Returns a SEQUENCE of the version and the authSafe content; later children, such as a MacData,
// are left out on both paths. The depth check runs before the recursive readers see the input.
std::optional<Bytes> normalize_pfx(ByteView bytes) {
  if (!check_nesting(bytes, kMaxNesting)) return std::nullopt;
  if (auto outer = read_tlv(bytes, 0); outer && outer->first == 0x30) {
    auto kids = child_tlvs(*outer);
    if (kids && kids->size() >= 2) {
      Bytes version = encode_tlv(0x02, minimal_integer((*kids)[0].content));
      if (auto auth = normalize_content_info((*kids)[1], true)) {
        append(version, *auth);
        return encode_sequence(version);
      }
    }
  }
  // Reached when any part of the structured rebuild failed. The streaming re-encoder needs no
  // knowledge of the PKCS#12 layout, so here only the two leading children are located and copied.
  auto der = ber_to_der(bytes);
  if (!std::holds_alternative<Bytes>(der)) return std::nullopt;
  const Bytes& d = std::get<Bytes>(der);
  auto h = read_header(d);
  if (!h || !h->constructed || (d[0] & 0x1F) != 16 || h->content_length > d.size() - h->header_length)
    return std::nullopt;
  const size_t end = h->header_length + h->content_length;
  auto a = skip_tlv(d, h->header_length);
  if (!a || *a > end) return std::nullopt;
  auto b = skip_tlv(d, *a);
  if (!b || *b > end) return std::nullopt;
  return encode_sequence(ByteView(d).subspan(h->header_length, *b - h->header_length));
}

// Keeps the first three children of a PrivateKeyInfo, which are version, algorithm and key, and
// encodes them under a new length.
std::optional<Bytes> truncate_private_key_info(ByteView bytes) {
  auto h = read_header(bytes);
  if (!h || !h->constructed || (bytes[0] & 0x1F) != 16 ||
      h->content_length > bytes.size() - h->header_length)
    return std::nullopt;
  const size_t start = h->header_length;
  const size_t end = start + h->content_length;
  size_t p = start;
  for (int i = 0; i < 3; ++i) {
    auto next = skip_tlv(bytes, p);
    if (!next || *next > end) return std::nullopt;
    p = *next;
  }
  // Nothing follows the third child, so there is nothing to cut; the empty result tells the caller
  // that no shorter form exists.
  if (p >= end) return std::nullopt;
  return encode_sequence(bytes.subspan(start, p - start));
}

// Walks the leading fields of a certificate's signed part in their fixed order: optional version,
// serial number, signature algorithm, issuer. Both results are complete elements with tag and
// length, not bare contents, so a serial of 5 is returned as 02 01 05.
std::optional<IssuerAndSerial> issuer_and_serial(ByteView cert) {
  auto outer = read_header(cert);
  if (!outer || !outer->constructed || (cert[0] & 0x1F) != 16 ||
      outer->content_length > cert.size() - outer->header_length)
    return std::nullopt;
  ByteView body = cert.subspan(outer->header_length, outer->content_length);
  auto tbs_h = read_header(body);
  if (!tbs_h || !tbs_h->constructed || tbs_h->content_length == 0 ||
      tbs_h->content_length > body.size() - tbs_h->header_length)
    return std::nullopt;
  ByteView tbs = body.subspan(tbs_h->header_length, tbs_h->content_length);
  size_t p = 0;
  // Adds the bound that skip_tlv leaves to its caller; without it the iterators built below could
  // run past the signed part.
  auto next = [&](size_t at) -> std::optional<size_t> {
    auto e = skip_tlv(tbs, at);
    if (!e || *e > tbs.size()) return std::nullopt;
    return e;
  };
  // The version is optional and tagged [0]; a version 1 certificate starts directly with the
  // serial number.
  if (!tbs.empty() && tbs[0] == 0xA0) {
    auto e = next(p);
    if (!e) return std::nullopt;
    p = *e;
  }
  auto serial_end = next(p);
  if (!serial_end) return std::nullopt;
  IssuerAndSerial r;
  r.serial.assign(tbs.begin() + p, tbs.begin() + *serial_end);
  auto alg_end = next(*serial_end);
  if (!alg_end) return std::nullopt;
  auto issuer_end = next(*alg_end);
  if (!issuer_end) return std::nullopt;
  r.issuer.assign(tbs.begin() + *alg_end, tbs.begin() + *issuer_end);
  return r;
}

// This variant insists on OCTET STRING tag numbers at every level, while string_content accepts
// any tag, as implicitly tagged strings need.
std::optional<Bytes> octet_string_content(const Tlv& t) { return string_content_at(t, 0, true); }
std::optional<Bytes> string_content(const Tlv& t) { return string_content_at(t, 0, false); }

// Removes a leading zero only while the next byte has its top bit clear: 00 00 7F shrinks to 7F,
// but 00 80 stays, because 80 alone would read as negative. One byte always remains of a non-empty
// value. The result views the input.
ByteView minimal_integer(ByteView c) {
  while (c.size() > 1 && c[0] == 0x00 && (c[1] & 0x80) == 0) c = c.subspan(1);
  return c;
}

// Each arc is a run of 7-bit groups ended by a byte with a clear top bit: 2A 86 48 gives
// "1.2.840". An unfinished run at the end adds nothing to the text.
std::string oid_to_text(ByteView c) {
  if (c.empty()) return {};
  using u128 = unsigned __int128;
  // The standard library has no to_string for 128-bit integers, so digits are collected lowest
  // first and reversed.
  auto decimal = [](u128 v) {
    if (v == 0) return std::string("0");
    std::string s;
    while (v > 0) {
      s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
  };
  std::string out;
  u128 v = 0;
  bool first = true;
  int bits = 0;
  for (uint8_t b : c) {
    if (bits < 128) v = (v << 7) | (b & 0x7F);
    bits += 7;
    if (b & 0x80) continue;
    if (first) {
      // The first value packs two arcs as 40 * a + b. Only a = 2 allows b above 39, so everything
      // from 80 up belongs to it: 85 gives "2.5".
      if (v < 40) {
        out = "0.";
        out += decimal(v);
      } else if (v < 80) {
        out = "1.";
        out += decimal(v - 40);
      } else {
        out = "2.";
        out += decimal(v - 80);
      }
      first = false;
    } else {
      out.push_back('.');
      out += decimal(v);
    }
    v = 0;
    bits = 0;
  }
  return out;
}

// Below 128 the length is its own single byte; above, a count byte with the top bit set comes
// first: 200 gives 81 C8 and 256 gives 82 01 00.
Bytes write_der_length(size_t n) {
  if (n < 128) return {static_cast<uint8_t>(n)};
  Bytes digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
    n >>= 8;
  }
  Bytes out{static_cast<uint8_t>(0x80 | digits.size())};
  append(out, digits);
  return out;
}

// The identifier is copied as given, so multi-byte tags survive re-encoding.
Bytes encode_tlv(ByteView identifier, ByteView content) {
  Bytes out(identifier.begin(), identifier.end());
  append(out, write_der_length(content.size()));
  append(out, content);
  return out;
}

Bytes encode_tlv(uint8_t identifier, ByteView content) {
  return encode_tlv(ByteView(&identifier, 1), content);
}

Bytes encode_sequence(ByteView content) { return encode_tlv(0x30, content); }
Bytes encode_explicit0(ByteView content) { return encode_tlv(0xA0, content); }

Bytes write_primitive(ByteView identifier, ByteView content) {
  Bytes id(identifier.begin(), identifier.end());
  // Clears the constructed bit, since joined content no longer consists of child elements: 24
  // becomes 04 and A0 becomes 80.
  if (!id.empty()) id[0] &= static_cast<uint8_t>(~0x20);
  return encode_tlv(id, content);
}

Bytes write_primitive(uint8_t identifier, ByteView content) {
  return write_primitive(ByteView(&identifier, 1), content);
}

}  // namespace vpc::ber

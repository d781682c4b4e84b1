/*
 * Saves an update with room for a signature, then fills that room without moving a byte.
 * save_with_placeholders encrypts, serialises, finds both placeholders and writes the real
 * /ByteRange; after that hash_byte_range can digest the covered bytes, and the embed functions put
 * the CMS into the gap and deliver the result. A PreparedDocument holds either the whole file in
 * whole_ or, for update-only saves, the update in update_ with the input kept through document_.
 * The accessors hide that difference, and the stored offsets count from the start of the file.
 */
#include "pdf/writer/incremental_save.h"

#include <algorithm>
#include <cstring>

#include "pdf/serializer.h"
#include "pdf/writer/encryption.h"

namespace vpc::pdf {

namespace {

// Extra capacity so that appending the update seldom reallocates the copied input; it is not a
// limit, as a larger update just grows the buffer.
constexpr size_t kWholeHeadroom = 524288;

Result<PlaceholderSpan> locate(std::span<const uint8_t> bytes, std::string_view key, char open, char close,
                               bool include_brackets) {
  std::string_view text = as_text(bytes);
  std::string k(key);
  // Takes the last occurrence of the key, then the first opening and closing characters after it.
  size_t at = text.rfind(key);
  if (at == std::string_view::npos) return LibraryError::pdf("no " + k);
  size_t o = text.find(open, at + key.size());
  if (o == std::string_view::npos) return LibraryError::pdf(std::string("no `") + open + "` after " + k);
  size_t c = text.find(close, o + 1);
  if (c == std::string_view::npos) return LibraryError::pdf(std::string("no `") + close + "` closing " + k);
  // In "/ByteRange [0 9]" the bracketed form gives offset 11 and length 5, for replacing the array
  // whole. Without brackets it would be 12 and 3, the form used for /Contents, where just the
  // digits are overwritten.
  if (include_brackets) return PlaceholderSpan{o, c - o + 1};
  return PlaceholderSpan{o + 1, c - o - 1};
}

}  // namespace

uint64_t PreparedDocument::total_length() const {
  return document_ ? base_length_ + update_.size() : whole_.size();
}

// The gap left out of the digest holds the digits and both angle brackets. With contents_offset
// 101, capacity 8 and a file of 150 bytes, '<' is at 100 and '>' at 109, giving {0, 100, 110, 40}.
// The offset must be at least 1, which patch_byte_range checks first.
std::array<uint64_t, 4> PreparedDocument::byte_range() const {
  uint64_t after = contents_offset + contents_capacity + 1;
  return {0, contents_offset - 1, after, total_length() - after};
}

std::span<const uint8_t> PreparedDocument::base_bytes() const {
  if (document_) return document_->base_bytes().first(static_cast<size_t>(base_length_));
  return std::span<const uint8_t>(whole_).first(static_cast<size_t>(base_length_));
}

std::span<const uint8_t> PreparedDocument::update_bytes() const {
  if (document_) return update_;
  return std::span<const uint8_t>(whole_).subspan(static_cast<size_t>(base_length_));
}

// Splits a range that crosses from the input into the update: with a base of 100 bytes, the range
// 0 to 150 becomes 100 base bytes and the first 50 of the update. The spans point into this
// object's storage and the document's, so they must not outlive them.
std::vector<std::span<const uint8_t>> PreparedDocument::covered_spans() const {
  auto br = byte_range();
  std::vector<std::span<const uint8_t>> out;
  auto add = [&](uint64_t from, uint64_t len) {
    uint64_t to = from + len;
    if (from < base_length_) {
      uint64_t end = std::min(to, base_length_);
      out.push_back(base_bytes().subspan(static_cast<size_t>(from), static_cast<size_t>(end - from)));
      from = end;
    }
    if (from < to)
      out.push_back(update_bytes().subspan(static_cast<size_t>(from - base_length_), static_cast<size_t>(to - from)));
  };
  add(br[0], br[1]);
  add(br[2], br[3]);
  return out;
}

Status PreparedDocument::copy_file_to(std::span<uint8_t> dest) const {
  if (dest.size() != total_length()) return LibraryError::internal("output buffer has the wrong length");
  auto b = base_bytes();
  auto u = update_bytes();
  // The tests keep memcpy from being handed the null pointer that an empty span may carry.
  if (!b.empty()) std::memcpy(dest.data(), b.data(), b.size());
  if (!u.empty()) std::memcpy(dest.data() + b.size(), u.data(), u.size());
  return okStatus();
}

// In update-only mode the input belongs to the document and is not writable, so an offset before
// base_length_ is an error. With a whole file any offset inside it is accepted.
Result<std::span<uint8_t>> PreparedDocument::writable(uint64_t offset, uint64_t len) {
  if (offset + len > total_length()) return LibraryError::pdf("placeholder outside the file");
  if (!document_) return std::span<uint8_t>(whole_).subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
  if (offset < base_length_) return LibraryError::pdf("placeholder outside the update");
  return std::span<uint8_t>(update_).subspan(static_cast<size_t>(offset - base_length_), static_cast<size_t>(len));
}

Status refuse_bytes_before_header(const Document& doc) {
  if (doc.header_offset() == 0) return okStatus();
  return LibraryError::pdf("PDF has " + std::to_string(doc.header_offset()) +
                           " bytes before its %PDF- header; a signature added to it would not verify in every "
                           "reader (remove the bytes before %PDF- and sign again)");
}

Result<PlaceholderSpan> locate_contents_placeholder(std::span<const uint8_t> bytes) {
  return locate(bytes, "/Contents", '<', '>', false);
}

Result<PlaceholderSpan> locate_byterange_placeholder(std::span<const uint8_t> bytes) {
  return locate(bytes, "/ByteRange", '[', ']', true);
}

Result<PreparedDocument> save_with_placeholders(Update&& update, ObjId placeholder_dict,
                                                const std::optional<std::string>& password, bool update_only) {
  // Has to precede serialising, because the offsets found below hold for the final bytes. The
  // placeholder dictionary is named so that its /Contents stays unencrypted.
  VPC_CHECK(handle_encrypted_input(update, password.has_value(), placeholder_dict));
  PreparedDocument p;
  auto base = update.document().base_bytes();
  p.base_length_ = base.size();
  Status written = okStatus();
  if (!update_only) {
    p.whole_.reserve(base.size() + kWholeHeadroom);
    p.whole_.assign(base.begin(), base.end());
    // whole_ already starts with the input, so its position in the file is 0, whereas update_
    // starts base.size() bytes in.
    written = write_update(update, p.whole_, 0);
  } else {
    written = write_update(update, p.update_, base.size());
    // Keeps the input reachable for base_bytes after the update is released below.
    p.document_ = update.document_ptr();
  }
  if (!written) return LibraryError::pdf("serialize: " + written.error().detail);
  {
    // The input's own bytes are never searched: an old signature there must
    // not be taken for the new placeholders.
    Update released = std::move(update);
    (void)released;
  }
  auto upd = p.update_bytes();
  VPC_TRY(contents, locate_contents_placeholder(upd));
  VPC_TRY(byterange, locate_byterange_placeholder(upd));
  // The search ran on the update alone, so the input's length is added to get file offsets.
  p.contents_offset = contents.offset + p.base_length_;
  p.contents_capacity = contents.length;
  p.byterange_offset = byterange.offset + p.base_length_;
  p.byterange_length = byterange.length;
  VPC_CHECK(patch_byte_range(p));
  p.page_count = 0;
  return p;
}

Status patch_byte_range(PreparedDocument& doc) {
  // Rejecting offset 0 keeps byte_range from computing 0 - 1 in unsigned arithmetic.
  if (doc.contents_offset == 0 || doc.contents_offset + doc.contents_capacity + 1 > doc.total_length())
    return LibraryError::pdf("no /Contents");
  auto br = doc.byte_range();
  std::string text = "[";
  for (size_t i = 0; i < 4; ++i) {
    if (i) text += ' ';
    text += std::to_string(br[i]);
  }
  text += ']';
  if (text.size() > doc.byterange_length) return LibraryError::pdf("ByteRange placeholder too small");
  // Spaces after the closing bracket keep the length unchanged, so no offset shifts: "[0 100 110
  // 40]" has 14 characters and gets 22 spaces in a placeholder of 36.
  text.resize(static_cast<size_t>(doc.byterange_length), ' ');
  VPC_TRY(dest, doc.writable(doc.byterange_offset, doc.byterange_length));
  std::memcpy(dest.data(), text.data(), text.size());
  return okStatus();
}

// Needs the patched /ByteRange, since the array itself lies in the covered bytes. The spans are
// fed in file order.
Status hash_byte_range(const PreparedDocument& doc, EVP_MD_CTX* ctx) {
  for (auto s : doc.covered_spans())
    if (!s.empty() && EVP_DigestUpdate(ctx, s.data(), s.size()) != 1) return LibraryError::internal("digest update failed");
  return okStatus();
}

Status write_contents_hex(PreparedDocument& doc, std::span<const uint8_t> der) {
  uint64_t need = uint64_t{der.size()} * 2;
  if (need > doc.contents_capacity)
    return LibraryError::pdf("CMS too large for Contents placeholder (" + std::to_string(need) + " > " +
                             std::to_string(doc.contents_capacity) + ")");
  VPC_TRY(dest, doc.writable(doc.contents_offset, doc.contents_capacity));
  static const char* hexd = "0123456789ABCDEF";
  size_t i = 0;
  for (uint8_t b : der) {
    dest[i++] = static_cast<uint8_t>(hexd[b >> 4]);
    dest[i++] = static_cast<uint8_t>(hexd[b & 15]);
  }
  // A CMS of 3000 bytes fills 6000 digits; in a placeholder of 16384 the other 10384 become '0'.
  // The hexadecimal string stays valid, and the CMS's own DER length tells where it ends.
  std::fill(dest.begin() + static_cast<std::ptrdiff_t>(i), dest.end(), static_cast<uint8_t>('0'));
  return okStatus();
}

Result<CountedBytes> assemble_document_bytes(PreparedDocument&& doc) {
  PreparedDocument d = std::move(doc);
  // A whole file is handed over by move, without a second copy.
  if (d.is_whole()) return std::move(d.whole_);
  // Sized without zero-filling: every byte is copied in right away.
  CountedBytes out(static_cast<size_t>(d.total_length()));
  VPC_CHECK(d.copy_file_to(out));
  return out;
}

Result<CountedBytes> embed_cms(PreparedDocument&& doc, Bytes cms) {
  PreparedDocument d = std::move(doc);
  Bytes c = std::move(cms);
  VPC_CHECK(write_contents_hex(d, c));
  return assemble_document_bytes(std::move(d));
}

// The CMS is placed before the first write, so one that is too large fails with nothing sent to
// the sink.
Status embed_cms_file(PreparedDocument&& doc, Bytes cms, OutputSink& out) {
  PreparedDocument d = std::move(doc);
  Bytes c = std::move(cms);
  VPC_CHECK(write_contents_hex(d, c));
  VPC_CHECK(out.write(d.base_bytes()));
  VPC_CHECK(out.write(d.update_bytes()));
  return okStatus();
}

// Delivers just the appended part, which is valid only directly after the same input bytes. It
// works in both storage modes, because update_bytes cuts the tail out of a whole file.
Status embed_cms_update(PreparedDocument&& doc, Bytes cms, OutputSink& out) {
  PreparedDocument d = std::move(doc);
  Bytes c = std::move(cms);
  VPC_CHECK(write_contents_hex(d, c));
  VPC_CHECK(out.write(d.update_bytes()));
  return okStatus();
}

}  // namespace vpc::pdf

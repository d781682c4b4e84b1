#pragma once
// A loaded PDF: the object model (qpdf, read only) over the base bytes,
// seen through the library's own values. Nothing here numbers, adds or
// writes objects; the update overlay and the serialiser do that.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/value.h"

class QPDF;
class QPDFObjectHandle;

namespace vpc::pdf {

// How a load failed, in the object model's own words, with the two facts the
// repairs decide on.
struct LoadError {
  std::string text;
  // The offset after the last startxref could not be read.
  bool startxref_unreadable = false;
  // The cross-reference data (table, stream, trailer, object offsets) is damaged.
  bool cross_reference = false;
  // The security handler refused the password given (or the lack of one).
  bool password_refused = false;
};

enum class XrefKind { Table, Stream };

// Recursive readers stop here; deeper values read as null.
inline constexpr int kMaxNesting = 64;

class Document {
 public:
  // Parses `bytes` (kept alive by the document; never copied) with recovery
  // off and warnings silenced, then reads the catalog, walks the page tree
  // and reads the form's fields and the top of the structure tree. A throw
  // of the object model fails the load, and so does any of those objects
  // that a warning says could not be read (it would silently read as null
  // later); other warnings give one diagnostic line.
  static std::variant<std::shared_ptr<Document>, LoadError> open(
      ByteSource bytes, const std::optional<std::string>& password);
  // The same, parsing `model_bytes` (a patched copy of the same length and
  // offsets) while the document keeps `bytes` as its base bytes.
  static std::variant<std::shared_ptr<Document>, LoadError> open(
      ByteSource bytes, ByteSource model_bytes, const std::optional<std::string>& password);

  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The bytes the document was loaded from; every offset of an update
  // refers to them.
  std::span<const uint8_t> base_bytes() const { return source_.bytes(); }
  const ByteSource& source() const { return source_; }

  // The trailer (for an input with a cross-reference stream: that stream's
  // dictionary), as loaded.
  const Dict& trailer() const { return trailer_; }
  // The catalog's identifier when /Root is a reference.
  std::optional<ObjId> root_id() const;

  // An object by identifier, converted with references kept as references.
  // Missing objects (and objects the model could not read) give nothing.
  // Streams carry their raw (still filtered) data unless told otherwise.
  std::optional<Value> object(ObjId id, bool with_stream_data = true) const;
  // The value itself, or for a reference the object it names.
  std::optional<Value> resolve(const Value& v) const;

  // Decoded data of a stream object, at most `limit` bytes; nothing when the
  // object is not a stream, cannot be decoded or is larger than the limit.
  std::optional<Bytes> decoded_stream(ObjId id, size_t limit) const;

  // Page identifiers in page order (page n is pages()[n - 1]). A page that
  // its parent's /Kids holds as a direct dictionary, or a page object that
  // /Kids names again after its first place, gets a number above every
  // number of the input; object() reads it there, and an update that
  // copies it writes it as an object of its own (see direct_page()).
  const std::vector<ObjId>& pages() const { return pages_; }
  // The numbers given to pages named again, in page order.
  const std::vector<ObjId>& repeated_pages() const { return repeated_pages_; }
  // Where the page numbered `id` stands when it is a direct kid.
  struct DirectPage {
    ObjId parent;
    uint32_t kid;
  };
  std::optional<DirectPage> direct_page(ObjId id) const;
  // The object model's page, direct or not (null when unreadable).
  QPDFObjectHandle page_handle(ObjId id) const;

  // Highest object number the cross-reference data knows.
  uint32_t highest_object_number() const { return highest_; }
  // The previous trailer's /Size (0 when missing).
  uint64_t previous_size() const { return previous_size_; }
  // Offset of the last cross-reference section, read from the last startxref.
  uint64_t previous_xref_offset() const { return previous_xref_; }
  XrefKind xref_kind() const { return xref_kind_; }
  // Offset of "%PDF-" in the base bytes. The cross-reference data counts
  // from there (readers accept bytes before the header), the byte range
  // from byte 0.
  uint64_t header_offset() const { return header_offset_; }
  bool encrypted() const { return encrypted_; }

  // The object model itself, for readers inside pdf/ that need more than
  // values (content streams, decryption state). Never used to write.
  QPDF& model() const { return *qpdf_; }

 private:
  Document();
  ByteSource source_;
  ByteSource model_source_;  // what the object model reads; usually source_
  std::unique_ptr<QPDF> qpdf_;
  Dict trailer_;
  std::vector<ObjId> pages_;
  std::map<uint32_t, DirectPage> direct_pages_;
  std::vector<ObjId> repeated_pages_;
  uint32_t highest_ = 0;
  uint64_t previous_size_ = 0;
  uint64_t previous_xref_ = 0;
  uint64_t header_offset_ = 0;
  XrefKind xref_kind_ = XrefKind::Table;
  bool encrypted_ = false;
};

// Offset of "%PDF-" within the first 1024 bytes, as the reader finds it; 0
// when there is none.
size_t header_offset(std::span<const uint8_t> bytes);

// Offset written after the last "startxref" of `bytes` (also on the same
// line), or nothing.
std::optional<uint64_t> last_startxref_offset(std::span<const uint8_t> bytes);

}  // namespace vpc::pdf

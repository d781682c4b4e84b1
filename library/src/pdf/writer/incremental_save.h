#pragma once
// The incremental save of a signature or document timestamp, the ByteRange
// and the CMS embedding. A PreparedDocument carries the document between the
// save and the embedding; it is hashed in place and consumed by exactly one
// of embed_cms, embed_cms_file or assemble_document_bytes.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/document.h"
#include "pdf/update.h"

namespace vpc::pdf {

class PreparedDocument {
 public:
  PreparedDocument() = default;
  PreparedDocument(PreparedDocument&&) = default;
  PreparedDocument& operator=(PreparedDocument&&) = default;

  bool is_whole() const { return !document_; }
  // Length of the final file.
  uint64_t total_length() const;
  // Length of the base bytes; the update starts at this offset.
  uint64_t base_length() const { return base_length_; }
  // 0, first length, second offset, second length.
  std::array<uint64_t, 4> byte_range() const;

  // The bytes before the update and the update itself (in the whole form
  // both are views into the one buffer).
  std::span<const uint8_t> base_bytes() const;
  std::span<const uint8_t> update_bytes() const;
  // The covered bytes, in order, as views into the held buffers (two to
  // four spans; nothing is joined or copied). Feed them to any digest.
  std::vector<std::span<const uint8_t>> covered_spans() const;

  // Copies the whole file into `dest`, which must be total_length() bytes:
  // lets a caller assemble straight into memory it allocated itself.
  Status copy_file_to(std::span<uint8_t> dest) const;

  uint64_t contents_offset = 0;
  uint64_t contents_capacity = 0;
  uint64_t byterange_offset = 0;
  uint64_t byterange_length = 0;
  uint32_t page_count = 0;

 private:
  friend Result<PreparedDocument> save_with_placeholders(Update&&, ObjId, const std::optional<std::string>&, bool);
  friend Status patch_byte_range(PreparedDocument&);
  friend Status write_contents_hex(PreparedDocument&, std::span<const uint8_t>);
  friend Result<CountedBytes> assemble_document_bytes(PreparedDocument&&);
  // Writable view of the file range [offset, offset + len) inside the held
  // buffers; it must lie in the update (or anywhere in the whole form).
  Result<std::span<uint8_t>> writable(uint64_t offset, uint64_t len);

  CountedBytes whole_;                   // whole form: base bytes + update
  std::shared_ptr<Document> document_;   // split form: holds the base bytes
  CountedBytes update_;                  // split form: the update only
  uint64_t base_length_ = 0;
};

// A place to write the final file to (a buffered file in the file flows).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Failures are Io errors carrying the operating system's text.
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// Refuses a document with bytes before its "%PDF-" header: qpdf and poppler
// read a signature there, MuPDF reads every byte range of such a file as
// past its end, so no signature added to it reads the same everywhere.
Status refuse_bytes_before_header(const Document& doc);

struct PlaceholderSpan {
  uint64_t offset;
  uint64_t length;
};

// Offset of the first byte after "<" of the last /Contents and the count of
// bytes up to ">".
Result<PlaceholderSpan> locate_contents_placeholder(std::span<const uint8_t> bytes);
// Offset of "[" of the last /ByteRange and the length up to "]" included.
Result<PlaceholderSpan> locate_byterange_placeholder(std::span<const uint8_t> bytes);

// Serialises the update (update_only false: whole form, true: split form),
// finds the placeholders in the update's bytes and patches the byte range.
Result<PreparedDocument> save_with_placeholders(Update&& update, ObjId placeholder_dict,
                                                const std::optional<std::string>& password, bool update_only);
Status patch_byte_range(PreparedDocument& doc);
// Feeds the covered bytes into an initialised digest context.
Status hash_byte_range(const PreparedDocument& doc, EVP_MD_CTX* ctx);
Status write_contents_hex(PreparedDocument& doc, std::span<const uint8_t> der);
Result<CountedBytes> embed_cms(PreparedDocument&& doc, Bytes cms);
Status embed_cms_file(PreparedDocument&& doc, Bytes cms, OutputSink& out);
// As embed_cms_file for an output that already holds the base bytes: only
// the update is written.
Status embed_cms_update(PreparedDocument&& doc, Bytes cms, OutputSink& out);
Result<CountedBytes> assemble_document_bytes(PreparedDocument&& doc);

}  // namespace vpc::pdf

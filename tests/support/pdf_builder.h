#pragma once
// Small PDF files made in code for tests: objects with their bodies, written
// with a classic cross-reference table or a cross-reference stream, objects
// optionally packed into object streams, incremental updates on top of a
// file, and a few deliberate kinds of damage. Encryption goes through the
// qpdf command line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class XrefForm { Table, Stream };

struct PdfWriteOptions {
  XrefForm xref = XrefForm::Table;
  // Non-stream objects other than the catalog go into one object stream
  // (needs XrefForm::Stream).
  bool object_streams = false;
  // "startxref 123" on one line.
  bool same_line_startxref = false;
  std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // Extra trailer entries, written as is (e.g. "/Info 5 0 R").
  std::string trailer_extra;
  // /Size in the trailer; 0 means one above the highest object.
  uint32_t size_override = 0;
  // No line feed after %%EOF.
  bool no_final_newline = false;
};

class PdfBuilder {
 public:
  // Adds an object with the next number; the body is the text between
  // "obj" and "endobj" (for a stream: its dictionary without /Length).
  uint32_t add(const std::string& body);
  uint32_t addStream(const std::string& dict, const std::string& data);
  // Object under a chosen number (replaces an earlier one).
  void set(uint32_t num, const std::string& body);
  void setStream(uint32_t num, const std::string& dict, const std::string& data);
  // Reserves the next number for an object set later.
  uint32_t reserve();
  void setRoot(uint32_t num) { root_ = num; }
  uint32_t root() const { return root_; }

  std::string write(const PdfWriteOptions& options = {}) const;

 private:
  struct Obj {
    std::string body;
    bool stream = false;
    std::string data;
  };
  std::map<uint32_t, Obj> objs_;
  uint32_t next_ = 1;
  uint32_t root_ = 1;
};

struct SimplePdfOptions {
  int pages = 1;
  // /Rotate of each page (missing entries: none).
  std::vector<int> rotate;
  float width = 612, height = 792;
  enum class Form { None, Inline, Indirect } acroform = Form::None;
  // Empty signature fields named like this in the form (each with a /Rect).
  std::vector<std::string> empty_sig_fields;
  // A structure tree with a /Document element, a parent tree with keys
  // 0..parent_tree_max and /ParentTreeNextKey.
  bool tagged = false;
  int parent_tree_max = 0;
  int parent_tree_next_key = 1;
  // A page content stream that draws a grey box (so pages are not blank).
  bool content = true;
  PdfWriteOptions write;
};

// A ready document: catalog 1, page tree 2, pages from 3 on.
std::string simplePdf(const SimplePdfOptions& options = {});
PdfBuilder simplePdfBuilder(const SimplePdfOptions& options = {});

// Appends an incremental update with the given objects (number -> body) to
// `pdf`, of the given cross-reference kind, with /Prev and /Root copied.
std::string appendUpdate(const std::string& pdf, const std::map<uint32_t, std::string>& objects,
                         XrefForm xref = XrefForm::Table, uint32_t root = 1);

// Shifts every offset of the last cross-reference table by `delta` bytes,
// so that objects are not found where the table says.
std::string breakXrefOffsets(const std::string& pdf, int delta = 7);
// Replaces the "startxref" offset with garbage.
std::string breakStartxref(const std::string& pdf);

// Encrypts with the qpdf command line (AES-256 unless `bits` says 128 or 40).
std::optional<std::string> encryptWithQpdf(const std::string& pdf, const std::string& user,
                                           const std::string& owner, int bits = 256);

// Runs "qpdf --check" (with --suppress-recovery) on the bytes; true when
// it reports no errors and no warnings. `out` gets qpdf's output.
bool qpdfCheck(const std::string& pdf, std::string* out = nullptr);

// What "qpdf --suppress-recovery --check" says: its exit code and each
// warning and error line with the file's name and the offset taken out, so
// that the reports of two files can be compared.
struct QpdfReport {
  int exitCode = -1;
  std::vector<std::string> problems;
};
QpdfReport qpdfReport(const std::string& pdf);

// Offsets of every occurrence of `needle`.
std::vector<size_t> findAll(const std::string& hay, const std::string& needle);

}  // namespace testsupport

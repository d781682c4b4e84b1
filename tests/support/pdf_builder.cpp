/*
 * Writes PDF files byte by byte and derives damaged, updated or encrypted variants from them.
 * PdfBuilder keeps numbered object bodies; write() lays them out, notes where each one starts, and
 * builds the cross-reference data from those offsets. simplePdfBuilder reserves numbers first, so
 * objects can refer to each other before their bodies exist. The remaining functions work on
 * finished bytes, either directly or by passing them to qpdf through a temporary folder.
 */
#include "support/pdf_builder.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"

namespace testsupport {

namespace {

// Inserts before the last ">>", so dictionaries nested inside stay intact. The caller's dictionary
// must not carry a /Length of its own, or the key would appear twice.
std::string with_length(const std::string& dict, size_t len) {
  size_t end = dict.rfind(">>");
  if (end == std::string::npos) throw std::invalid_argument("stream dictionary without >>");
  return dict.substr(0, end) + " /Length " + std::to_string(len) + " " + dict.substr(end);
}

// Table entries hold the offset as ten digits, so 1234 becomes 0000001234. breakXrefOffsets relies
// on this width to overwrite digits in place.
std::string offset10(size_t off) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%010zu", off);
  return buf;
}

// Most significant byte first, as cross-reference streams require: 258 with width 2 gives the
// bytes 1 and 2. Bits that do not fit the width are cut off.
void put_be(std::string& out, uint64_t v, int width) {
  for (int b = width - 1; b >= 0; --b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

// Ends without a newline, so that write() can leave the final one out.
std::string startxref_text(size_t off, bool same_line) {
  return same_line ? "startxref " + std::to_string(off) + "\n%%EOF" : "startxref\n" + std::to_string(off) + "\n%%EOF";
}

}  // namespace

uint32_t PdfBuilder::add(const std::string& body) {
  uint32_t n = next_++;
  objs_[n] = Obj{body, false, {}};
  return n;
}

uint32_t PdfBuilder::addStream(const std::string& dict, const std::string& data) {
  uint32_t n = next_++;
  objs_[n] = Obj{dict, true, data};
  return n;
}

// Fills a reserved number or places an object at a chosen one, replacing what was there. next_
// only moves forward: after set(20, ...) the next add() returns 21 or more, while filling a lower
// number changes nothing.
void PdfBuilder::set(uint32_t num, const std::string& body) {
  objs_[num] = Obj{body, false, {}};
  next_ = std::max(next_, num + 1);
}

void PdfBuilder::setStream(uint32_t num, const std::string& dict, const std::string& data) {
  objs_[num] = Obj{dict, true, data};
  next_ = std::max(next_, num + 1);
}

// The null body keeps the file well formed if the number is never filled with set() or
// setStream().
uint32_t PdfBuilder::reserve() {
  uint32_t n = next_++;
  objs_[n] = Obj{"null", false, {}};
  return n;
}

// Leaves the builder unchanged, so one builder can be written several times with different
// options. The numbers given to the object stream and the cross-reference stream exist only in the
// output.
std::string PdfBuilder::write(const PdfWriteOptions& o) const {
  std::string out = o.header;
  uint32_t highest = objs_.empty() ? 0 : objs_.rbegin()->first;
  // Entry per object: (type, field2, field3): 1 = offset, 2 = in object stream.
  std::map<uint32_t, std::tuple<int, uint64_t, uint64_t>> entries;
  std::vector<uint32_t> packed;
  if (o.object_streams) {
    // Stream objects cannot lie inside an object stream, and the root is kept outside as well.
    for (const auto& [n, obj] : objs_)
      if (!obj.stream && n != root_) packed.push_back(n);
  }
  for (const auto& [n, obj] : objs_) {
    if (std::find(packed.begin(), packed.end(), n) != packed.end()) continue;
    // Taken before the object is appended, so the offset points at the first digit of "n 0 obj".
    entries[n] = {1, out.size(), 0};
    out += std::to_string(n) + " 0 obj\n";
    if (obj.stream)
      out += with_length(obj.body, obj.data.size()) + "\nstream\n" + obj.data + "\nendstream";
    else
      out += obj.body;
    out += "\nendobj\n";
  }
  if (!packed.empty()) {
    uint32_t stm = ++highest;
    std::string head, body;
    for (size_t i = 0; i < packed.size(); ++i) {
      // The head holds pairs of object number and offset, counted from the start of the bodies,
      // which /First gives. If object 3 is "<< >>" and object 5 follows, the head is "3 0 5 6 "
      // and /First is 8.
      head += std::to_string(packed[i]) + " " + std::to_string(body.size()) + " ";
      body += objs_.at(packed[i]).body + "\n";
      // A packed object has no file offset; its entry names the containing stream and the position
      // in it.
      entries[packed[i]] = {2, stm, i};
    }
    std::string data = head + body;
    entries[stm] = {1, out.size(), 0};
    out += std::to_string(stm) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
           std::to_string(head.size()) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream\nendobj\n";
  }
  size_t xref_at = out.size();
  if (o.xref == XrefForm::Table) {
    // The override changes what /Size claims without dropping entries. With 6 as the highest
    // object, an override of 10 lists 0 to 9, while an override of 3 still lists 0 to 6 under a
    // /Size of 3.
    uint32_t size = o.size_override ? o.size_override : highest + 1;
    // Numbers above the highest object up to /Size - 1 are listed as free.
    uint32_t listed = std::max(highest + 1, size);
    // Each entry is exactly 20 bytes, which is why a space stands before the newline. Object 0
    // heads the free list with generation 65535.
    out += "xref\n0 " + std::to_string(listed) + "\n0000000000 65535 f \n";
    for (uint32_t n = 1; n < listed; ++n) {
      auto it = entries.find(n);
      if (it == entries.end())
        out += "0000000000 00000 f \n";
      else
        out += offset10(std::get<1>(it->second)) + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root_) + " 0 R " + o.trailer_extra +
           " >>\n";
  } else {
    // The cross-reference stream is an object too, so it takes the next number and lists itself at
    // the offset that startxref names.
    uint32_t self = ++highest;
    entries[self] = {1, xref_at, 0};
    uint32_t size = o.size_override ? o.size_override : highest + 1;
    std::string rows;
    // Rows are 1 + 4 + 2 = 7 bytes wide and must agree with the /W array below. Without an /Index
    // they count up from object 0, so unused numbers need a row as well.
    put_be(rows, 0, 1);
    put_be(rows, 0, 4);
    put_be(rows, 65535, 2);
    for (uint32_t n = 1; n <= highest; ++n) {
      auto it = entries.find(n);
      if (it == entries.end()) {
        put_be(rows, 0, 1);
        put_be(rows, 0, 4);
        put_be(rows, 0, 2);
      } else {
        put_be(rows, static_cast<uint64_t>(std::get<0>(it->second)), 1);
        put_be(rows, std::get<1>(it->second), 4);
        put_be(rows, std::get<2>(it->second), 2);
      }
    }
    out += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /W [1 4 2] /Root " +
           std::to_string(root_) + " 0 R " + o.trailer_extra + " /Length " + std::to_string(rows.size()) +
           " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  }
  out += startxref_text(xref_at, o.same_line_startxref);
  if (!o.no_final_newline) out += "\n";
  return out;
}

PdfBuilder simplePdfBuilder(const SimplePdfOptions& o) {
  PdfBuilder b;
  // Numbers are fixed here, before any body is written: pages name their parent, the parent names
  // its pages, and fields and pages point at each other.
  uint32_t catalog = b.reserve();
  uint32_t pages = b.reserve();
  std::vector<uint32_t> page_ids;
  for (int i = 0; i < o.pages; ++i) page_ids.push_back(b.reserve());
  std::vector<uint32_t> fields;
  for (const auto& name : o.empty_sig_fields) {
    (void)name;
    fields.push_back(b.reserve());
  }
  std::string kids;
  for (uint32_t p : page_ids) kids += std::to_string(p) + " 0 R ";
  b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(o.pages) + " >>");
  for (int i = 0; i < o.pages; ++i) {
    std::string page = "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 " +
                       std::to_string(static_cast<int>(o.width)) + " " + std::to_string(static_cast<int>(o.height)) +
                       "] /Resources << >>";
    // The list may be shorter than the page count; pages beyond its end get no /Rotate.
    if (static_cast<size_t>(i) < o.rotate.size()) page += " /Rotate " + std::to_string(o.rotate[static_cast<size_t>(i)]);
    if (o.content) {
      uint32_t c = b.addStream("<< >>", "0.8 g 20 20 60 60 re f\n");
      page += " /Contents " + std::to_string(c) + " 0 R";
    }
    // All signature fields are placed on the first page, matching the /P entry each field gets
    // below.
    if (i == 0 && !fields.empty()) {
      std::string annots;
      for (uint32_t f : fields) annots += std::to_string(f) + " 0 R ";
      page += " /Annots [" + annots + "]";
    }
    if (o.tagged) page += " /StructParents " + std::to_string(i);
    b.set(page_ids[static_cast<size_t>(i)], page + " >>");
  }
  std::string field_refs;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Field and widget share one dictionary, and page_ids[0] means that fields need at least one
    // page. The rectangle gives its upper left corner first, which PDF permits, so a reader has to
    // normalize it to 200 by 50.
    b.set(fields[i], "<< /FT /Sig /T (" + o.empty_sig_fields[i] + ") /Type /Annot /Subtype /Widget /P " +
                         std::to_string(page_ids[0]) + " 0 R /F 132 /Rect [100 700 300 650] >>");
    field_refs += std::to_string(fields[i]) + " 0 R ";
  }
  std::string cat = "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R";
  // Any other value writes no /AcroForm, even when fields exist; they are then reachable only as
  // annotations of the page.
  if (o.acroform == SimplePdfOptions::Form::Inline) {
    cat += " /AcroForm << /Fields [" + field_refs + "] /NeedAppearances true >>";
  } else if (o.acroform == SimplePdfOptions::Form::Indirect) {
    uint32_t form = b.add("<< /Fields [" + field_refs + "] /DA (/Helv 0 Tf 0 g) >>");
    cat += " /AcroForm " + std::to_string(form) + " 0 R";
  }
  if (o.tagged) {
    uint32_t root = b.reserve();
    uint32_t docel = b.add("<< /Type /StructElem /S /Document /P " + std::to_string(root) + " 0 R >>");
    std::string nums;
    // Writes the keys 0 to parent_tree_max, each with an empty array: 2 gives "0 [] 1 [] 2 [] ",
    // and a negative value an empty tree. /ParentTreeNextKey comes from its own option, so the two
    // can be made to disagree.
    for (int k = 0; k <= o.parent_tree_max; ++k) nums += std::to_string(k) + " [] ";
    uint32_t tree = b.add("<< /Nums [" + nums + "] >>");
    b.set(root, "<< /Type /StructTreeRoot /K [" + std::to_string(docel) + " 0 R] /ParentTree " + std::to_string(tree) +
                    " 0 R /ParentTreeNextKey " + std::to_string(o.parent_tree_next_key) + " >>");
    cat += " /StructTreeRoot " + std::to_string(root) + " 0 R /MarkInfo << /Marked true >>";
  }
  // Set last, because the form and structure entries were collected along the way.
  b.set(catalog, cat + " >>");
  b.setRoot(catalog);
  return b;
}

std::string simplePdf(const SimplePdfOptions& o) { return simplePdfBuilder(o).write(o.write); }

std::vector<size_t> findAll(const std::string& hay, const std::string& needle) {
  std::vector<size_t> out;
  // Advances by one, so overlapping matches count too: "aa" in "aaa" is found at 0 and 1.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) out.push_back(at);
  return out;
}

// Appends an incremental update: the existing bytes stay as they are, apart from an added newline
// if the last one is missing. Objects may replace existing numbers or add new ones, and /Prev
// links the new section to the one that the last startxref names.
std::string appendUpdate(const std::string& pdf, const std::map<uint32_t, std::string>& objects, XrefForm xref,
                         uint32_t root) {
  size_t sx = pdf.rfind("startxref");
  if (sx == std::string::npos) throw std::invalid_argument("no startxref");
  size_t prev = std::stoull(pdf.substr(sx + 9));
  uint64_t prev_size = 0;
  size_t at = pdf.rfind("/Size");
  // The last /Size in the text is taken as that of the newest revision; without one the size stays
  // 0 and the new objects alone decide.
  if (at != std::string::npos) prev_size = std::stoull(pdf.substr(at + 5));
  std::string out = pdf;
  if (out.back() != '\n') out += "\n";
  std::map<uint32_t, size_t> offs;
  uint32_t highest = 0;
  for (const auto& [n, body] : objects) {
    offs[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    highest = std::max(highest, n);
  }
  size_t xref_at = out.size();
  if (xref == XrefForm::Table) {
    // /Size must not shrink when only low numbers are replaced: with 10 before, updating object 4
    // keeps 10, and adding object 12 gives 13.
    uint64_t size = std::max<uint64_t>(prev_size, highest + 1);
    out += "xref\n";
    // One subsection for each object, so the numbers need not be consecutive.
    for (const auto& [n, off] : offs) out += std::to_string(n) + " 1\n" + offset10(off) + " 00000 n \n";
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) + " 0 R /Prev " +
           std::to_string(prev) + " >>\n";
  } else {
    // Takes a number that neither the old file nor the update uses: with a previous /Size of 10
    // and object 4 updated, max(4, 9) + 1 gives 10.
    uint32_t self = static_cast<uint32_t>(std::max<uint64_t>(highest, prev_size > 0 ? prev_size - 1 : 0) + 1);
    offs[self] = xref_at;
    std::string rows, index;
    for (const auto& [n, off] : offs) {
      put_be(rows, 1, 1);
      put_be(rows, off, 4);
      put_be(rows, 0, 2);
      index += std::to_string(n) + " 1 ";
    }
    uint64_t size = std::max<uint64_t>(prev_size, self + 1);
    out += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /Index [" + index +
           "] /W [1 4 2] /Root " + std::to_string(root) + " 0 R /Prev " + std::to_string(prev) + " /Length " +
           std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  }
  out += startxref_text(xref_at, false) + "\n";
  return out;
}

std::string breakXrefOffsets(const std::string& pdf, int delta) {
  // The leading newline keeps "startxref" from matching. Only the last table is found, so earlier
  // revisions keep their offsets.
  size_t x = pdf.rfind("\nxref");
  if (x == std::string::npos) throw std::invalid_argument("no xref table");
  std::string out = pdf;
  size_t t = out.find("trailer", x);
  // Entries are 20 bytes "oooooooooo ggggg n \n"; each in-use one is shifted.
  for (size_t at = out.find(" n \n", x); at != std::string::npos && at < t; at = out.find(" n \n", at + 4)) {
    // The match begins after 10 digits, a space, 5 digits, so 16 bytes back is the start of the
    // entry. With delta 5, 0000000123 becomes 0000000128; results below zero are held at 0. The
    // width stays the same, so nothing else in the file moves.
    size_t start = at - 16;
    long long off = std::stoll(out.substr(start, 10)) + delta;
    std::string digits = offset10(static_cast<size_t>(std::max(0LL, off)));
    std::copy(digits.begin(), digits.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return out;
}

// Replaces everything from the last startxref on with one whose offset is not a number. Without a
// startxref, the broken ending is appended to the whole text.
std::string breakStartxref(const std::string& pdf) {
  size_t sx = pdf.rfind("startxref");
  std::string out = pdf.substr(0, sx) + "startxref\nzz\n%%EOF\n";
  return out;
}

std::optional<std::string> encryptWithQpdf(const std::string& pdf, const std::string& user, const std::string& owner,
                                           int bits) {
  TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  auto r = runProcess({"qpdf", "--encrypt", user, owner, std::to_string(bits), "--", (dir / "in.pdf").string(),
                       (dir / "out.pdf").string()});
  // Exit code 3 is qpdf's success with warnings, where the output is still written.
  if (r.exitCode != 0 && r.exitCode != 3) return std::nullopt;
  return readFile(dir / "out.pdf");
}

bool qpdfCheck(const std::string& pdf, std::string* out) {
  TempDir dir;
  writeFile(dir / "check.pdf", pdf);
  // Without recovery qpdf reports a damaged cross-reference instead of rebuilding it. Unlike in
  // encryptWithQpdf, warnings count as failure here.
  auto r = runProcess({"qpdf", "--suppress-recovery", "--check", (dir / "check.pdf").string()});
  if (out) *out = r.out + r.err;
  return r.exitCode == 0;
}

// Reduces qpdf's messages to a form that can be compared between files: "(object 5 0, offset 120)"
// becomes "(object 5 0)".
QpdfReport qpdfReport(const std::string& pdf) {
  TempDir dir;
  const std::string path = (dir / "check.pdf").string();
  writeFile(path, pdf);
  auto r = runProcess({"qpdf", "--suppress-recovery", "--check", path});
  QpdfReport report;
  report.exitCode = r.exitCode;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("WARNING: ", 0) != 0 && line.rfind("qpdf: ", 0) != 0) continue;
    // This closing summary names no problem of its own.
    if (line.find("operation succeeded with warnings") != std::string::npos) continue;
    // The temporary folder differs between runs, so its path would make equal problems look
    // different.
    for (size_t at; (at = line.find(path)) != std::string::npos;) line.replace(at, path.size(), "FILE");
    // Offsets differ once an object is copied into an update.
    if (size_t at = line.find(", offset "); at != std::string::npos)
      line.erase(at, line.find(')', at) == std::string::npos ? std::string::npos : line.find(')', at) - at);
    report.problems.push_back(line);
  }
  return report;
}

}  // namespace testsupport

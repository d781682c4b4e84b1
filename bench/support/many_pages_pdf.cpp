/*
 * Builds a whole PDF in one string, noting each object's byte offset as it is appended, then
 * derives the cross-reference table from those offsets and saves the string in one write. Object
 * numbers come from a formula fixed up front, so a parent can name children that are not written
 * yet.
 */
#include "bench/support/many_pages_pdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Objects 1 catalog, 2 root of the page tree, 3 font, then per group of
// 100 pages one intermediate node followed by its pages and their contents.
// With `empty_field` an AcroForm with one empty signature field (and its
// widget on page 1) is added.
void writeManyPagesPdf(const std::filesystem::path& path, int pages, bool empty_field, bool flat) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // Slot 0 belongs to the head of the free list, which is written by hand, so the table loop
  // starts at 1.
  std::vector<uint64_t> offsets(1, 0);
  // The offset is taken before the text is appended. Numbers may be skipped: their slots stay 0
  // and become free entries in the table.
  auto obj = [&](uint32_t num, const std::string& body) {
    if (offsets.size() <= num) offsets.resize(num + 1, 0);
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  const int per_node = flat ? pages : 100;
  // Rounds up: 250 pages at 100 per node give 3 nodes, the last with 50 pages.
  const int nodes = (pages + per_node - 1) / per_node;
  // Numbering: node k at 4 + k * (1 + 2 * per_node), its pages after it.
  auto node_num = [&](int k) { return static_cast<uint32_t>(4 + k * (1 + 2 * per_node)); };
  // Past the full number block of the last node, even if that node is short. For 250 pages this is
  // 4 + 3 * 201 = 607, while the last content stream is 506.
  const uint32_t after_tree = node_num(nodes);
  const uint32_t field = after_tree, form = after_tree + 1;
  const uint32_t first_page = node_num(0) + 1;

  std::string catalog = "<< /Type /Catalog /Pages 2 0 R";
  if (empty_field) catalog += " /AcroForm " + std::to_string(form) + " 0 R";
  obj(1, catalog + " >>");
  std::string kids;
  for (int k = 0; k < nodes; ++k) kids += std::to_string(node_num(k)) + " 0 R ";
  obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  int page = 0;
  for (int k = 0; k < nodes; ++k) {
    int here = std::min(per_node, pages - k * per_node);
    std::string node_kids;
    for (int i = 0; i < here; ++i) node_kids += std::to_string(node_num(k) + 1 + 2 * i) + " 0 R ";
    obj(node_num(k), "<< /Type /Pages /Parent 2 0 R /Kids [" + node_kids + "] /Count " + std::to_string(here) + " >>");
    for (int i = 0; i < here; ++i, ++page) {
      // Pages and contents alternate: node 4 has pages 5, 7, 9 and their streams 6, 8, 10.
      uint32_t p = node_num(k) + 1 + 2 * i;
      std::string annots = (empty_field && p == first_page) ? " /Annots [" + std::to_string(field) + " 0 R]" : "";
      obj(p, "<< /Type /Page /Parent " + std::to_string(node_num(k)) +
                 " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                 std::to_string(p + 1) + " 0 R" + annots + " >>");
      std::string text = "BT /F1 11 Tf 72 720 Td 14 TL\n";
      for (int line = 0; line < 7; ++line)
        text += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
                ": the quick brown fox jumps over the lazy dog.) '\n";
      text += "ET\n";
      obj(p + 1, "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "endstream");
    }
  }
  if (empty_field) {
    obj(field, "<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /F 132 /P " + std::to_string(first_page) +
                   " 0 R /Rect [0 0 0 0] >>");
    obj(form, "<< /Fields [" + std::to_string(field) + " 0 R] /SigFlags 1 >>");
  }
  // Must be read before the table is appended, since startxref points at its first byte.
  uint64_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t n = 1; n < offsets.size(); ++n) {
    // The format wants entries of exactly 20 bytes, which the space before the newline completes.
    std::snprintf(line, sizeof line, "%010llu 00000 %c \n", static_cast<unsigned long long>(offsets[n]),
                  offsets[n] ? 'n' : 'f');
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace bench

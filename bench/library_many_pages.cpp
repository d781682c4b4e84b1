// Signing a many-page text document (2000 pages in a two-level page tree,
// about 1.3 MiB) with RSA 2048 / SHA-256, beside MuPDF's `mutool sign` on
// the same document. mutool signs only an existing empty field, so its copy
// of the document gets one on page 1; ours signs the plain document (a new
// invisible field). Times are the best of a few runs; mutool's include its
// process start, as a caller of a command-line signer pays it.
//
//   bench_library_many_pages [pages] [runs] [flat] [objstm]
//
// flat: one node below the root holds every page; objstm: both documents are
// rewritten by `qpdf --object-streams=generate`, as many writers store
// their page objects.

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_keys.h"
#include "velmora_pades_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Objects 1 catalog, 2 root of the page tree, 3 font, then per group of
// 100 pages one intermediate node followed by its pages and their contents.
// With `empty_field` an AcroForm with one empty signature field (and its
// widget on page 1) is added.
void write_pdf(const fs::path& path, int pages, bool empty_field, bool flat) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<uint64_t> offsets(1, 0);
  auto obj = [&](uint32_t num, const std::string& body) {
    if (offsets.size() <= num) offsets.resize(num + 1, 0);
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  const int per_node = flat ? pages : 100;
  const int nodes = (pages + per_node - 1) / per_node;
  // Numbering: node k at 4 + k * (1 + 2 * per_node), its pages after it.
  auto node_num = [&](int k) { return static_cast<uint32_t>(4 + k * (1 + 2 * per_node)); };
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
  uint64_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t n = 1; n < offsets.size(); ++n) {
    std::snprintf(line, sizeof line, "%010llu 00000 %c \n", static_cast<unsigned long long>(offsets[n]),
                  offsets[n] ? 'n' : 'f');
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  bool flat = false, objstm = false;
  for (int i = 3; i < argc; ++i) {
    flat = flat || std::string(argv[i]) == "flat";
    objstm = objstm || std::string(argv[i]) == "objstm";
  }
  fs::path dir = fs::temp_directory_path() / ("vpc-bench-pages-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "plain.pdf", with_field = dir / "field.pdf", p12_path = dir / "signer.p12";
  write_pdf(plain, pages, false, flat);
  write_pdf(with_field, pages, true, flat);
  if (objstm) {
    for (const fs::path& p : {plain, with_field}) {
      const std::string tmp = p.string() + ".tmp";
      const std::string cmd = "qpdf --object-streams=generate '" + p.string() + "' '" + tmp + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "qpdf failed\n");
        return 1;
      }
      fs::rename(tmp, p);
    }
  }
  const std::vector<uint8_t> p12 = bench::makeRsaPkcs12("bench");
  std::ofstream(p12_path, std::ios::binary).write(reinterpret_cast<const char*>(p12.data()),
                                                   static_cast<std::streamsize>(p12.size()));
  const std::vector<uint8_t> input = read_file(plain);

  double ours = 1e300;
  for (int i = 0; i < runs; ++i) {
    VpcSignRequest req{};
    req.pdf_data = input.data();
    req.pdf_len = input.size();
    req.pkcs12_data = p12.data();
    req.pkcs12_len = p12.size();
    req.pkcs12_password = "bench";
    VpcSignResult res{};
    auto t0 = Clock::now();
    int code = vpc_sign(&req, &res);
    double ms = ms_since(t0);
    if (code != 0) {
      std::fprintf(stderr, "vpc_sign: %s\n", res.message ? res.message : "");
      vpc_free_sign_result(&res);
      return 1;
    }
    if (res.page_count != static_cast<uint32_t>(pages)) std::fprintf(stderr, "page count %u\n", res.page_count);
    vpc_free_sign_result(&res);
    ours = std::min(ours, ms);
  }

  double mutool = 1e300;
  const std::string command = "mutool sign -s '" + p12_path.string() + "' -P bench -o '" + (dir / "m.pdf").string() +
                              "' '" + with_field.string() + "' >/dev/null 2>&1";
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    int code = std::system(command.c_str());
    double ms = ms_since(t0);
    if (code != 0) {
      std::fprintf(stderr, "mutool sign failed (%d): is mupdf-tools installed?\n", code);
      mutool = 0;
      break;
    }
    mutool = std::min(mutool, ms);
  }

  std::printf("%d pages%s%s, %.2f MiB\n", pages, flat ? ", flat tree" : "", objstm ? ", object streams" : "",
              static_cast<double>(fs::file_size(plain)) / (1 << 20));
  std::printf("%-28s %10.1f ms\n", "vpc_sign", ours);
  if (mutool > 0) {
    std::printf("%-28s %10.1f ms\n", "mutool sign", mutool);
    std::printf("%-28s %10.2f (aim: at most 2)\n", "ratio vpc_sign / mutool", ours / mutool);
  }
  fs::remove_all(dir);
  return 0;
}

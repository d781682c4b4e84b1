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
#include "bench/support/many_pages_pdf.h"
#include "velmora_pades_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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
  bench::writeManyPagesPdf(plain, pages, false, flat);
  bench::writeManyPagesPdf(with_field, pages, true, flat);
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

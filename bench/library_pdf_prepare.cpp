// Signature preparation on large PDFs: load, field, appearance-free update
// and the ByteRange digest, for the in-memory (whole) and file (split)
// forms, next to reading the file and hashing it once with SHA-256.

#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pdf/writer/incremental_save.h"
#include "pdf/writer/signature_field.h"

using namespace vpc::pdf;
using Clock = std::chrono::steady_clock;

namespace {

// Pages each carrying an incompressible stream, until the file reaches `mb`.
std::string bigPdf(size_t mb) {
  const size_t per_page = 256 * 1024;
  // Integer division gives 4 pages at 1 MB, 40 at 10 and 400 at 100; the floor of one keeps the
  // page tree from being empty.
  const size_t pages = std::max<size_t>(1, mb * 1024 * 1024 / per_page);
  // The fixed seed makes the bytes the same on each run, and every page's stream repeats this one
  // block.
  std::mt19937 rng(7);
  std::string data(per_page, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offs;
  auto obj = [&](const std::string& body) {
    // An object's number is its position in offs, so objects must be added in numeric order: the
    // push comes first, giving the first object number 1 and an offset that points at its "1 0
    // obj" line.
    offs.push_back(out.size());
    out += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Pages and streams alternate after objects 1 and 2, so page i is object 3 + 2i and its stream 4
  // + 2i; page 2 is object 7, drawing from 8. The loop below must add them in this order.
  for (size_t i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  obj("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (size_t i = 0; i < pages; ++i) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    obj("<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  // Taken before the table is appended, since startxref must give the offset of the xref keyword
  // itself.
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offs.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offs) {
    // A cross-reference entry is exactly 20 bytes, counting the space before the newline, because
    // readers seek to entries by number.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process and never falls,
// so each figure also covers everything that ran before it, building the document included.
long maxrss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("pdf_prepare_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Sizes ascend so that a larger document's peak does not hide a smaller one's.
  for (size_t mb : {1, 10, 100}) {
    auto path = dir / "in.pdf";
    {
      std::string pdf = bigPdf(mb);
      std::ofstream(path, std::ios::binary).write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    }
    auto read = [&] {
      std::ifstream in(path, std::ios::binary);
      Bytes b(std::filesystem::file_size(path));
      in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return b;
    };
    auto t0 = Clock::now();
    Bytes bytes = read();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    auto t1 = Clock::now();
    std::printf("%4zu MB  read+sha256 %8.1f ms\n", mb, ms(t0, t1));
    for (bool split : {false, true}) {
      auto a = Clock::now();
      SignatureFieldRequest req;
      // The split form reads the file again inside the timed span and hands over the buffer; the
      // whole form only views bytes, which must outlive the prepared result, and its time leaves
      // the read out.
      req.input = split ? ByteSource::own(read()) : ByteSource::view(bytes);
      req.reason = "bench";
      req.update_only = split;
      auto p = prepare_signature_field(std::move(req));
      if (!p.ok()) {
        std::printf("failed: %s\n", p.error().detail.c_str());
        return 1;
      }
      // Initialising again resets the shared context, so each form's digest starts afresh.
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      (void)hash_byte_range(*p, ctx);
      EVP_DigestFinal_ex(ctx, md, &len);
      auto b = Clock::now();
      std::printf("         %s prepare+digest %8.1f ms (%.2fx)  maxrss %ld MB\n", split ? "split" : "whole", ms(a, b),
                  ms(a, b) / ms(t0, t1), maxrss_mb());
    }
    EVP_MD_CTX_free(ctx);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

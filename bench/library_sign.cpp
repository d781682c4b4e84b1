// Signing large PDFs with RSA 2048 / SHA-256, beside a floor: copying the
// file in the kernel (copy_file_range) and hashing the copy once with
// SHA-256, which is the least any safe file signer must do.
//
// Each measurement runs in a child process of its own, so that its peak
// resident set (ru_maxrss) is its own; the time is the best of three runs,
// the peak the highest. The documents are written to a temp
// folder in pieces, never held whole by the parent.

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_keys.h"
#include "velmora_pades_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measure {
  double ms = 0;
  long max_rss_kb = 0;
  int code = 0;
};

// One document page and a stream object carrying `bulk` bytes.
void write_pdf(const fs::path& path, size_t bulk) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> offsets;
  std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  f << head;
  size_t pos = head.size();
  auto obj = [&](const std::string& text) {
    offsets.push_back(pos);
    f << text;
    pos += text.size();
  };
  obj("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  obj("2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
  obj("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>\nendobj\n");
  obj("4 0 obj\n<< /Length 35 >>\nstream\n0.5 g 72 72 200 100 re f BT ET q Q\nendstream\nendobj\n");
  std::string start = "5 0 obj\n<< /Length " + std::to_string(bulk) + " >>\nstream\n";
  offsets.push_back(pos);
  f << start;
  pos += start.size();
  std::vector<char> chunk(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < bulk;) {
    size_t n = std::min(chunk.size(), bulk - done);
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, std::min<size_t>(8, n - i));
    }
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  pos += bulk;
  std::string end = "\nendstream\nendobj\n";
  f << end;
  pos += end.size();
  uint64_t xref = pos;
  f << "xref\n0 6\n0000000000 65535 f \n";
  char line[32];
  for (uint64_t o : offsets) {
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(o));
    f << line;
  }
  f << "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  f.seekg(0, std::ios::end);
  std::vector<uint8_t> out(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// The floor: an in-kernel copy of the file, mapped and hashed once.
int copy_and_hash(const fs::path& in, const fs::path& out) {
  int src = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (src < 0 || dst < 0) return 1;
  struct stat st{};
  fstat(src, &st);
  size_t left = static_cast<size_t>(st.st_size);
  while (left > 0) {
    ssize_t n = copy_file_range(src, nullptr, dst, nullptr, left, 0);
    if (n <= 0) return 2;
    left -= static_cast<size_t>(n);
  }
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, dst, 0);
  if (map == MAP_FAILED) return 3;
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(map, static_cast<size_t>(st.st_size), md, &n, EVP_sha256(), nullptr);
  munmap(map, static_cast<size_t>(st.st_size));
  close(src);
  close(dst);
  return static_cast<int>(md[0] & 0);
}

struct NoPrep {
  void operator()() const {}
};

// Runs `job` in a child, after `prep` (not timed); gives its time and peak
// resident set.
template <class Job, class Prep = NoPrep>
Measure in_child_once(Job job, Prep prep = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prep();
    Measure m;
    auto t0 = Clock::now();
    m.code = job();
    m.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    m.max_rss_kb = ru.ru_maxrss;
    ssize_t w = write(fds[1], &m, sizeof m);
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  ssize_t r = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (r != static_cast<ssize_t>(sizeof m)) m.code = -1;
  return m;
}

// The best of a few runs: the page cache of a shared machine makes single
// runs of large writes noisy.
constexpr int kRuns = 3;
template <class Job, class Prep = NoPrep>
Measure in_child(Job job, Prep prep = {}) {
  Measure best = in_child_once(job, prep);
  for (int i = 1; i < kRuns; ++i) {
    Measure m = in_child_once(job, prep);
    if (m.code != 0) return m;
    if (m.ms < best.ms) best.ms = m.ms;
    if (m.max_rss_kb > best.max_rss_kb) best.max_rss_kb = m.max_rss_kb;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes_mb = {1, 10, 100};
  if (argc > 1) {
    sizes_mb.clear();
    for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::stoul(argv[i]));
  }
  fs::path dir = fs::temp_directory_path() / ("vpc-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<uint8_t> p12 = bench::makeRsaPkcs12("bench");

  VpcSignRequest req{};
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "bench";
  req.hash_alg = 0;

  // The process before any document: what every child starts from.
  Measure idle = in_child([] { return 0; });
  std::printf("idle child: max_rss %.1f MB\n\n", idle.max_rss_kb / 1024.0);
  std::printf("%-8s %-26s %10s %12s %10s %12s\n", "size", "what", "time ms", "x baseline", "rss MB", "rss/size");

  for (size_t mb : sizes_mb) {
    fs::path in = dir / ("in-" + std::to_string(mb) + ".pdf");
    fs::path out = dir / ("out-" + std::to_string(mb) + ".pdf");
    write_pdf(in, mb << 20);
    const double size_mb = static_cast<double>(fs::file_size(in)) / (1 << 20);

    Measure base = in_child([&] { return copy_and_hash(in, out); });
    Measure mem = in_child([&] {
      std::vector<uint8_t> bytes = read_file(in);
      VpcSignRequest r = req;
      r.pdf_data = bytes.data();
      r.pdf_len = bytes.size();
      VpcSignResult res{};
      int code = vpc_sign(&r, &res);
      if (code) std::fprintf(stderr, "vpc_sign: %s\n", res.message ? res.message : "");
      vpc_free_sign_result(&res);
      return code;
    });
    // Replacing an existing output costs the file system more than writing
    // a new one: both are measured.
    auto sign_file = [&] {
      VpcSignFileResult res{};
      int code = vpc_sign_file(&req, in.c_str(), out.c_str(), &res);
      if (code) std::fprintf(stderr, "vpc_sign_file: %s\n", res.message ? res.message : "");
      // The library's own heap (its counting allocator), against the file.
      else std::fprintf(stderr, "  vpc_sign_file %zu MB: library heap peak %.2f MB (%.3f x file)\n", mb,
                        static_cast<double>(res.mem_peak - res.mem_start) / (1 << 20),
                        static_cast<double>(res.mem_peak - res.mem_start) / static_cast<double>(res.input_size));
      vpc_free_sign_file_result(&res);
      return code;
    };
    Measure fresh = in_child(sign_file, [&] { fs::remove(out); });
    Measure over = in_child(sign_file, [&] {
      if (!fs::exists(out)) fs::copy_file(in, out);
    });
    auto row = [&](const char* what, const Measure& m) {
      std::printf("%-8s %-26s %10.1f %12.2f %10.1f %12.2f%s\n", (std::to_string(mb) + " MB").c_str(), what, m.ms,
                  m.ms / base.ms, m.max_rss_kb / 1024.0, m.max_rss_kb / 1024.0 / size_mb,
                  m.code ? "  FAILED" : "");
    };
    row("copy_file_range + SHA-256", base);
    row("read + vpc_sign", mem);
    row("vpc_sign_file (new path)", fresh);
    row("vpc_sign_file (over file)", over);
    std::printf("\n");
    fs::remove(in);
    fs::remove(out);
  }
  fs::remove_all(dir);
  return 0;
}

// Signing a many-page document as a whole process, beside MuPDF's
// `mutool sign` in the same run: each run starts a fresh process (this
// program again, as a small driver calling vpc_sign_file, and mutool), so
// the figures carry the process's own start, load and exit, and its peak
// resident memory. mutool signs an existing empty field, so its copy of the
// document has one on page 1; ours signs the plain document (a new
// invisible field). RSA 2048 / SHA-256, B-B.
//
//   bench_library_many_pages_process [pages] [runs]
//
// Prints, per signer, the best, median and worst time and the largest
// peak memory of the runs; the two signers take turns run by run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int drive(const char* input, const char* output, const char* p12_path) {
  std::ifstream f(p12_path, std::ios::binary);
  const std::vector<uint8_t> p12((std::istreambuf_iterator<char>(f)), {});
  VpcSignRequest req{};
  req.pkcs12_data = p12.data();
  req.pkcs12_len = p12.size();
  req.pkcs12_password = "bench";
  VpcSignFileResult res{};
  const int code = vpc_sign_file(&req, input, output, &res);
  if (code != 0) std::fprintf(stderr, "vpc_sign_file: %s\n", res.message ? res.message : "");
  vpc_free_sign_file_result(&res);
  return code == 0 ? 0 : 1;
}

struct Run {
  double ms = 0;
  double peak_mib = 0;
  bool ok = false;
};

Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

struct Summary {
  double best = 0, median = 0, worst = 0, peak = 0;
};

Summary summarise(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  Summary s;
  s.best = runs.front().ms;
  s.median = runs[runs.size() / 2].ms;
  s.worst = runs.back().ms;
  for (const Run& r : runs) s.peak = std::max(s.peak, r.peak_mib);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--drive") return drive(argv[2], argv[3], argv[4]);
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("vpc-bench-process-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "plain.pdf", with_field = dir / "field.pdf", p12_path = dir / "signer.p12";
  bench::writeManyPagesPdf(plain, pages, false, false);
  bench::writeManyPagesPdf(with_field, pages, true, false);
  const std::vector<uint8_t> p12 = bench::makeRsaPkcs12("bench");
  std::ofstream(p12_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(p12.data()), static_cast<std::streamsize>(p12.size()));

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<Run> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    // Each signer writes a new file, as a caller's would be.
    fs::remove(dir / "ours.pdf");
    fs::remove(dir / "m.pdf");
    Run a = run({self, "--drive", plain.string(), (dir / "ours.pdf").string(), p12_path.string()});
    Run b = run({"mutool", "sign", "-s", p12_path.string(), "-P", "bench", "-o", (dir / "m.pdf").string(),
                 with_field.string()});
    if (!a.ok) {
      std::fprintf(stderr, "the driver failed\n");
      return 1;
    }
    if (!b.ok) {
      std::fprintf(stderr, "mutool sign failed: is mupdf-tools installed?\n");
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  const Summary o = summarise(ours), m = summarise(theirs);
  std::printf("%d pages, %.2f MiB, %d runs each, whole processes\n", pages,
              static_cast<double>(fs::file_size(plain)) / (1 << 20), runs);
  std::printf("%-14s best %8.1f ms  median %8.1f ms  worst %8.1f ms  peak %6.1f MiB\n", "vpc_sign_file", o.best,
              o.median, o.worst, o.peak);
  std::printf("%-14s best %8.1f ms  median %8.1f ms  worst %8.1f ms  peak %6.1f MiB\n", "mutool sign", m.best,
              m.median, m.worst, m.peak);
  std::printf("ratio best %.2f, median %.2f; peak memory ratio %.2f (aims: at most 2 at 2000 pages, 3 at 20000; "
              "memory at most 3)\n",
              o.best / m.best, o.median / m.median, o.peak / m.peak);
  fs::remove_all(dir);
  return 0;
}

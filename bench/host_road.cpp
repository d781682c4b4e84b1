// A large signPDF through the host's road: a WebSocket client on loopback
// (plain ws, then wss) sends the base64 document, the host's server (in a child process of its
// own, so that its peak resident set is its own) signs it with a PKCS#12
// from settings.json and sends the signed document back. Beside it,
// vpc_sign on the same bytes with the same key and hash, in a child too,
// and the floor the road's pieces set, measured in the same run.
// Needs root: settings.json is only read when root owns it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/platform/memory.h"
#include "host/server/ws_server.h"
#include "host/string_util.h"
#include "bench/support/bench_keys.h"
#include "velmora_pades_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
constexpr long kTlsBatch = 1 << 18;

// One page and a stream object of `bulk` pseudo-random bytes.
std::string make_pdf(size_t bulk) {
  std::string f = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& text) {
    offsets.push_back(f.size());
    f += text;
  };
  obj("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  obj("2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
  obj("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n");
  offsets.push_back(f.size());
  f += "4 0 obj\n<< /Length " + std::to_string(bulk) + " >>\nstream\n";
  const size_t at = f.size();
  f.resize(at + bulk);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < bulk; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(f.data() + at + i, &x, std::min<size_t>(8, bulk - i));
  }
  f += "\nendstream\nendobj\n";
  const size_t xref = f.size();
  f += "xref\n0 5\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    f += line;
  }
  f += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return f;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The client's transport: the socket itself, or TLS over it.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
};

ssize_t link_send(const Link& l, const char* p, size_t n) {
  if (!l.ssl) return send(l.fd, p, n, MSG_NOSIGNAL);
  size_t w = 0;
  if (SSL_write_ex(l.ssl, p, n, &w) != 1 || BIO_flush(SSL_get_wbio(l.ssl)) != 1) return -1;
  return static_cast<ssize_t>(w);
}

ssize_t link_recv(const Link& l, char* p, size_t n) {
  if (!l.ssl) return recv(l.fd, p, n, 0);
  size_t r = 0;
  return SSL_read_ex(l.ssl, p, n, &r) == 1 ? static_cast<ssize_t>(r) : -1;
}

bool send_all(const Link& fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = link_send(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_exact(const Link& fd, std::string& buf, size_t n) {
  while (buf.size() < n) {
    char tmp[1 << 16];
    const ssize_t r = link_recv(fd, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
  return true;
}

// Reads one server frame (unmasked) from fd, with `buf` holding bytes read ahead.
bool read_frame(const Link& fd, std::string& buf, std::string& payload) {
  if (!recv_exact(fd, buf, 2)) return false;
  size_t len = static_cast<uint8_t>(buf[1]) & 0x7F, head = 2;
  if (len == 126 || len == 127) {
    const size_t ext = len == 126 ? 2 : 8;
    if (!recv_exact(fd, buf, 2 + ext)) return false;
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
    head += ext;
  }
  // The payload is received straight into its own buffer, as a page's
  // client would, so the client's copies do not count against the host.
  // That buffer takes the host's huge-page hint too: fresh small pages cost
  // this machine as much as the whole transfer, and they are the client's.
  const size_t ahead = std::min(buf.size() - head, len);
  if (payload.capacity() < len) {
    std::string fresh;
    fresh.reserve(len);
    tavora::platform::adviseLargeBlock(fresh.data(), len);
    payload.swap(fresh);
  }
  payload.assign(buf, head, ahead);
  buf.erase(0, head + ahead);
  payload.resize(len);
  for (size_t got = ahead; got < len;) {
    const ssize_t r = link_recv(fd, payload.data() + got, len - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A masked client frame with a zero key: the payload goes as it is.
std::string frame_head(size_t len) {
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((static_cast<uint64_t>(len) >> s) & 0xFF));
  f.append(4, '\0');
  return f;
}

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct RoadRun {
  double ms = 0;
  bool ok = false;
};

// Started before the documents exist, so none of the bench's own buffers
// are mapped into it.
pid_t start_host(int port, int tlsPort) {
  pid_t host = fork();
  if (host == 0) {
    tavora::WsServer server(port, tlsPort, "127.0.0.1", kKey);
    if (!server.start()) _exit(1);
    pause();
    _exit(0);
  }
  return host;
}

RoadRun host_road(int port, bool tls, const std::string& request, size_t expect_min) {
  RoadRun run;
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (fd >= 0) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Link link{fd, nullptr};
    SSL_CTX* ctx = nullptr;
    if (tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      // As a browser's TLS stack does: records batched into large socket
      // writes, and reads ahead. One system call per 16 KiB record would
      // cost this client alone about 90 ms per 140 MB, on top of the
      // cipher.
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, kTlsBatch);
      link.ssl = SSL_new(ctx);
      BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
      BIO* batch = BIO_new(BIO_f_buffer());
      BIO_set_write_buffer_size(batch, kTlsBatch);
      BIO_up_ref(sock);  // one reference for each end the session holds
      SSL_set_bio(link.ssl, sock, BIO_push(batch, sock));
      if (SSL_connect(link.ssl) != 1) {
        std::fprintf(stderr, "TLS handshake failed\n");
        SSL_free(link.ssl);
        SSL_CTX_free(ctx);
        close(fd);
        return run;
      }
    }
    const std::string up = std::string("GET /?key=") + kKey +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string buf, payload;
    send_all(link, up.data(), up.size());
    while (buf.find("\r\n\r\n") == std::string::npos && recv_exact(link, buf, buf.size() + 1)) {
    }
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    read_frame(link, buf, payload);  // greeting
    read_frame(link, buf, payload);  // client count
    const auto t0 = Clock::now();
    const std::string head = frame_head(request.size());
    // A client count from the previous connection's end may come first.
    auto read_reply = [&] {
      while (read_frame(link, buf, payload))
        if (payload.size() > 200 || payload.find("\"clientsCount\"") == std::string::npos) return true;
      return false;
    };
    if (send_all(link, head.data(), head.size()) && send_all(link, request.data(), request.size()) && read_reply()) {
      run.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      run.ok = payload.find("\"success\":true") != std::string::npos && payload.size() > expect_min;
      if (!run.ok) std::fprintf(stderr, "reply: %.300s\n", payload.c_str());
    }
    if (link.ssl) SSL_free(link.ssl);
    if (ctx) SSL_CTX_free(ctx);
    close(fd);
  }
  return run;
}

double vpc_sign_ms(const std::string& pdf, const std::string& p12) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    VpcSignRequest req{};
    req.pkcs12_data = reinterpret_cast<const uint8_t*>(p12.data());
    req.pkcs12_len = p12.size();
    req.pkcs12_password = "bench";
    req.hash_alg = VPC_HASH_SHA512;  // the host's signPDF always asks for SHA-512
    req.pdf_data = reinterpret_cast<const uint8_t*>(pdf.data());
    req.pdf_len = pdf.size();
    VpcSignResult res{};
    const auto t0 = Clock::now();
    const int code = vpc_sign(&req, &res);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    vpc_free_sign_result(&res);
    if (code) ms = -1;
    ssize_t w = write(fds[1], &ms, sizeof ms);
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  double ms = 0;
  ssize_t r = read(fds[0], &ms, sizeof ms);
  (void)r;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

// The floor's pieces, each measured on its own in the same run: one
// loopback transfer of the request between two processes (the receiver's
// buffer kept from one to the next, as the host keeps its own), one base64
// pass each way, and for wss one AES-256-GCM pass (what the client's TLS
// 1.3 negotiates) each way. Sender and receiver work at once on loopback,
// so each direction costs one transfer and one cipher pass.
struct Sink {
  pid_t pid = -1;
  int port = 0;
};

// Started before the documents exist, like the host.
Sink start_sink() {
  Sink sink;
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(ls);
    return sink;
  }
  sink.port = ntohs(a.sin_port);
  sink.pid = fork();
  if (sink.pid == 0) {
    std::string kept;
    for (;;) {
      const int c = accept(ls, nullptr, nullptr);
      if (c < 0) _exit(0);
      uint64_t n = 0;
      if (recv(c, &n, sizeof n, MSG_WAITALL) != static_cast<ssize_t>(sizeof n)) _exit(0);
      if (kept.size() < n) kept.resize(n);
      for (size_t got = 0; got < n;) {
        const ssize_t r = recv(c, kept.data() + got, n - got, 0);
        if (r <= 0) _exit(0);
        got += static_cast<size_t>(r);
      }
      const char done = 1;
      if (send(c, &done, 1, MSG_NOSIGNAL) != 1) _exit(0);
      close(c);
    }
  }
  close(ls);
  return sink;
}

double loopback_ms(const Sink& sink, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sink.port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  const auto t0 = Clock::now();
  const uint64_t n = bytes.size();
  char done = 0;
  const bool ok = send_all(Link{fd, nullptr}, reinterpret_cast<const char*>(&n), sizeof n) &&
                  send_all(Link{fd, nullptr}, bytes.data(), bytes.size()) && recv(fd, &done, 1, MSG_WAITALL) == 1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(fd);
  return ok ? ms : 0;
}

struct Base64Pass {
  double decode = 0;
  double encode = 0;
};

// One pass each way with the host's own base64, into storage already touched.
Base64Pass base64_ms(const std::string& pdf, const std::string& text, std::string& scratch) {
  Base64Pass pass;
  scratch.assign(text);
  auto t0 = Clock::now();
  tavora::base64DecodeInPlace(scratch);
  pass.decode = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t0 = Clock::now();
  tavora::base64EncodeInto(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size(), scratch);
  pass.encode = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return pass;
}

// AES-256-GCM over the bytes in TLS-sized records, into a kept buffer.
double gcm_ms(const std::string& bytes, std::string& out) {
  constexpr size_t kRecord = 16384;
  out.resize(bytes.size() + bytes.size() / kRecord * 16 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1}, iv[12] = {2};
  const auto t0 = Clock::now();
  size_t at = 0;
  for (size_t i = 0; i < bytes.size(); i += kRecord) {
    int len = 0;
    const int n = static_cast<int>(std::min(kRecord, bytes.size() - i));
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &len,
                      reinterpret_cast<const unsigned char*>(bytes.data() + i), n);
    at += static_cast<size_t>(len);
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + at);
    at += 16;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EVP_CIPHER_CTX_free(ctx);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("needs root (settings.json must be owned by root)\n");
    return 0;
  }
  const size_t mb = argc > 1 ? std::stoul(argv[1]) : 100;
  const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("host-road-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");
  const std::vector<uint8_t> p12Bytes = bench::makeRsaPkcs12("bench");
  const std::string p12(p12Bytes.begin(), p12Bytes.end());
  std::ofstream(dir / "bench.p12", std::ios::binary) << p12;
  const fs::path settings = dir / "settings.json";
  std::ofstream(settings) << R"({"Signature":{"Certificate":{"PKCS12FilePath":")" + (dir / "bench.p12").string() +
                                 R"(","PKCS12Password":"bench"}}})";
  fs::permissions(settings, fs::perms(0644), fs::perm_options::replace);
  setenv("ProgramData", (dir / "data").c_str(), 1);
  setenv("TAVORA_VEDOZE_SETTINGS", settings.c_str(), 1);
  setenv("TAVORA_MACHINE_REGISTRY", (dir / "registry.json").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);

  const int port = free_port();
  int tlsPort = free_port();
  while (tlsPort == port) tlsPort = free_port();
  const pid_t host = start_host(port, tlsPort);
  const Sink sink = start_sink();
  const std::string pdf = make_pdf(mb << 20);
  const double size_mb = static_cast<double>(pdf.size()) / (1 << 20);
  std::string request = R"({"type":"signPDF","id":1,"config":{"level":0,"b64PDFContent":")";
  request += tavora::base64Encode(pdf);
  request += R"("}})";

  std::printf("%zu MiB PDF (%.1f MiB of base64 request), RSA-2048, SHA-512, best of %d\n", mb,
              static_cast<double>(request.size()) / (1 << 20), runs);
  double best_lib = 0, best_ws = 0, best_wss = 0, best_loop = 0, best_dec = 0, best_enc = 0, best_gcm = 0;
  std::string scratch, sealed;
  const std::string text = request.substr(request.find("b64PDFContent") + 16, 4 * ((pdf.size() + 2) / 3));
  auto keep = [](double& best, double ms) {
    if (best == 0 || ms < best) best = ms;
  };
  for (int i = 0; i < runs; ++i) {  // interleaved, so all three see the same machine
    const double lib = vpc_sign_ms(pdf, p12);
    const RoadRun ws = host_road(port, false, request, pdf.size());
    const RoadRun wss = host_road(tlsPort, true, request, pdf.size());
    if (lib <= 0 || !ws.ok || !wss.ok) {
      std::printf("run %d failed (library %.1f ms, ws %s, wss %s)\n", i, lib, ws.ok ? "ok" : "failed",
                  wss.ok ? "ok" : "failed");
      continue;
    }
    keep(best_lib, lib);
    keep(best_ws, ws.ms);
    keep(best_wss, wss.ms);
    keep(best_loop, loopback_ms(sink, request));
    const Base64Pass pass = base64_ms(pdf, text, scratch);
    keep(best_dec, pass.decode);
    keep(best_enc, pass.encode);
    keep(best_gcm, gcm_ms(request, sealed));
  }
  const long peak = peak_rss_kb(host);
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  if (sink.pid > 0) {
    kill(sink.pid, SIGKILL);
    waitpid(sink.pid, nullptr, 0);
  }
  const double floor_ws = best_lib + 2 * best_loop + best_dec + best_enc;
  const double floor_wss = floor_ws + 2 * best_gcm;
  std::printf("%-34s %10.1f ms\n", "vpc_sign (same bytes, same key)", best_lib);
  std::printf("%-34s %10.1f ms  (loopback %.1f each way, base64 decode %.1f, encode %.1f)\n", "floor of the pieces, ws",
              floor_ws, best_loop, best_dec, best_enc);
  std::printf("%-34s %10.1f ms  (and AES-256-GCM %.1f each way)\n", "floor of the pieces, wss", floor_wss, best_gcm);
  for (const auto& [name, ms, floor] :
       {std::tuple<const char*, double, double>{"host road ws (send to last byte)", best_ws, floor_ws},
        {"host road wss (send to last byte)", best_wss, floor_wss}})
    std::printf("%-34s %10.1f ms  %5.2f x vpc_sign  %5.2f x floor\n", name, ms, best_lib > 0 ? ms / best_lib : 0.0,
                floor > 0 ? ms / floor : 0.0);
  std::printf("%-34s %10.1f MB  %5.2f x file\n", "host peak RSS (all runs)", peak / 1024.0, peak / 1024.0 / size_mb);
  fs::remove_all(dir);
  return 0;
}

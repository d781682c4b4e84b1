#pragma once
// The host's outgoing HTTP: one blocking GET per call, for the update feed,
// the installer download and the HTTP self-test. It logs nothing itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavora {

inline constexpr const char* kHttpUserAgent = "TavoraVedozeNativeHost/2.0.1";

struct HttpResponse {
  bool ok = false;      // a response (status line and headers) arrived
  int32_t status = 0;
  std::string body;     // when no sink was given
  std::string error;    // why ok is false
  // The whole body arrived and the sink took all of it; false for a body
  // cut short by the peer or refused by the sink (ok may still be true).
  bool complete = false;
};

// Receives the body chunk by chunk; false stops the transfer.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual bool write(const char* data, size_t length) = 0;
};

struct HttpGetOptions {
  // The whole request with its redirects; zero is no overall limit. A limit
  // reached before the answer is a time-out; within the body, the response
  // is incomplete.
  std::chrono::milliseconds timeLimit{0};
  // Read while the transfer runs (at least once a second); true ends it
  // like a time limit would, with kHttpCancelled as the error.
  const std::atomic<bool>* stop = nullptr;
};

inline constexpr const char* kHttpCancelled = "operación cancelada";

// url: absolute http or https URL. Proxy from the environment (https_proxy,
// http_proxy, all_proxy, no_proxy; http, https and socks proxies; an
// invalid value means direct), at most 10 redirects and never from https to
// http (such a redirect is returned as the response), 10 s to connect, 15 s
// without data ends the transfer. Bodies kept in memory are bounded
// (kMaxMemoryBody).
HttpResponse httpGet(const std::wstring& url, HttpBodySink* sink = nullptr, const HttpGetOptions& options = {});

inline constexpr size_t kMaxMemoryBody = 16u << 20;

// The URL without a user:password part, for log lines.
std::string redactUrl(std::string_view url);

}  // namespace tavora

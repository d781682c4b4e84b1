#pragma once
// The library's HTTP client for timestamp, OCSP and CRL exchanges: http and
// https only, one overall time limit, a bounded body, at most five
// redirects and never from https back to http.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vpc::platform {

struct HttpRequest {
  std::string url;
  bool post = false;                      // POST with `body`, else GET
  std::span<const std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{15000};  // the whole exchange, redirects included
  std::size_t max_body = 0;                  // bytes kept; the rest is not read
};

enum class HttpFailure {
  None,
  Request,  // no connection, TLS, time-out, refused redirect, status >= 400
  Body,     // the response started but its body could not be read
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  std::string error;  // the client's text when failure != None
  long status = 0;
  std::vector<std::uint8_t> body;
  bool truncated = false;  // the body was cut at max_body
  bool ok() const { return failure == HttpFailure::None; }
};

constexpr int kMaxRedirects = 5;

HttpResponse http_exchange(const HttpRequest& request);

// The URL without a user:password part, for diagnostic lines.
std::string redact_url(std::string_view url);

// Whether a redirect from `from` to `to` may be followed: only to http or
// https, and never from https to plain http.
bool redirect_allowed(std::string_view from, std::string_view to);

}  // namespace vpc::platform

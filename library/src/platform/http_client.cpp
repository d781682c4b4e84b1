/*
 * Runs an HTTP exchange through libcurl and follows redirects itself, with a fresh easy handle per
 * hop. http_exchange checks the scheme and fixes a deadline, then loops: it builds the headers,
 * performs the transfer into a bounded body, and either returns or takes the redirect target as
 * the next URL. The origin of the first URL is kept across hops to decide whether the
 * Authorization header goes along. Transfer failures come back in the response's failure and error
 * fields.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace vpc::platform {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

void global_init() {
  // Concurrent first exchanges wait here until one thread has finished curl_global_init.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ASCII mapping, so the process locale can't change how schemes, hosts and header names
    // compare.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string scheme_of(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  return lower(url.substr(0, pos));
}

bool allowed_scheme(const std::string& s) { return s == "http" || s == "https"; }

// scheme://host:port, for deciding whether credentials may follow a redirect.
std::string origin_of(const std::string& url) {
  // Host A.test over https without a port gives "https|a.test|443|", the same text as with an
  // explicit :443.
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    // Without CURLU_DEFAULT_PORT a URL that names no port would make this call fail and the origin
    // come out empty.
    if (curl_url_get(u.get(), part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return {};
    out += lower(v);
    out += '|';
    curl_free(v);
  }
  return out;
}

struct BodySink {
  std::vector<std::uint8_t>* body;
  std::size_t max;
  bool truncated = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The inner min keeps the subtraction from wrapping. With max 10, 8 bytes held and 5 arriving,
  // room is 2: two bytes are kept and the transfer stops. A body of exactly max bytes is not
  // truncated.
  const size_t room = sink->max - std::min(sink->max, sink->body->size());
  const size_t take = std::min(room, n);
  sink->body->insert(sink->body->end(), reinterpret_cast<const std::uint8_t*>(data),
                     reinterpret_cast<const std::uint8_t*>(data) + take);
  if (take < n) {
    // Past the bound: stop the transfer instead of reading what we would drop.
    sink->truncated = true;
    return 0;
  }
  return n;
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The search stays inside the authority, so an @ in the path or query is left alone. The last @
  // counts: "u:p@q@host" becomes "host", with no piece of the password left.
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

bool redirect_allowed(std::string_view from, std::string_view to) {
  // A target without "://" has an empty scheme and is refused, so callers must pass an absolute
  // URL.
  const std::string target = scheme_of(to);
  if (!allowed_scheme(target)) return false;
  return !(scheme_of(from) == "https" && target == "http");
}

HttpResponse http_exchange(const HttpRequest& request) {
  global_init();
  HttpResponse out;
  // Drops any partial body but leaves the status of the last response in place for the caller.
  auto fail = [&](HttpFailure kind, std::string text) {
    out.failure = kind;
    out.error = std::move(text);
    out.body.clear();
    out.truncated = false;
    return out;
  };
  if (!allowed_scheme(scheme_of(request.url))) {
    return fail(HttpFailure::Request, "unsupported URL scheme (only http and https are allowed)");
  }

  // Fixed once, so hops share the time: with 15000 ms and a first hop of 4000 ms, the second gets
  // at most 11000 ms.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url = request.url;
  const std::string first_origin = origin_of(url);
  bool post = request.post;

  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond rounds down to 0, which libcurl would take as no time limit at
    // all.
    if (left.count() <= 0) return fail(HttpFailure::Request, "timed out");

    CurlEasy curl(curl_easy_init());
    if (!curl) return fail(HttpFailure::Request, "cannot create HTTP client");
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Discards the body of the redirect response before, which would otherwise use up max_body.
    out.body.clear();
    BodySink sink{&out.body, request.max_body};

    // Credentials stay with the origin they were configured for.
    const bool same_origin = origin_of(url) == first_origin;
    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (!same_origin && lower(name) == "authorization") continue;
      raw = curl_slist_append(raw, (name + ": " + value).c_str());
    }
    // An empty value removes the Expect header libcurl may add to larger POSTs, so the body isn't
    // held back for a 100 Continue.
    raw = curl_slist_append(raw, "Expect:");
    // libcurl does not copy the list; it must live until curl_easy_perform returns.
    CurlSlist headers(raw);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are handled below, so that each target passes redirect_allowed and the header
    // filter first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // The pointer is not copied: the caller's body must stay valid for the whole exchange, since
      // a 307 or 308 sends it again.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;

    // A stop at the bound reaches us as CURLE_WRITE_ERROR and counts as success with a truncated
    // body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (status >= 400) return fail(HttpFailure::Request, "HTTP status " + std::to_string(status));
      // A status above 0 shows that a response had begun, so the fault lies in reading the body.
      return fail(status > 0 ? HttpFailure::Body : HttpFailure::Request, std::move(text));
    }
    if (status >= 400) return fail(HttpFailure::Request, "HTTP status " + std::to_string(status));

    char* location = nullptr;
    // libcurl gives the target as an absolute URL. A 3xx without a Location header skips this
    // block and is returned as an ordinary response.
    if (status >= 300 && status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      const std::string next = location;
      // hop counts the redirects already followed: hops 0 to 4 may each redirect, and a sixth
      // redirect, met at hop 5, fails.
      if (hop >= kMaxRedirects) return fail(HttpFailure::Request, "too many redirects (more than 5)");
      if (!redirect_allowed(url, next)) {
        return fail(HttpFailure::Request, "redirect to " + redact_url(next) + " refused");
      }
      // As browsers do: 307 and 308 repeat the request, the others turn it into a GET.
      if (status != 307 && status != 308) post = false;
      url = next;
      continue;
    }
    out.truncated = sink.truncated;
    return out;
  }
}

}  // namespace vpc::platform

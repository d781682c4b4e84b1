/*
 * Performs HTTP GETs with libcurl and follows redirects itself, so that each target's scheme and
 * proxy are worked out anew. httpGet checks the URL, then runs one curl handle per hop; the
 * callbacks share that hop's Transfer, where onBody passes bytes to the sink or to memory and
 * onProgress polls the stop flag. willFollow is asked twice per redirect, at the first body chunk
 * to discard it and after the transfer to move on, so both calls must see the same scheme. When no
 * status arrived, curl's error is turned into a WinHttp number.
 */
#include "host/update/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host/platform/locations.h"
#include "host/string_util.h"

namespace tavora {

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 10000;
constexpr long kIdleSeconds = 15;

// The client's failures by the numbers users and support know them by.
constexpr unsigned kErrNameNotResolved = 12007;
constexpr unsigned kErrTimeout = 12002;
constexpr unsigned kErrCannotConnect = 12029;
constexpr unsigned kErrConnectionError = 12030;
constexpr unsigned kErrSecureFailure = 12175;
constexpr unsigned kErrRedirectFailed = 12156;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// call_once makes concurrent first requests wait until curl's global setup has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  // curl allocates the part, so it is copied and released with curl_free. A part the URL lacks
  // comes back as an empty string.
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return {};
  std::string out = v;
  curl_free(v);
  return out;
}

// Scheme of an absolute http(s) URL with a host, else empty.
std::string schemeOfValidUrl(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return {};
  if (urlPart(u.get(), CURLUPART_HOST).empty()) return {};
  return scheme;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The proxy the environment names for this scheme, as curl reads it
// (lower-case http_proxy only, so a CGI-style HTTP_PROXY header never
// becomes a proxy). Empty when none or when the value can't be a proxy.
std::string proxyFor(const std::string& scheme) {
  // The scheme's own variable wins over all_proxy, and lower case over upper case.
  std::string value = scheme == "https" ? envValue("https_proxy") : envValue("http_proxy");
  if (value.empty() && scheme == "https") value = envValue("HTTPS_PROXY");
  if (value.empty()) value = envValue("all_proxy");
  if (value.empty()) value = envValue("ALL_PROXY");
  if (value.empty()) return {};
  std::string withScheme = value.find("://") == std::string::npos ? "http://" + value : value;
  CurlUrl u(curl_url());
  // Without NON_SUPPORT_SCHEME the parser refuses socks4://, socks5://...
  if (!u || curl_url_set(u.get(), CURLUPART_URL, withScheme.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  const std::string s = lower(urlPart(u.get(), CURLUPART_SCHEME));
  const bool known = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
                     s == "socks5h";
  if (!known || urlPart(u.get(), CURLUPART_HOST).empty()) return {};
  return withScheme;
}

std::string noProxyList() {
  std::string v = envValue("no_proxy");
  if (v.empty()) v = envValue("NO_PROXY");
  return v;
}

unsigned errorNumberOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kErrNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return kErrSecureFailure;
    case CURLE_TOO_MANY_REDIRECTS:
      return kErrRedirectFailed;
    // Whatever has no number of its own, such as a connection reset while receiving, is reported
    // as 12030.
    default:
      return kErrConnectionError;
  }
}

std::string sendReceiveError(unsigned number) {
  return "envío/recepción falló (WinHttp err=" + std::to_string(number) + ")";
}

// Adds the extra trust anchor of the environment to the system store.
CURLcode addExtraTrust(CURL*, void* sslCtx, void*) {
  // The extra file adds to the store curl has already set up and replaces nothing. The result is
  // OK even if the file can't be loaded; certificates are then verified against the remaining
  // anchors.
  const std::string extra = platform::extraCaFile();
  if (!extra.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (store) X509_STORE_load_file(store, extra.c_str());
  }
  return CURLE_OK;
}

// State of one hop, living on httpGet's stack. Its pointers are borrowed and must stay valid until
// curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const std::atomic<bool>* stop = nullptr;
  HttpBodySink* sink = nullptr;
  std::string* body = nullptr;
  bool decided = false;  // whether the body is the caller's, at its first chunk
  bool discard = false;
  bool refused = false;  // the sink or the memory bound stopped it
  std::string currentUrl;
};

bool redirectAllowed(const std::string& fromScheme, const std::string& to) {
  const std::string target = schemeOfValidUrl(to);
  if (target.empty()) return false;
  // Going from http to https is allowed, from https down to http is not. A refused redirect is no
  // error: the 3xx answer itself is returned to the caller.
  return !(fromScheme == "https" && target == "http");
}

// Where a 3xx answer sends us, when we will follow it.
bool willFollow(CURL* c, const std::string& fromScheme, std::string* next) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status >= 400) return false;
  char* location = nullptr;
  // curl gives the target as an absolute URL, already resolved against the current one. The string
  // belongs to the handle, so it is copied before the hop ends.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return false;
  if (!redirectAllowed(fromScheme, location)) return false;
  if (next) *next = location;
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // By the first chunk the headers have been read, so status and redirect target are known.
  if (!t->decided) {
    t->decided = true;
    // The body of a redirect we follow is not the caller's.
    t->discard = willFollow(t->curl, lower(t->currentUrl.substr(0, t->currentUrl.find(':'))), nullptr);
  }
  // Claiming the bytes as consumed lets the transfer run on; a smaller count would abort it.
  if (t->discard) return n;
  if (t->sink) {
    if (!t->sink->write(data, n)) {
      // Returning 0 makes curl fail the transfer; the flag keeps the response from being marked
      // complete.
      t->refused = true;
      return 0;
    }
    return n;
  }
  // A body of exactly kMaxMemoryBody bytes is still accepted. The check comes before the append,
  // so memory never grows past the bound.
  if (t->body->size() + n > kMaxMemoryBody) {
    t->refused = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  // A nonzero result aborts the transfer, which httpGet reports as kHttpCancelled. Without a stop
  // flag nothing is cancelled here.
  return t->stop && t->stop->load() ? 1 : 0;
}

}  // namespace

std::string redactUrl(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

HttpResponse httpGet(const std::wstring& wideUrl, HttpBodySink* sink, const HttpGetOptions& options) {
  globalInit();
  using Clock = std::chrono::steady_clock;
  const bool limited = options.timeLimit.count() > 0;
  // One deadline covers all hops; each later hop gets only the time that is left.
  const Clock::time_point deadline = Clock::now() + options.timeLimit;
  HttpResponse out;
  std::string url = wideToUtf8(wideUrl);
  std::string scheme = schemeOfValidUrl(url);
  if (scheme.empty()) {
    out.error = "URL inválida";
    return out;
  }

  for (int hop = 0;; ++hop) {
    CurlEasy curl(curl_easy_init());
    if (!curl) {
      out.error = "WinHttpOpen falló";
      return out;
    }
    CURL* c = curl.get();
    Transfer t;
    t.curl = c;
    t.stop = options.stop;
    t.sink = sink;
    t.body = &out.body;
    t.currentUrl = url;
    out.body.clear();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Must stay off: redirects have to pass willFollow, and curl fills in the redirect URL only
    // when it isn't following by itself.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a multithreaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // No overall limit: a large installer may take long; a stalled one may not.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With the limit above, a transfer averaging under 1 byte per second for 15 seconds is ended
    // as timed out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kIdleSeconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // curl takes 0 as no limit, so a deadline already passed is sent as 1 ms.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraTrust);
    const std::string proxy = proxyFor(scheme);
    const std::string noProxy = noProxyList();
    // Set even when empty, because otherwise curl would look up the environment's proxy variables
    // itself.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" is a direct connection
    if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // No status means no HTTP answer was received, so the response is reset and carries only an
    // error text.
    if (status <= 0) {
      out = HttpResponse{};
      out.error = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kHttpCancelled)
                  : rc == CURLE_URL_MALFORMAT     ? std::string("URL inválida")
                                                  : sendReceiveError(errorNumberOf(rc));
      return out;
    }

    std::string next;
    if (willFollow(c, scheme, &next)) {
      // Hops count from 0: ten redirects are followed, and the eleventh, met at hop 10, is an
      // error.
      if (hop >= kMaxRedirects) {
        out = HttpResponse{};
        out.error = sendReceiveError(kErrRedirectFailed);
        return out;
      }
      url = next;
      scheme = schemeOfValidUrl(url);
      continue;
    }
    // Here ok means that a server answered, even with 404 or a body cut short; complete tells
    // whether the whole body arrived.
    out.ok = true;
    out.status = static_cast<int32_t>(status);
    out.complete = rc == CURLE_OK && !t.refused;
    if (rc == CURLE_ABORTED_BY_CALLBACK) out.error = kHttpCancelled;
    if (sink) out.body.clear();
    return out;
  }
}

}  // namespace tavora

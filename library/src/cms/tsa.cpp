/*
 * Obtains a timestamp token over HTTP. A signature value is hashed first, and the digest goes into
 * a DER request that is posted to one endpoint after another. The reply is taken apart by a small
 * element reader that cuts out the token, and OpenSSL then parses that token so its imprint can be
 * compared with the one sent. A step that fails leaves a diagnostic line and moves on to the next
 * endpoint, so callers see a missing token and not an error.
 */
#include "cms/tsa.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/diag.h"
#include "base/network_clock.h"
#include "cms/der.h"
#include "platform/http_client.h"

namespace vpc::cms {
namespace {

// One element as the reply check reads it: single-byte tags, definite
// lengths of at most four length bytes.
struct Element {
  uint8_t tag = 0;
  ByteView content;
  // Header plus content, so a caller can step over this element to its next sibling.
  size_t total = 0;
};

// Returns a view into `in`, so those bytes must outlive the element. For 30 82 01 00 the length
// byte 82 announces two more bytes, giving a content length of 256, a header of 4 and a total of
// 260.
std::optional<Element> read_element(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  Element e;
  e.tag = in[0];
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    // A count of zero is the indefinite form, which is refused. The limit of four keeps the shifts
    // below within 32 bits.
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    header += n;
  }
  // At least `header` bytes are known to be present here, so the subtraction cannot wrap; adding
  // header and length instead could overflow.
  if (len > in.size() - header) return std::nullopt;
  e.content = in.subspan(header, len);
  e.total = header + len;
  return e;
}

// Content bytes without tag and length, because they are compared with an Element's content.
constexpr uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

int nid_of(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return NID_sha256;
    case HashAlg::Sha384: return NID_sha384;
    default: return NID_sha512;
  }
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For "a:b" that is 4 + 1 = 5 bytes; the call returns 4, and the resize drops the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct TstInfoFree { void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); } };

}  // namespace

Result<Bytes> build_timestamp_request(ByteView imprint, HashAlg hash) {
  auto oid = der_oid(digest_oid_text(hash));
  if (!oid.ok()) return oid.takeError();
  // The algorithm carries no parameters. A reply may still spell them as NULL, which
  // token_matches_imprint accepts too.
  const Bytes algorithm = der_wrap(0x30, *oid);
  const Bytes message_imprint = der_wrap(0x30, der_concat({algorithm, der_octet_string(imprint)}));
  static constexpr uint8_t kVersion1[] = {0x02, 0x01, 0x01};
  static constexpr uint8_t kCertReqTrue[] = {0x01, 0x01, 0xFF};
  return der_wrap(0x30, der_concat({kVersion1, message_imprint, kCertReqTrue}));
}

std::optional<Bytes> granted_token(ByteView reply) {
  auto resp = read_element(reply);
  if (!resp || resp->tag != 0x30) return std::nullopt;
  auto status_info = read_element(resp->content);
  if (!status_info || status_info->tag != 0x30) return std::nullopt;
  auto status = read_element(status_info->content);
  if (!status || status->tag != 0x02 || status->content.empty()) return std::nullopt;
  // The status is a big-endian INTEGER, so all bytes before the last must be zero: 00 01 reads as
  // 1, while 01 00 (256) is refused here.
  for (size_t i = 0; i + 1 < status->content.size(); ++i) {
    if (status->content[i] != 0) return std::nullopt;
  }
  // 0 is granted and 1 is granted with modifications. Higher values are refusals or notices
  // without a usable token, and a negative FF fails as well.
  if (status->content.back() > 1) return std::nullopt;
  // The token is optional in the reply. If it is absent the subspan is empty and read_element
  // returns none.
  auto token = read_element(resp->content.subspan(status_info->total));
  if (!token || token->tag != 0x30) return std::nullopt;
  auto type = read_element(token->content);
  if (!type || type->tag != 0x06 || !std::equal(type->content.begin(), type->content.end(),
                                                 std::begin(kSignedDataOid), std::end(kSignedDataOid))) {
    return std::nullopt;
  }
  // The header bytes are kept, since the token is later parsed and embedded as a complete element.
  const auto whole = resp->content.subspan(status_info->total, token->total);
  return Bytes(whole.begin(), whole.end());
}

bool token_matches_imprint(ByteView token, ByteView imprint, HashAlg hash) {
  // d2i_PKCS7 advances the pointer it is given, so it works on a copy.
  const unsigned char* p = token.data();
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  if (!p7) return false;
  std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(p7.get()));
  if (!info) return false;
  // The imprint and what is read from it below belong to `info`, which must stay alive until the
  // comparison is done.
  TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info.get());
  if (!mi) return false;
  const X509_ALGOR* algo = TS_MSG_IMPRINT_get_algo(mi);
  const ASN1_OBJECT* obj = nullptr;
  int param_type = 0;
  X509_ALGOR_get0(&obj, &param_type, nullptr, algo);
  if (OBJ_obj2nid(obj) != nid_of(hash)) return false;
  if (param_type != V_ASN1_UNDEF && param_type != V_ASN1_NULL) return false;
  const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(mi);
  // The lengths must agree first, because std::equal takes its length from `imprint` alone and
  // would otherwise read past a shorter message.
  if (!msg || static_cast<size_t>(ASN1_STRING_length(msg)) != imprint.size()) return false;
  return std::equal(imprint.begin(), imprint.end(), ASN1_STRING_get0_data(msg));
}

std::optional<TimestampToken> request_timestamp(std::span<const TsaEndpoint> endpoints, ByteView imprint,
                                                HashAlg hash, uint32_t timeout_secs) {
  // Counts from 1 and includes endpoints that were skipped, so success at position 3 is reported
  // as coming after 2 failures.
  size_t position = 0;
  for (const TsaEndpoint& ep : endpoints) {
    ++position;
    // Diagnostic lines use this redacted form; the request itself needs the full URL.
    const std::string shown = platform::redact_url(ep.url);
    auto body = build_timestamp_request(imprint, hash);
    if (!body.ok()) {
      diag_line("TSA: failed to build TimeStampReq (DER encoding)");
      continue;
    }

    const auto start = std::chrono::steady_clock::now();
    platform::HttpRequest req;
    req.url = ep.url;
    req.post = true;
    req.body = *body;
    req.timeout = std::chrono::seconds(timeout_secs);
    req.max_body = kTsaReplyLimit;
    req.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
    // Both parts must be present and not empty, otherwise the request goes out without an
    // Authorization header.
    if (ep.user && ep.password && !ep.user->empty() && !ep.password->empty()) {
      req.headers.emplace_back("Authorization", "Basic " + basic_credentials(*ep.user, *ep.password));
    }
    const platform::HttpResponse res = platform::http_exchange(req);
    if (res.failure == platform::HttpFailure::Request) {
      diag_line("TSA POST to " + shown + " failed: " + res.error);
      add_network_time(start);
      continue;
    }
    if (res.failure == platform::HttpFailure::Body) {
      diag_line("TSA at " + shown + ": reading response body failed: " + res.error);
      add_network_time(start);
      continue;
    }
    // Failed exchanges are counted on their own paths above, so time lost on a dead endpoint is
    // part of the network time. Checking the token is not.
    add_network_time(start);

    auto token = granted_token(res.body);
    if (!token) {
      diag_line("TSA at " + shown + " responded (" + std::to_string(res.body.size()) +
                " bytes) but the token was rejected or unparsable (non-granted PKIStatus or malformed "
                "TimeStampResp)");
      continue;
    }
    // A token for another imprint would timestamp something else.
    if (!token_matches_imprint(*token, imprint, hash)) {
      diag_line("TSA at " + shown + " responded (" + std::to_string(res.body.size()) +
                " bytes) but the token's messageImprint does not match the request");
      continue;
    }
    if (position > 1) {
      diag_line("TSA failover: endpoint #" + std::to_string(position) + " (" + shown + ") succeeded after " +
                std::to_string(position - 1) + " earlier provider(s) failed");
    }
    return TimestampToken{std::move(*token), ep.url};
  }
  if (!endpoints.empty()) {
    diag_line("TSA: all " + std::to_string(endpoints.size()) +
              " configured endpoint(s) failed; staying at the level below");
  }
  return std::nullopt;
}

std::optional<TimestampToken> timestamp_signature(std::span<const TsaEndpoint> endpoints, ByteView signature_value,
                                                  HashAlg hash, uint32_t timeout_secs) {
  // request_timestamp expects a finished digest and does not hash, so the same `hash` must be used
  // here and named in the request.
  const Bytes digest = compute_digest(hash, signature_value);
  return request_timestamp(endpoints, digest, hash, timeout_secs);
}

TsaSettings tsa_settings(std::vector<TsaEndpoint> endpoints, uint32_t timeout_secs) {
  TsaSettings s;
  // Must come before the move in the next statement, which leaves `endpoints` without its entries.
  s.endpoint_count = endpoints.size();
  s.timestamp = [eps = std::move(endpoints), timeout_secs](ByteView signature_value, HashAlg hash) {
    return timestamp_signature(eps, signature_value, hash, timeout_secs);
  };
  return s;
}

}  // namespace vpc::cms

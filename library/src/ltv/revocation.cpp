/*
 * Finds and downloads the OCSP responses and CRLs for a signature's certificates, and judges
 * whether the result covers the signer. signature_chains comes first: it takes the timestamp token
 * out of the signature and builds that token's chain. gather_revocation_data then runs both chains
 * through one Gatherer, which reads the addresses from the certificates, keeps the bodies that
 * parse, and finishes with the responders it met. covers_signer and earliest_expiry_ms parse the
 * gathered bytes afresh, so they work on stored material as well. The public functions exchange
 * certificates as DER bytes and let no OpenSSL object out.
 */
#include "ltv/revocation.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "base/network_clock.h"
#include "cms/der.h"
#include "platform/http_client.h"

namespace vpc::ltv {
namespace {

// Deleters that let unique_ptr own OpenSSL objects, so the early returns below release them. They
// belong on objects the caller owns, such as d2i and get1 results; what a get0 call returns stays
// with its parent and must not be wrapped.
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct CrlFree { void operator()(X509_CRL* p) const { X509_CRL_free(p); } };
struct OcspRespFree { void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); } };
struct OcspBasicFree { void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); } };
struct AiaFree { void operator()(AUTHORITY_INFO_ACCESS* p) const { AUTHORITY_INFO_ACCESS_free(p); } };
struct CdpFree { void operator()(CRL_DIST_POINTS* p) const { CRL_DIST_POINTS_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
// Frees the certificates along with the stack, which fits a stack whose elements carry their own
// references, as CMS_get1_certs returns.
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

X509Ptr parse_cert(ByteView der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. Bytes that do not
  // parse give a null result, which callers must test.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

// With a null output pointer the i2d functions allocate the buffer themselves, hence the copy and
// the OPENSSL_free. A failed encoding gives empty bytes, which no real DER value has.
template <class T, class F>
Bytes i2d_bytes(const T* obj, F encode) {
  unsigned char* out = nullptr;
  const int n = encode(obj, &out);
  if (n <= 0) return {};
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

Bytes name_der(const X509_NAME* name) { return i2d_bytes(name, i2d_X509_NAME); }

bool self_issued(X509* cert) {
  // Compares the encoded names, not the signature. The empty check keeps two failed encodings from
  // passing as equal names.
  const Bytes subject = name_der(X509_get_subject_name(cert));
  return !subject.empty() && subject == name_der(X509_get_issuer_name(cert));
}

Bytes sha1(ByteView data) {
  Bytes out(20);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr) != 1 || n != 20) return {};
  return out;
}

// Takes the first OCSP address in the certificate's Authority Information Access; entries for
// other methods, such as CA issuers, and locations that are not URIs are passed over.
std::optional<std::string> ocsp_url(X509* cert) {
  std::unique_ptr<AUTHORITY_INFO_ACCESS, AiaFree> aia(
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  if (!aia) return std::nullopt;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (OBJ_obj2nid(ad->method) != NID_ad_OCSP || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  return std::nullopt;
}

std::vector<std::string> crl_urls(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<CRL_DIST_POINTS, CdpFree> cdp(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!cdp) return out;
  for (int i = 0; i < sk_DIST_POINT_num(cdp.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(cdp.get(), i);
    // Type 0 is the full-name form. The other form is a name relative to the CRL issuer: it holds
    // no URI, and reading it through `fullname` would use the wrong union member.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                    static_cast<size_t>(ASN1_STRING_length(uri)));
      // Distribution points may also name other schemes, such as ldap; these are dropped here.
      if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) out.push_back(std::move(s));
    }
  }
  return out;
}

// One exchange; the body only when it arrived complete enough to use.
std::optional<Bytes> fetch(const std::string& url, const Bytes* post_body, uint32_t timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  platform::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(timeout_secs);
  req.max_body = kRevocationBodyLimit;
  // A body makes this an OCSP POST with its media types; CRL downloads pass null.
  if (post_body) {
    req.post = true;
    req.body = *post_body;
    req.headers = {{"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}};
  }
  platform::HttpResponse res = platform::http_exchange(req);
  // Counted before the result is looked at, so a failed exchange adds its time as well.
  add_network_time(start);
  if (!res.ok() || res.body.empty()) return std::nullopt;
  return std::move(res.body);
}

std::optional<int64_t> asn1_time_ms(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm takes null to mean the current time, so without this test a missing nextUpdate
  // would read as expiring now.
  if (!t) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is UTC, so it needs timegm; mktime would shift it by the local zone.
  const time_t secs = timegm(&tm);
  return static_cast<int64_t>(secs) * 1000;
}

std::unique_ptr<OCSP_RESPONSE, OcspRespFree> parse_ocsp(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<OCSP_RESPONSE, OcspRespFree> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  // The parser stops at the end of the first DER value. Requiring it to reach the last byte turns
  // away a response with anything appended.
  if (resp && p != der.data() + der.size()) resp.reset();
  return resp;
}

std::unique_ptr<X509_CRL, CrlFree> parse_crl(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509_CRL, CrlFree> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (crl && p != der.data() + der.size()) crl.reset();
  return crl;
}

}  // namespace

std::optional<Bytes> build_ocsp_request(ByteView cert_der, ByteView issuer_der) {
  X509Ptr cert = parse_cert(cert_der);
  X509Ptr issuer = parse_cert(issuer_der);
  if (!cert || !issuer) return std::nullopt;
  // The CertID names the issuer by two hashes: one of its subject name as DER, one of its public
  // key bits without the BIT STRING's tag, length and unused-bits byte, which is what
  // ASN1_STRING_get0_data yields. The serial is that of the certificate asked about and goes in as
  // a whole INTEGER element.
  const Bytes name_hash = sha1(name_der(X509_get_subject_name(issuer.get())));
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer.get());
  if (!key || name_hash.empty()) return std::nullopt;
  const Bytes key_hash =
      sha1(ByteView(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key))));
  const Bytes serial = i2d_bytes(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  if (key_hash.empty() || serial.empty()) return std::nullopt;

  using cms::der_concat;
  using cms::der_wrap;
  const Bytes sha1_alg = der_wrap(0x30, der_concat({cms::der_oid_known("1.3.14.3.2.26"), cms::der_null()}));
  const Bytes cert_id = der_wrap(
      0x30, der_concat({sha1_alg, cms::der_octet_string(name_hash), cms::der_octet_string(key_hash), serial}));
  // From the inside out these are Request, requestList, TBSRequest and OCSPRequest. Each holds a
  // single element here, so each is one more SEQUENCE (0x30) around the last. Optional fields such
  // as the requestor name and a nonce are left out.
  const Bytes request = der_wrap(0x30, cert_id);
  const Bytes request_list = der_wrap(0x30, request);
  const Bytes tbs_request = der_wrap(0x30, request_list);
  return der_wrap(0x30, tbs_request);
}

bool usable_ocsp_response(ByteView der) {
  auto resp = parse_ocsp(der);
  // A responder that declines, for instance with tryLater, still sends a well-formed OCSPResponse,
  // but one without a basic response to store.
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
  std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
  return basic != nullptr;
}

bool usable_crl(ByteView der) { return parse_crl(der) != nullptr; }

// The material is as fresh as its earliest part: with CRLs due at 9000 and 5000 and a response due
// at 7000 the result is 5000. One part without a date leaves the whole undated, and the cache then
// does not store it.
std::optional<int64_t> earliest_expiry_ms(const DssMaterial& material) {
  std::optional<int64_t> earliest;
  auto consider = [&](int64_t t) {
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const Bytes& der : material.crls) {
    auto crl = parse_crl(der);
    if (!crl) return std::nullopt;
    auto next = asn1_time_ms(X509_CRL_get0_nextUpdate(crl.get()));
    if (!next) return std::nullopt;
    consider(*next);
  }
  for (const Bytes& der : material.ocsp_responses) {
    auto resp = parse_ocsp(der);
    if (!resp) return std::nullopt;
    std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) return std::nullopt;
    // Single responses without nextUpdate are tolerated as long as another in the same response
    // has one.
    bool any = false;
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
      ASN1_GENERALIZEDTIME* next_update = nullptr;
      OCSP_single_get0_status(OCSP_resp_get0(basic.get(), i), nullptr, nullptr, nullptr, &next_update);
      if (auto t = asn1_time_ms(next_update)) {
        consider(*t);
        any = true;
      }
    }
    if (!any) return std::nullopt;
  }
  return earliest;
}

namespace {

Bytes cert_der(X509* cert) { return i2d_bytes(cert, i2d_X509); }

CmsPtr parse_cms(ByteView der) {
  const unsigned char* p = der.data();
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// The timestamp token among the unsigned attributes of the first signer.
std::optional<Bytes> signature_timestamp_token(ByteView signature_cms) {
  CmsPtr cms = parse_cms(signature_cms);
  if (!cms) return std::nullopt;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(infos) < 1) return std::nullopt;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  // The -1 starts the search at the first attribute; a negative result means there is no token.
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return std::nullopt;
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
  // An ASN1_TYPE of SEQUENCE keeps the element's full encoding, tag and length included, so the
  // bytes copied below are the token itself and parse_cms can read them.
  if (!value || value->type != V_ASN1_SEQUENCE) return std::nullopt;
  const ASN1_STRING* seq = value->value.sequence;
  const uint8_t* data = ASN1_STRING_get0_data(seq);
  return Bytes(data, data + ASN1_STRING_length(seq));
}

// The first certificate of `pool` that issued `cert` and is not `cert` itself.
X509* issuer_in(const std::vector<X509Ptr>& pool, X509* cert) {
  // The result is borrowed from the pool and must not outlive it. X509_check_issued goes by names
  // and key identifiers, among other fields, so two CAs of the same name can be told apart when
  // the identifiers are present.
  for (const X509Ptr& candidate : pool) {
    if (X509_cmp(candidate.get(), cert) != 0 && X509_check_issued(candidate.get(), cert) == X509_V_OK) {
      return candidate.get();
    }
  }
  return nullptr;
}

// Builds the chain upwards from the token's signer. The pool holds the token's certificates before
// the signature's chain, so an issuer embedded in the token is preferred. If the token carries
// just its signer's certificate and the signature's chain holds that one's CA and root, the result
// is signer, CA, root. An unreadable token, or a signer missing from the pool, gives an empty
// chain.
std::vector<Bytes> timestamp_chain(ByteView token_der, std::span<const Bytes> signer_chain) {
  std::vector<Bytes> out;
  CmsPtr token = parse_cms(token_der);
  if (!token) return out;
  std::unique_ptr<STACK_OF(X509), X509StackFree> embedded(CMS_get1_certs(token.get()));
  std::vector<X509Ptr> pool;
  // For a token without certificates the stack may be null; sk_X509_num is then -1 and the loop
  // does not run.
  for (int i = 0; i < sk_X509_num(embedded.get()); ++i) {
    X509* c = sk_X509_value(embedded.get(), i);
    // The stack and the pool both free this certificate at the end, so the pool needs a reference
    // of its own.
    X509_up_ref(c);
    pool.emplace_back(c);
  }
  for (const Bytes& der : signer_chain) {
    if (X509Ptr c = parse_cert(der)) pool.push_back(std::move(c));
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(token.get());
  if (sk_CMS_SignerInfo_num(infos) < 1) return out;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  X509* current = nullptr;
  for (const X509Ptr& c : pool) {
    if (CMS_SignerInfo_cert_cmp(si, c.get()) == 0) {
      current = c.get();
      break;
    }
  }
  // Each step adds a certificate not yet in the chain, so the pool bounds it.
  while (current) {
    Bytes der = cert_der(current);
    // Two CAs that certified each other would lead back to one already listed; the repeat ends the
    // walk.
    if (der.empty() || std::find(out.begin(), out.end(), der) != out.end()) break;
    out.push_back(std::move(der));
    if (self_issued(current)) break;
    current = issuer_in(pool, current);
  }
  return out;
}

// The extension is a marker, so its presence alone decides.
bool has_ocsp_nocheck(X509* cert) { return X509_get_ext_by_NID(cert, NID_id_pkix_OCSP_noCheck, -1) >= 0; }

// A certificate to look up: OCSP needs its issuer, CRLs do not.
struct Lookup {
  Bytes cert;
  std::optional<Bytes> issuer;
};

// The delegated responder that signed `response` for a certificate of
// `issuer`, when a validator needs revocation data for it: not the CA
// itself, not self-issued, no id-pkix-ocsp-nocheck.
std::optional<Lookup> responder_to_look_up(ByteView response, X509* issuer) {
  auto resp = parse_ocsp(response);
  if (!resp) return std::nullopt;
  std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return std::nullopt;
  X509* responder = nullptr;
  // Only a responder certificate that the response carries can be delegated.
  if (OCSP_resp_get0_signer(basic.get(), &responder, nullptr) != 1 || !responder) return std::nullopt;
  if (X509_cmp(responder, issuer) == 0 || self_issued(responder) || has_ocsp_nocheck(responder)) return std::nullopt;
  // Copied out as DER because `responder` belongs to `basic` and is freed with it.
  Lookup out{cert_der(responder), std::nullopt};
  if (out.cert.empty()) return std::nullopt;
  // The CA that issued the certificate in question is tried first as the responder's issuer, then
  // the certificates the response carries. When neither fits, the look-up has no issuer and goes
  // by CRLs alone.
  if (X509_check_issued(issuer, responder) == X509_V_OK) {
    out.issuer = cert_der(issuer);
  } else {
    const STACK_OF(X509)* carried = OCSP_resp_get0_certs(basic.get());
    for (int i = 0; i < sk_X509_num(carried); ++i) {
      X509* c = sk_X509_value(carried, i);
      if (X509_cmp(c, responder) != 0 && X509_check_issued(c, responder) == X509_V_OK) {
        out.issuer = cert_der(c);
        break;
      }
    }
  }
  return out;
}

// Collects material over one run: chain() for each chain, then finish() once, which moves the
// result out. The calls share done_ and out_, so what both chains have in common is stored once.
class Gatherer {
 public:
  explicit Gatherer(uint32_t timeout_secs) : timeout_secs_(timeout_secs) {}

  // Every certificate but the self-issued ones, each issuer next in line.
  void chain(std::span<const Bytes> chain) {
    // The issuer is taken by position, so the order of the span matters. For leaf, CA, root the
    // leaf is looked up with the CA, the CA with the root, and the root is skipped. If the chain
    // stops before the root, its last certificate has no issuer and gets CRLs only.
    for (size_t i = 0; i < chain.size(); ++i) {
      X509Ptr cert = parse_cert(chain[i]);
      if (!cert || self_issued(cert.get())) continue;
      look_up(Lookup{chain[i], i + 1 < chain.size() ? std::optional<Bytes>(chain[i + 1]) : std::nullopt}, true);
    }
  }

  // The responders found on the way; their own responses lead no further.
  DssMaterial finish() {
    // Passing false keeps look_up from noting further responders, so the work ends after this
    // round.
    std::vector<Lookup> responders = std::move(responders_);
    for (const Lookup& r : responders) look_up(r, false);
    return std::move(out_);
  }

 private:
  void look_up(const Lookup& l, bool note_responder) {
    // A certificate both chains share is looked up once.
    if (std::find(done_.begin(), done_.end(), l.cert) != done_.end()) return;
    // Marked before any fetching, so a certificate that yields nothing is not tried again for the
    // other chain.
    done_.push_back(l.cert);
    X509Ptr cert = parse_cert(l.cert);
    if (!cert) return;
    if (l.issuer) {
      if (auto url = ocsp_url(cert.get())) {
        if (auto request = build_ocsp_request(l.cert, *l.issuer)) {
          auto body = fetch(*url, &*request, timeout_secs_);
          if (body && usable_ocsp_response(*body)) {
            // Must come before the push_back, which moves the body away.
            if (note_responder) note_responder_of(*body, *l.issuer);
            out_.ocsp_responses.push_back(std::move(*body));
          }
        }
      }
    }
    // CRLs are fetched even when OCSP has answered, and every listed address is tried.
    for (const std::string& url : crl_urls(cert.get())) {
      auto body = fetch(url, nullptr, timeout_secs_);
      if (!body || !usable_crl(*body)) continue;
      // Certificates of one CA often name the same CRL, hence the comparison by content.
      if (std::find(out_.crls.begin(), out_.crls.end(), *body) == out_.crls.end()) out_.crls.push_back(std::move(*body));
    }
  }

  void note_responder_of(ByteView response, ByteView issuer_der) {
    X509Ptr issuer = parse_cert(issuer_der);
    if (!issuer) return;
    auto r = responder_to_look_up(response, issuer.get());
    if (!r) return;
    auto same = [&](const Lookup& l) { return l.cert == r->cert; };
    // Several responses may be signed by one responder, which needs a single look-up.
    if (std::find_if(responders_.begin(), responders_.end(), same) == responders_.end()) {
      responders_.push_back(std::move(*r));
    }
  }

  uint32_t timeout_secs_;
  DssMaterial out_;
  std::vector<Bytes> done_;
  std::vector<Lookup> responders_;
};

// Whether the response holds a SingleResponse for `cert` of `issuer`, its
// CertID made with whatever digest the responder used.
bool ocsp_answers_for(ByteView der, X509* cert, X509* issuer) {
  auto resp = parse_ocsp(der);
  if (!resp) return false;
  std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return false;
  for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
    // OCSP_id_get0_info wants a non-const pointer, though it is used here just for reading; the id
    // still belongs to `basic`.
    auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic.get(), i)));
    ASN1_OBJECT* md_oid = nullptr;
    if (!id || OCSP_id_get0_info(nullptr, &md_oid, nullptr, nullptr, id) != 1) continue;
    const EVP_MD* md = EVP_get_digestbyobj(md_oid);
    if (!md) continue;
    // A CertID holds hashes, so it cannot be compared with a certificate directly. Building one
    // for `cert` with the responder's digest makes the two comparable, even where the request used
    // SHA-1 and the answer SHA-256.
    std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> mine(OCSP_cert_to_id(md, cert, issuer),
                                                                   OCSP_CERTID_free);
    if (mine && OCSP_id_cmp(mine.get(), id) == 0) return true;
  }
  return false;
}

// Whether the CRL is one of `cert`'s issuer, signed by `issuer` when the
// chain holds it.
bool crl_of_issuer(ByteView der, X509* cert, X509* issuer) {
  auto crl = parse_crl(der);
  if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) return false;
  if (!issuer) return true;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key && X509_CRL_verify(crl.get(), key) == 1;
}

}  // namespace

// An empty or unreadable signer chain counts as not covered. OCSP answers can be matched only with
// the issuer at hand, because the CertID hashes its name and key; without it the CRLs decide.
// Whether an answer says good or revoked plays no part.
bool covers_signer(const SignatureChains& chains, const DssMaterial& material) {
  if (chains.signer.empty()) return false;
  X509Ptr signer = parse_cert(chains.signer.front());
  if (!signer) return false;
  if (self_issued(signer.get())) return true;
  X509Ptr issuer = chains.signer.size() > 1 ? parse_cert(chains.signer[1]) : nullptr;
  if (issuer) {
    for (const Bytes& der : material.ocsp_responses) {
      if (ocsp_answers_for(der, signer.get(), issuer.get())) return true;
    }
  }
  for (const Bytes& der : material.crls) {
    if (crl_of_issuer(der, signer.get(), issuer.get())) return true;
  }
  return false;
}

std::string subject_line(ByteView cert_der) {
  X509Ptr cert = parse_cert(cert_der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert || !bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0)
    return "(unreadable certificate)";
  // The pointer leads into the BIO's own memory, which has no terminating zero, so the text is
  // copied by length before the BIO is freed.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string("(empty subject)");
}

// Without a timestamp token `timestamp` stays empty, and the later steps work with the signer's
// chain alone.
SignatureChains signature_chains(std::span<const Bytes> signer_chain, ByteView signature_cms) {
  SignatureChains out{{signer_chain.begin(), signer_chain.end()}, {}};
  if (auto token = signature_timestamp_token(signature_cms)) out.timestamp = timestamp_chain(*token, signer_chain);
  return out;
}

std::vector<Bytes> store_certificates(const SignatureChains& chains) {
  std::vector<Bytes> out = chains.signer;
  for (const Bytes& c : chains.timestamp) {
    // Searching `out` rather than the signer's chain also drops repeats within the timestamp's
    // chain.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

DssMaterial gather_revocation_data(const SignatureChains& chains, uint32_t timeout_secs) {
  Gatherer g(timeout_secs);
  // The signer's chain goes first, so a certificate in both chains is looked up with the issuer
  // given there.
  g.chain(chains.signer);
  g.chain(chains.timestamp);
  return g.finish();
}

}  // namespace vpc::ltv

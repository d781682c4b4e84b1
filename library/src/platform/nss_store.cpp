/*
 * Reads certificates and signs digests from an NSS database on disk. UserCertStore::open finds the
 * location, and either starts an NSS context or returns a store with a null context that behaves
 * as empty. Listings and chains are copied out as DER bytes, while keyFor hands out a StoreKey
 * that still refers to NSS. Store and keys share the context through a shared_ptr, so NSS shuts it
 * down when the last of them goes.
 */
#include "platform/nss_store.h"

#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secoid.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vpc::platform {
namespace {

// NSS init and shutdown of contexts are process-wide operations.
std::mutex& nssMutex() {
  static std::mutex m;
  return m;
}

// Tokens that need a PIN are not supported: answer no password.
char* noPassword(PK11SlotInfo*, PRBool, void*) { return nullptr; }

// Call it right after the failing NSS call: PR_GetError returns the thread's latest error, which
// later calls may replace.
std::string nssErrorText() {
  PRErrorCode code = PR_GetError();
  const char* text = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (text && *text) return std::string(text) + " (" + hex + ")";
  return hex;
}

// An empty NSS_DB_DIR counts as unset; any other value is passed on as it is, prefix included.
std::string storeLocation() {
  const char* env = std::getenv("NSS_DB_DIR");
  if (env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string("sql:") + (home ? home : "") + "/.pki/nssdb";
}

// The folder behind an NSS location ("sql:DIR", "dbm:DIR" or "DIR").
std::string storeFolder(const std::string& location) {
  for (const char* prefix : {"sql:", "dbm:", "extern:", "rdb:"}) {
    std::string p = prefix;
    // Matches a prefix at position 0 only: "sql:/a/b" gives "/a/b", and a plain path falls through
    // unchanged.
    if (location.rfind(p, 0) == 0) return location.substr(p.size());
  }
  return location;
}

// Lets open() tell an absent store from one that fails to open. A folder without cert9.db or
// cert8.db counts as absent.
bool storeExists(const std::string& location) {
  const std::string dir = storeFolder(location);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* f : {"/cert9.db", "/cert8.db"}) {
    if (stat((dir + f).c_str(), &st) == 0) return true;
  }
  return false;
}

// The last PR_TRUE makes NSS copy the DER, so the result doesn't point into `der`. It is null when
// the bytes don't decode; otherwise the caller must release it with CERT_DestroyCertificate.
CERTCertificate* decodeCert(const Der& der) {
  SECItem item{siBuffer, const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  return CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
}

}  // namespace

// Owns one NSS context and shuts it down on destruction. The pointer must not be null; open()
// checks it first.
class NssContext {
 public:
  explicit NssContext(NSSInitContext* ctx) : ctx_(ctx) {}
  ~NssContext() {
    // The mutex is not recursive: dropping the last reference to a context while holding nssMutex
    // on the same thread would deadlock.
    std::lock_guard lock(nssMutex());
    NSS_ShutdownContext(ctx_);
  }
  NssContext(const NssContext&) = delete;
  NssContext& operator=(const NssContext&) = delete;

 private:
  NSSInitContext* ctx_;
};

StoreKey::~StoreKey() {
  // This body runs before the members are destroyed, so the key is released while ctx_ still keeps
  // NSS open.
  if (key_) SECKEY_DestroyPrivateKey(static_cast<SECKEYPrivateKey*>(key_));
}

Result<std::vector<uint8_t>> StoreKey::signDigest(const std::string& digestOid,
                                                  const std::vector<uint8_t>& digest) const {
  // The tag tells NSS which hash made the digest, as it is encoded into an RSA signature along
  // with the digest. The input must already be hashed. An OID outside these three is refused
  // before the key is used.
  SECOidTag tag = SEC_OID_UNKNOWN;
  if (digestOid == "2.16.840.1.101.3.4.2.1") tag = SEC_OID_SHA256;
  if (digestOid == "2.16.840.1.101.3.4.2.2") tag = SEC_OID_SHA384;
  if (digestOid == "2.16.840.1.101.3.4.2.3") tag = SEC_OID_SHA512;
  if (tag == SEC_OID_UNKNOWN) return LibraryError::signature("unsupported digest for store key: " + digestOid);
  SECItem in{siBuffer, const_cast<unsigned char*>(digest.data()), static_cast<unsigned>(digest.size())};
  SECItem out{siBuffer, nullptr, 0};
  if (SGN_Digest(static_cast<SECKEYPrivateKey*>(key_), tag, &out, &in) != SECSuccess) {
    return LibraryError::signature("NCryptSignHash failed: " + nssErrorText());
  }
  std::vector<uint8_t> sig(out.data, out.data + out.len);
  // NSS allocated the signature bytes. PR_FALSE frees only those, since the SECItem itself is on
  // the stack.
  SECITEM_FreeItem(&out, PR_FALSE);
  return sig;
}

Result<std::shared_ptr<UserCertStore>> UserCertStore::open() {
  const std::string location = storeLocation();
  // No NSS call is made here. With a null context the listings are empty, chainFor returns the
  // leaf alone and keyFor reports an error.
  if (!storeExists(location)) return std::shared_ptr<UserCertStore>(new UserCertStore(nullptr));
  std::lock_guard lock(nssMutex());
  PK11_SetPasswordFunc(noPassword);
  // Opened read-only, so the user's database is not changed, and without looking for a root
  // certificate module.
  NSSInitContext* ctx = NSS_InitContext(location.c_str(), "", "", "", nullptr,
                                        NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
  if (!ctx) return LibraryError::certificate("open MY store failed: " + nssErrorText());
  return std::shared_ptr<UserCertStore>(new UserCertStore(std::make_shared<NssContext>(ctx)));
}

namespace {
std::vector<StoreCertificate> listCerts(PK11CertListType type) {
  std::vector<StoreCertificate> out;
  CERTCertList* list = PK11_ListCerts(type, nullptr);
  // A failed listing looks the same to the caller as a store without certificates.
  if (!list) return out;
  for (CERTCertListNode* n = CERT_LIST_HEAD(list); !CERT_LIST_END(n, list); n = CERT_LIST_NEXT(n)) {
    const SECItem& d = n->cert->derCert;
    // Copies the DER, because the list and its certificates are released below.
    out.push_back({Der(d.data, d.data + d.len)});
  }
  CERT_DestroyCertList(list);
  return out;
}
}  // namespace

std::vector<StoreCertificate> UserCertStore::certificatesWithKey() const {
  if (!ctx_) return {};
  return listCerts(PK11CertListUser);
}

std::vector<StoreCertificate> UserCertStore::allCertificates() const {
  if (!ctx_) return {};
  return listCerts(PK11CertListAll);
}

std::vector<Der> UserCertStore::chainFor(const Der& leaf) const {
  std::vector<Der> chain;
  if (ctx_) {
    if (CERTCertificate* cert = decodeCert(leaf)) {
      // PR_TRUE asks for the root to be included when the chain reaches one.
      if (CERTCertificateList* list = CERT_CertChainFromCert(cert, certUsageEmailSigner, PR_TRUE)) {
        for (int i = 0; i < list->len; ++i) {
          chain.emplace_back(list->certs[i].data, list->certs[i].data + list->certs[i].len);
        }
        CERT_DestroyCertificateList(list);
      }
      CERT_DestroyCertificate(cert);
    }
  }
  // Covers a missing store, a leaf that doesn't decode and a chain that can't be built, so the
  // result is never empty.
  if (chain.empty()) chain.push_back(leaf);
  return chain;
}

Result<std::unique_ptr<StoreKey>> UserCertStore::keyFor(const Der& leaf) const {
  if (!ctx_) return LibraryError::certificate("acquiring CNG private key failed (is it a CNG/KSP key?): no store");
  CERTCertificate* cert = decodeCert(leaf);
  if (!cert) {
    return LibraryError::certificate("acquiring CNG private key failed (is it a CNG/KSP key?): " + nssErrorText());
  }
  SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, nullptr);
  // The text is taken before the certificate is released, as that call could overwrite the
  // thread's error.
  std::string err = key ? "" : nssErrorText();
  CERT_DestroyCertificate(cert);
  if (!key) return LibraryError::certificate("acquiring CNG private key failed (is it a CNG/KSP key?): " + err);
  // The key gets its own reference to the context and stays usable after the UserCertStore is
  // gone.
  return std::make_unique<StoreKey>(ctx_, key);
}

}  // namespace vpc::platform

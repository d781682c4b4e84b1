/*
 * Runs TLS over accepted sockets with OpenSSL working on memory BIOs, so socket traffic stays
 * apart from the TLS state. createTlsCredentials finds or makes the RSA key, signs a new
 * certificate over it and puts both into an SSL_CTX, from which handshake builds the connection's
 * SSL. Incoming bytes go from the socket into the read BIO through receiveMore, and outgoing
 * records leave the write BIO through flushOutputLocked or writeNow. The handshake has to succeed
 * before read, writeAll or writeNow can move data, and close ends the channel for good.
 */
#include "host/server/tls_channel.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "host/platform/private_file.h"
#include "host/server/server_settings.h"

namespace tavora {
namespace {

// Large pieces each way: a document-sized message is thousands of records,
// and every piece costs a system call and a pass through the memory BIO.
constexpr int kReceivePiece = 262144;
// A TLS record carries at most 16384 bytes of plaintext, so a full piece becomes 262144 / 16384 =
// 16 records; the extra 16384 bytes in kFlushPiece leave 1024 bytes for the overhead of each.
constexpr size_t kWritePiece = 262144;
// What one written piece becomes: its records, each with its own head and
// tag, leave in one send.
constexpr size_t kFlushPiece = kWritePiece + 16384;
// Bounding the size also keeps the cast to int in readKeyFile within range.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string keyFileIn(const std::string& folder) { return folder + "/" + kTlsKeyContainer + ".pem"; }

// A file that is missing, unreadable or not a 2048-bit RSA key counts as
// missing.
PkeyPtr readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty() || pem.size() > kMaxKeyFileBytes) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later SSL_get_error
  // could take them for its own.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 2048) return nullptr;
  return key;
}

PkeyPtr generateKey() {
  return PkeyPtr(EVP_RSA_gen(2048));
}

bool storeKey(EVP_PKEY* key, const std::string& folder) {
  if (!platform::makePrivateFolders(folder)) return false;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and is not a copy, so bio has to live until the
  // string is built.
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0) return false;
  return platform::writePrivateFileAtomically(keyFileIn(folder), std::string(data, static_cast<size_t>(n)));
}

// The first folder that holds a readable key, or where a new key can be
// stored, gives the key.
PkeyPtr obtainKey(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    if (PkeyPtr key = readKeyFile(keyFileIn(folder))) return key;
    PkeyPtr fresh = generateKey();
    // Failing to generate a key does not depend on the folder, so the search ends here.
    if (!fresh) return nullptr;
    // A key that could not be stored is dropped and the next folder tried; a returned key is
    // therefore one that was read from disk or written to it.
    if (storeKey(fresh.get(), folder)) return fresh;
  }
  return nullptr;
}

X509Ptr makeCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Without its top bit the serial is below 2^127, so its DER integer fits in 16 bytes and needs
  // no leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Version 2 is how X.509 encodes v3. The && chain stops before BN_to_ASN1_INTEGER when bn is
  // null, and BN_free accepts null.
  bool ok = bn && X509_set_version(cert.get(), 2) == 1 && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!ok) return nullptr;
  // Validity starts now and lasts 365 days; as the certificate is made anew on each call, the
  // period restarts although the key stays.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

}  // namespace

bool createTlsCredentials(TlsCredentials& creds) {
  return createTlsCredentials(creds, tlsKeyFolders());
}

bool createTlsCredentials(TlsCredentials& creds, const std::vector<std::string>& keyFolders) {
  // Clearing first means that each early return leaves ok false and context null, which handshake
  // refuses.
  creds = TlsCredentials();
  PkeyPtr key = obtainKey(keyFolders);
  if (!key) return false;
  X509Ptr cert = makeCertificate(key.get());
  if (!cert) return false;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return false;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and an AEAD cipher: no RSA key
  // exchange, no CBC. Every current browser speaks these; TLS 1.3 keeps its
  // own (all AEAD) suites.
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
    ERR_clear_error();
    return false;
  }
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The PEM text is optional: if writing it fails, certificatePem stays empty and the credentials
  // still count as ok.
  if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n > 0) creds.certificatePem.assign(data, static_cast<size_t>(n));
  }
  creds.context = std::move(ctx);
  creds.ok = true;
  return true;
}

TlsChannel::TlsChannel(SOCKET s) : socket_(s) {}

TlsChannel::~TlsChannel() {
  close();
}

void TlsChannel::close() {
  std::lock_guard<std::mutex> hold(sslMutex_);
  if (ssl_) {
    // Frees both BIOs too, since SSL_set_bio handed them over. The null and INVALID_SOCKET marks
    // let a second close, such as the destructor's, find nothing to do.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ready_ = false;
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

// The caller must hold sslMutex_, which also keeps records on the wire in the order they were
// made. An empty BIO counts as success; false means that the socket send failed.
bool TlsChannel::flushOutputLocked() {
  BIO* out = SSL_get_wbio(ssl_);
  char buf[kFlushPiece];
  for (;;) {
    const int pending = static_cast<int>(BIO_ctrl_pending(out));
    if (pending <= 0) return true;
    const int n = BIO_read(out, buf, std::min<int>(pending, sizeof buf));
    if (n <= 0) return true;
    if (!sendTo(socket_, buf, static_cast<size_t>(n))) return false;
  }
}

bool TlsChannel::receiveMore() {
  char buf[kReceivePiece];
  const int n = receiveFrom(socket_, buf, sizeof buf);
  if (n < 1) return false;
  std::lock_guard<std::mutex> hold(sslMutex_);
  // close may have freed the SSL while the receive was waiting without the lock.
  if (!ssl_) return false;
  return BIO_write(SSL_get_rbio(ssl_), buf, n) == n;
}

bool TlsChannel::handshake(const TlsCredentials& creds) {
  {
    std::lock_guard<std::mutex> hold(sslMutex_);
    if (!creds.ok || !creds.context || socket_ == INVALID_SOCKET) return false;
    ssl_ = SSL_new(creds.context.get());
    if (!ssl_) return false;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      // SSL_set_bio has not taken the BIOs yet, so they are freed here; ssl_ itself is left for
      // close.
      BIO_free(in);
      BIO_free(out);
      return false;
    }
    // An empty read BIO then means "try again" rather than end of file, which gives the
    // SSL_ERROR_WANT_READ that the loops in handshake and read wait for.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    int err;
    {
      std::lock_guard<std::mutex> hold(sslMutex_);
      const int r = SSL_do_handshake(ssl_);
      // Whatever came out (an alert included) goes to the peer first.
      const bool sent = flushOutputLocked();
      if (r == 1) {
        // A finished handshake whose last bytes could not be sent does not make the channel ready.
        ready_ = sent;
        return ready_;
      }
      err = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (!sent) return false;
    }
    if (err != SSL_ERROR_WANT_READ || !receiveMore()) return false;
  }
}

// Gives the number of bytes read, 0 when the connection has ended or the socket fails, and -1 for
// a TLS error or a length that is not positive.
int TlsChannel::read(char* buffer, int length) {
  if (length <= 0) return -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(sslMutex_);
      if (!ssl_ || !ready_) return 0;
      const int n = SSL_read(ssl_, buffer, length);
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      // Session tickets and key updates may be waiting to go out.
      if (!flushOutputLocked()) return 0;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ) return -1;
    }
    if (!receiveMore()) return 0;
  }
}

// The lock is held for the whole message, so another writer cannot put its bytes in the middle.
// For example, 600000 bytes go out as pieces of 262144, 262144 and 75712.
bool TlsChannel::writeAll(const char* data, size_t length) {
  std::lock_guard<std::mutex> hold(sslMutex_);
  if (!ssl_ || !ready_) return false;
  while (length > 0) {
    const size_t piece = std::min(length, kWritePiece);
    size_t written = 0;
    if (SSL_write_ex(ssl_, data, piece, &written) != 1 || written == 0) {
      ERR_clear_error();
      return false;
    }
    if (!flushOutputLocked()) return false;
    data += written;
    length -= written;
  }
  return true;
}

bool TlsChannel::writeNow(const char* data, size_t length) {
  std::lock_guard<std::mutex> hold(sslMutex_);
  if (!ssl_ || !ready_) return false;
  size_t written = 0;
  if (SSL_write_ex(ssl_, data, length, &written) != 1 || written != length) {
    ERR_clear_error();
    return false;
  }
  // The record is small: it leaves in one send or not at all.
  BIO* out = SSL_get_wbio(ssl_);
  char buf[1024];
  const int pending = static_cast<int>(BIO_ctrl_pending(out));
  // The limit of 1024 counts the encrypted size and anything already waiting in the BIO, not just
  // the caller's text.
  if (pending <= 0 || pending > static_cast<int>(sizeof buf)) return false;
  const int n = BIO_read(out, buf, pending);
  return n == pending && net::sendWithoutWaiting(socket_, buf, static_cast<size_t>(n));
}

}  // namespace tavora

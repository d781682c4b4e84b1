/*
 * Encrypts content for the holder of an RSA certificate and returns it as a DER-encoded CMS
 * EnvelopedData. A fresh AES-256 key and IV encrypt the content, the recipient's public key wraps
 * the AES key, and the small DER helpers then assemble the structure from the inside out. A
 * failing step ends the call with a Cms error that starts with the step's name. OpenSSL objects
 * are held in smart pointers, so early returns release them.
 */
#include "biometric/cms_enveloped.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

namespace vpc {
namespace {

// Content bytes of the object identifiers only; der_oid9 puts the tag and length, 06 09, in front.
constexpr std::uint8_t kOidEnvelopedData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr std::uint8_t kOidRsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kOidAes256Cbc[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
constexpr std::uint8_t kOidData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// The content key and IV never outlive the call, whichever way it ends.
struct WipedBuffer {
  std::uint8_t data[32];
  WipedBuffer() { OPENSSL_cleanse(data, sizeof data); }
  ~WipedBuffer() { OPENSSL_cleanse(data, sizeof data); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

// ERR_get_error hands out the oldest entry first, so the loop empties the queue and keeps the
// newest one for the message.
std::string openssl_message() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

LibraryError fail(const char* step) { return LibraryError::cms(std::string(step) + openssl_message()); }

// With a null output pointer an i2d function allocates the buffer itself. The bytes are copied out
// and the buffer goes back through OPENSSL_free, which must match OpenSSL's allocator.
template <class F>
Result<Bytes> i2d_bytes(F&& encode, const char* step) {
  unsigned char* out = nullptr;
  const int n = encode(&out);
  if (n <= 0 || out == nullptr) return fail(step);
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

}  // namespace

Bytes der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out;
  // Room for the tag, the first length byte and up to eight more on a 64-bit platform.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    int k = 0;
    // Collects the length low byte first and writes it out in reverse: 300 is stored as 2C 01 and
    // comes out as 82 01 2C.
    for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 + k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der_sequence(std::span<const std::uint8_t> content) { return der_tlv(0x30, content); }
Bytes der_octet_string(std::span<const std::uint8_t> content) { return der_tlv(0x04, content); }
// The array reference makes the compiler refuse an identifier of any other length.
Bytes der_oid9(const std::uint8_t (&content)[9]) { return der_tlv(0x06, content); }
Bytes der_integer_zero() { return {0x02, 0x01, 0x00}; }

Result<Bytes> envelop_for_recipient(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t> certificate_der) {
  // Drops errors left on this thread by earlier calls, so that a message built below belongs to
  // this one.
  ERR_clear_error();
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const unsigned char* p = certificate_der.data();
  std::unique_ptr<X509, X509Free> cert(
      certificate_der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) {
    if (certificate_der.empty()) return LibraryError::cms("enc cert parse: no certificate bytes");
    return fail("enc cert parse: ");
  }

  auto spki = i2d_bytes([&](unsigned char** o) { return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), o); },
                        "spki der: ");
  if (!spki) return spki.takeError();
  const unsigned char* sp = spki->data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &sp, static_cast<long>(spki->size())));
  if (!key) return fail("rsa pubkey: ");
  // The structure below names rsaEncryption and uses RSA key transport, so other key types are
  // turned away here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return LibraryError::cms(std::string("rsa pubkey: the recipient key is ") +
                             (EVP_PKEY_get0_type_name(key.get()) ? EVP_PKEY_get0_type_name(key.get()) : "unknown") +
                             ", not RSA");
  }

  // The cipher interface counts in int; the pen data is far below that.
  if (content.size() > static_cast<std::size_t>(INT_MAX) - 32)
    return LibraryError::cms("envelope content of " + std::to_string(content.size()) + " bytes is too large");

  WipedBuffer cek;
  WipedBuffer iv;
  // The key takes all 32 bytes of its buffer, the IV only the first 16, one AES block. The key
  // comes from OpenSSL's private generator because it stays secret, while the IV is sent in clear.
  if (RAND_priv_bytes(cek.data, 32) != 1 || RAND_bytes(iv.data, 16) != 1) return fail("random source: ");

  // CBC padding adds 1 to 16 bytes, a full block when the content already fits: 32 and 33 bytes
  // both need 48.
  Bytes ciphertext(content.size() / 16 * 16 + 16);
  {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, cek.data, iv.data) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &n1, content.data(), static_cast<int>(content.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + n1, &n2) != 1)
      return fail("aes encrypt: ");
    // n1 counts the bytes from the update and n2 those of the final block written right after
    // them.
    ciphertext.resize(static_cast<std::size_t>(n1 + n2));
  }

  Bytes wrapped;
  {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::size_t outlen = 0;
    // The call with a null output only asks for the buffer size; the one after it encrypts and
    // sets outlen to the real length.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, cek.data, 32) != 1)
      return fail("rsa wrap: ");
    wrapped.resize(outlen);
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &outlen, cek.data, 32) != 1) return fail("rsa wrap: ");
    wrapped.resize(outlen);
  }

  auto issuer = i2d_bytes([&](unsigned char** o) { return i2d_X509_NAME(X509_get_issuer_name(cert.get()), o); },
                          "issuer der: ");
  if (!issuer) return issuer.takeError();
  auto serial = i2d_bytes(
      [&](unsigned char** o) { return i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert.get())), o); },
      "serial der: ");
  if (!serial) return serial.takeError();

  // Issuer name and serial number, both already complete DER elements, tell the recipient which
  // certificate the key was wrapped for.
  Bytes ias = *issuer;
  append(ias, *serial);

  Bytes rsa_alg = der_oid9(kOidRsaEncryption);
  // 05 00 is a DER NULL, the parameter that goes with rsaEncryption.
  append(rsa_alg, {0x05, 0x00});

  // Version 0 belongs to a recipient named by issuer and serial number. The order of the appends
  // is the field order of the structure and must not change.
  Bytes ktri = der_integer_zero();
  append(ktri, der_sequence(ias));
  append(ktri, der_sequence(rsa_alg));
  append(ktri, der_octet_string(wrapped));

  Bytes aes_alg = der_oid9(kOidAes256Cbc);
  // The decryptor needs the IV, which travels as the parameter of the AES algorithm identifier.
  append(aes_alg, der_octet_string(std::span<const std::uint8_t>(iv.data, 16)));

  Bytes eci = der_oid9(kOidData);
  append(eci, der_sequence(aes_alg));
  // 0x80 is an implicit [0] tag: it replaces the OCTET STRING tag, so the ciphertext follows the
  // length directly.
  append(eci, der_tlv(0x80, ciphertext));

  Bytes env = der_integer_zero();
  // 0x31 is a SET; it holds this one recipient.
  append(env, der_tlv(0x31, der_sequence(ktri)));
  append(env, der_sequence(eci));

  Bytes ci = der_oid9(kOidEnvelopedData);
  // 0xA0 is an explicit [0] tag, so the inner SEQUENCE keeps its own tag and is wrapped whole.
  append(ci, der_tlv(0xA0, der_sequence(env)));
  return der_sequence(ci);
}

}  // namespace vpc

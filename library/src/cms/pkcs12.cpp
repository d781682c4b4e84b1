/*
 * Opens PKCS#12 containers with two readers that share one walk. The walk goes from the PFX to its
 * AuthenticatedSafe, decrypts the parts that need it and gathers keys and certificates in file
 * order. The lenient reader starts there at once and falls back to chain shape to find the leaf.
 * The strict reader first wants a PFX that OpenSSL parses, version 3 and, where there is one, a
 * matching MAC; the password form that fits the MAC is then used for decryption. Failures that a
 * wrong key would explain are reported as a wrong password.
 */
#include "cms/pkcs12.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "cms/chain.h"
#include "cms/der.h"
#include "cms/openssl_ptr.h"
#include "platform/legacy_crypto.h"

namespace vpc::cms {
namespace {

using ber::Tlv;

const char* const kReexportAdvice =
    "Re-export the container with a modern cipher, e.g. `openssl pkcs12 -export -keypbe AES-256-CBC -certpbe "
    "AES-256-CBC`";

// Compares content octets alone and leaves the tag to the caller. Passing both ends of both ranges
// makes a shorter identifier that is merely a prefix count as different.
bool oid_is(const Tlv& t, const char* dotted) {
  Bytes want = oid_content(dotted);
  return std::equal(t.content.begin(), t.content.end(), want.begin(), want.end());
}
bool content_is(ByteView content, const char* dotted) {
  Bytes want = oid_content(dotted);
  return std::equal(content.begin(), content.end(), want.begin(), want.end());
}

constexpr const char* kData = "1.2.840.113549.1.7.1";
constexpr const char* kEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* kKeyBag = "1.2.840.113549.1.12.10.1.1";
constexpr const char* kShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr const char* kCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr const char* kSafeContentsBag = "1.2.840.113549.1.12.10.1.6";
constexpr const char* kLocalKeyId = "1.2.840.113549.1.9.21";
constexpr const char* kX509Certificate = "1.2.840.113549.1.9.22.1";
// The password schemes of PKCS#12 itself. The two RC4 ones are listed so that they can be refused
// by name.
constexpr const char* kRc4_128 = "1.2.840.113549.1.12.1.1";
constexpr const char* kRc4_40 = "1.2.840.113549.1.12.1.2";
constexpr const char* k3Des3Key = "1.2.840.113549.1.12.1.3";
constexpr const char* k3Des2Key = "1.2.840.113549.1.12.1.4";
constexpr const char* kRc2_128 = "1.2.840.113549.1.12.1.5";
constexpr const char* kRc2_40 = "1.2.840.113549.1.12.1.6";
constexpr const char* kPbes2 = "1.2.840.113549.1.5.13";
constexpr const char* kPbkdf2 = "1.2.840.113549.1.5.12";
constexpr const char* kScrypt = "1.3.6.1.4.1.11591.4.11";

// The password in the two forms the schemes use.
struct Password {
  std::string utf8;  // PBES2
  Bytes bmp;         // PKCS#12 derivation: UTF-16BE with a terminating 00 00
};

// A sequence becomes one UTF-16 unit, or a surrogate pair from U+10000 on. A byte that can't lead
// a sequence, or whose sequence runs past the end, becomes U+FFFD and uses up one byte.
Bytes to_bmp(const std::string& s) {
  Bytes out;
  size_t i = 0;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  };
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
    else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      // For U+1F511 the rest is 0xF511: its upper bits 0x3D give D83D and its lower ten bits 0x111
      // give DD11.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // The terminator is part of what the derivation hashes, so an empty password gives two zero
  // bytes here, not an empty string. The strict reader clears bmp for containers written with the
  // other form.
  unit(0);
  return out;
}

Password password_of(const std::string& p) { return {p, to_bmp(p)}; }

// The id selects what the bytes are for, as PKCS#12 defines it: 1 for a cipher key, 2 for an IV, 3
// for a MAC key. The same password and salt thus give unrelated bytes for each use.
std::optional<Bytes> pkcs12_kdf(const Bytes& bmp, ByteView salt, int id, int iter, size_t n, const EVP_MD* md) {
  Bytes out(n);
  // Empty bmp goes in as a null pointer of length 0, meaning no password bytes at all, not even
  // the terminator.
  if (PKCS12_key_gen_uni(const_cast<unsigned char*>(bmp.empty() ? nullptr : bmp.data()), static_cast<int>(bmp.size()),
                         const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()), id, iter,
                         static_cast<int>(n), out.data(), md) != 1)
    return std::nullopt;
  return out;
}

// CBC decryption with PKCS#7 padding through the private context.
ContainerResult<Bytes> cbc_decrypt(const char* cipher_name, ByteView key, ByteView iv, ByteView ciphertext,
                                   size_t block) {
  // RC2 belongs to the legacy provider of OpenSSL 3, not to its default one, which is why the
  // fetch names a context.
  OSSL_LIB_CTX* ctx = platform::legacy_crypto_context();
  EvpCipherPtr cipher(EVP_CIPHER_fetch(ctx, cipher_name, nullptr));
  if (!cipher) return ContainerError::unsupported(std::string("the cipher ") + cipher_name + " is not available");
  // Padded CBC output is at least one block and a whole number of blocks, so other lengths can't
  // decrypt.
  if (ciphertext.empty() || ciphertext.size() % block != 0) return ContainerError::wrong_password();
  // OpenSSL is given bare pointers and reads as many bytes as the cipher wants, so both lengths
  // have to match before the init call.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size() ||
      static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) != iv.size())
    return ContainerError::malformed("PBE key/IV length");
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex2(c.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1)
    return ContainerError::malformed("PBE key/IV length");
  // The spare block is there because OpenSSL asks for room for the input plus one block when
  // decrypting.
  Bytes out(ciphertext.size() + block);
  int len1 = 0, len2 = 0;
  // The final call checks the padding, and that is where a wrong key usually shows. It writes
  // behind the len1 bytes already produced.
  if (EVP_DecryptUpdate(c.get(), out.data(), &len1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len1, &len2) != 1)
    return ContainerError::wrong_password();
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

// Maps the HMAC identifiers of PBKDF2 to the bare digest, because OpenSSL's PBKDF2 function adds
// the HMAC itself. Null means the PRF is not supported.
const EVP_MD* prf_digest(ByteView oid) {
  if (content_is(oid, "1.2.840.113549.2.7")) return EVP_sha1();
  if (content_is(oid, "1.2.840.113549.2.8")) return EVP_sha224();
  if (content_is(oid, "1.2.840.113549.2.9")) return EVP_sha256();
  if (content_is(oid, "1.2.840.113549.2.10")) return EVP_sha384();
  if (content_is(oid, "1.2.840.113549.2.11")) return EVP_sha512();
  return nullptr;
}

// Reads a non-negative INTEGER of at most 8 content bytes.
std::optional<uint64_t> small_uint(const Tlv& t) {
  if (t.first != 0x02 || t.content.empty()) return std::nullopt;
  ByteView c = ber::minimal_integer(t.content);
  if (c[0] & 0x80) return std::nullopt;
  // Nine bytes are fine if the first is the zero that keeps a value with its top bit set positive:
  // 2^63 is written as 00 80 followed by seven zero bytes.
  if (c.size() > 9 || (c.size() == 9 && c[0] != 0)) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return v;
}

// What a PBES2 decryption needs, handed out only after the checks of decode_pbes2, so that
// decrypt_pbes2 can use the numbers as they are. The scrypt flag tells which set of cost fields is
// filled.
struct Pbes2Plan {
  bool scrypt = false;
  Bytes salt;
  uint64_t iterations = 0;  // PBKDF2
  const EVP_MD* prf = nullptr;
  uint64_t n = 0, r = 0, p = 0;  // scrypt
  std::optional<uint64_t> key_length;
  const char* cipher = nullptr;
  size_t cipher_key = 0;
  size_t block = 0;
  Bytes iv;
};

// Decodes PBES2 parameters (the AlgorithmIdentifier in DER); none when the
// scheme is not one of ours. Cost limits come back as errors.
std::variant<Pbes2Plan, std::monostate, ContainerError> decode_pbes2(ByteView alg_der) {
  auto alg = ber::read_tlv(alg_der, 0);
  if (!alg) return std::monostate{};
  auto a = ber::child_tlvs(*alg);
  if (!a || a->size() < 2) return std::monostate{};
  // The parameters are two AlgorithmIdentifiers, first the key derivation and then the cipher.
  auto params = ber::child_tlvs((*a)[1]);
  if (!params || params->size() != 2) return std::monostate{};
  auto kdf = ber::child_tlvs((*params)[0]);
  auto enc = ber::child_tlvs((*params)[1]);
  if (!kdf || !enc || kdf->size() < 2 || enc->size() < 2 || (*kdf)[0].first != 0x06 || (*enc)[0].first != 0x06)
    return std::monostate{};
  Pbes2Plan plan;
  const Tlv& enc_oid = (*enc)[0];
  if (oid_is(enc_oid, "2.16.840.1.101.3.4.1.2")) { plan.cipher = "AES-128-CBC"; plan.cipher_key = 16; plan.block = 16; }
  else if (oid_is(enc_oid, "2.16.840.1.101.3.4.1.22")) { plan.cipher = "AES-192-CBC"; plan.cipher_key = 24; plan.block = 16; }
  else if (oid_is(enc_oid, "2.16.840.1.101.3.4.1.42")) { plan.cipher = "AES-256-CBC"; plan.cipher_key = 32; plan.block = 16; }
  else if (oid_is(enc_oid, "1.2.840.113549.3.7")) { plan.cipher = "DES-EDE3-CBC"; plan.cipher_key = 24; plan.block = 8; }
  else return std::monostate{};
  // For CBC the cipher's parameter is the IV itself, and it has to be exactly one block long.
  if ((*enc)[1].first != 0x04 || (*enc)[1].content.size() != plan.block) return std::monostate{};
  plan.iv.assign((*enc)[1].content.begin(), (*enc)[1].content.end());

  auto kp = ber::child_tlvs((*kdf)[1]);
  if (!kp || kp->size() < 2 || (*kp)[0].first != 0x04) return std::monostate{};
  plan.salt.assign((*kp)[0].content.begin(), (*kp)[0].content.end());
  if (oid_is((*kdf)[0], kPbkdf2)) {
    auto iter = small_uint((*kp)[1]);
    if (!iter || *iter == 0) return std::monostate{};
    // The count comes from the container and sets the running time, so it is capped before a
    // derivation starts. The cap also keeps the later cast to int in range.
    if (*iter > kMaxPbeIterations)
      return ContainerError::unsupported("a PBKDF2 iteration count above 10,000,000 (" + std::to_string(*iter) + ")");
    plan.iterations = *iter;
    // HMAC-SHA-1 is what PBKDF2 prescribes when the PRF field is left out. The optional key length
    // and PRF are told apart by their tags, INTEGER and SEQUENCE.
    plan.prf = EVP_sha1();
    for (size_t i = 2; i < kp->size(); ++i) {
      const Tlv& t = (*kp)[i];
      if (t.first == 0x02) {
        auto kl = small_uint(t);
        if (!kl) return std::monostate{};
        plan.key_length = kl;
      } else if (t.first == 0x30) {
        auto prf = ber::child_tlvs(t);
        if (!prf || prf->empty() || (*prf)[0].first != 0x06) return std::monostate{};
        plan.prf = prf_digest((*prf)[0].content);
        if (!plan.prf) return std::monostate{};
      } else {
        return std::monostate{};
      }
    }
  } else if (oid_is((*kdf)[0], kScrypt)) {
    if (kp->size() < 4) return std::monostate{};
    auto n = small_uint((*kp)[1]), r = small_uint((*kp)[2]), p = small_uint((*kp)[3]);
    if (!n || !r || !p || *n < 2 || *r == 0 || *p == 0) return std::monostate{};
    // This is the size of scrypt's large table: N = 16384 and r = 8 give 128 * 16384 * 8 bytes, or
    // 16 MiB.
    unsigned __int128 mem = static_cast<unsigned __int128>(128) * *n * *r;
    if (mem > kMaxScryptMemory || *p > kMaxScryptParallelism)
      return ContainerError::unsupported("scrypt parameters above the limits (128*N*r at most 1 GiB, p at most 16)");
    plan.scrypt = true;
    plan.n = *n;
    plan.r = *r;
    plan.p = *p;
    if (kp->size() > 4) {
      auto kl = small_uint((*kp)[4]);
      if (!kl) return std::monostate{};
      plan.key_length = kl;
    }
  } else {
    return std::monostate{};
  }
  // The derived key takes the cipher's length, so a key length stated in the container has to
  // agree: 32 for AES-256, for example.
  if (plan.key_length && *plan.key_length != plan.cipher_key) return std::monostate{};
  return plan;
}

ContainerResult<Bytes> decrypt_pbes2(const Tlv& a, ByteView ciphertext, const Password& pw) {
  // decode_pbes2 compares exact tag bytes, such as 0x04 for the salt, so it gets the DER form of
  // whatever encoding the container used.
  auto der = ber::reencode_tlv(a);
  if (!der) return ContainerError::malformed("PBES2 parameters");
  auto decoded = decode_pbes2(*der);
  if (auto* e = std::get_if<ContainerError>(&decoded)) return *e;
  if (std::holds_alternative<std::monostate>(decoded)) {
    // Name the scheme from the identifier as it stands.
    auto kids = ber::child_tlvs(a);
    if (!kids || kids->size() < 2) return ContainerError::malformed("PBES2 parameters");
    auto params = ber::child_tlvs((*kids)[1]);
    if (!params || params->size() < 2) return ContainerError::malformed("PBES2 parameters");
    auto enc = ber::child_tlvs((*params)[1]);
    if (!enc || enc->empty()) return ContainerError::malformed("PBES2 parameters");
    std::string oid = ber::oid_to_text((*enc)[0].content);
    if (oid == "1.3.14.3.2.7") return ContainerError::unsupported(std::string("PBES2 with single DES (des-cbc). ") + kReexportAdvice);
    if (oid == "1.2.840.113549.3.2") return ContainerError::unsupported(std::string("PBES2 with RC2. ") + kReexportAdvice);
    return ContainerError::unsupported(
        "the PBES2 encryption algorithm in this container (see the container's AlgorithmIdentifier). Re-export it "
        "with AES-256-CBC");
  }
  const Pbes2Plan& plan = std::get<Pbes2Plan>(decoded);
  // Tested ahead of the derivation, which is the slow step and would be wasted on such data.
  if (ciphertext.empty() || ciphertext.size() % plan.block != 0) return ContainerError::wrong_password();
  Bytes key(plan.cipher_key);
  if (plan.scrypt) {
    // OpenSSL refuses to run when it would need more than maxmem. Its count is N + 2 + p blocks of
    // 128 * r bytes: for N = 16384, r = 8 and p = 1 that is 1024 * 16387 = 16780288.
    uint64_t maxmem = 128 * plan.r * (plan.n + 2 + plan.p);
    if (EVP_PBE_scrypt(pw.utf8.data(), pw.utf8.size(), plan.salt.data(), plan.salt.size(), plan.n, plan.r, plan.p,
                       maxmem, key.data(), key.size()) != 1)
      return ContainerError::wrong_password();
  } else {
    if (PKCS5_PBKDF2_HMAC(pw.utf8.data(), static_cast<int>(pw.utf8.size()), plan.salt.data(),
                          static_cast<int>(plan.salt.size()), static_cast<int>(plan.iterations), plan.prf,
                          static_cast<int>(key.size()), key.data()) != 1)
      return ContainerError::wrong_password();
  }
  auto plain = cbc_decrypt(plan.cipher, key, plan.iv, ciphertext, plan.block);
  if (failed(plain)) return ContainerError::wrong_password();
  return plain;
}

// Picks the scheme from the algorithm identifier. PBES2 has parameters of its own and goes to
// decrypt_pbes2. The PKCS#12 schemes share a salt and an iteration count, and both their key and
// their IV come from the password through the SHA-1 based derivation.
ContainerResult<Bytes> decrypt_alg(const Tlv& a, ByteView ciphertext, const Password& pw) {
  auto kids = ber::child_tlvs(a);
  if (!kids) return ContainerError::malformed("AlgorithmIdentifier");
  if (kids->empty()) return ContainerError::malformed("algorithm OID");
  const Tlv& oid = (*kids)[0];
  if (oid_is(oid, kPbes2)) return decrypt_pbes2(a, ciphertext, pw);
  if (oid_is(oid, kRc4_128) || oid_is(oid, kRc4_40))
    return ContainerError::unsupported("the RC4 PBE variants (pbeWithSHAAnd40BitRC4 / 128BitRC4)");
  if (kids->size() < 2) return ContainerError::malformed("PBE parameters");
  auto params = ber::child_tlvs((*kids)[1]);
  if (!params || params->empty()) return ContainerError::malformed("PBE parameters");
  auto salt = ber::octet_string_content((*params)[0]);
  if (!salt) return ContainerError::malformed("PBE salt");
  if (params->size() < 2) return ContainerError::malformed("PBE iteration count");
  const Tlv& it = (*params)[1];
  ByteView ic = ber::minimal_integer(it.content);
  // The empty test has to come first, since ic[0] needs a byte to read. Four bytes with a clear
  // top bit stay below 2^31, so the count fits the int passed on later.
  if (it.content.empty() || (ic[0] & 0x80) || ic.size() > 4) return ContainerError::malformed("PBE iteration count");
  uint64_t iterations = 0;
  for (uint8_t b : ic) iterations = (iterations << 8) | b;
  if (iterations > kMaxPbeIterations) return ContainerError::malformed("PBE iteration count");

  const char* cipher = nullptr;
  // The length is that of the derived key: 24 bytes for three DES keys, 16 for two, and 5 for
  // 40-bit RC2.
  size_t key_len = 0;
  if (oid_is(oid, k3Des3Key)) { cipher = "DES-EDE3-CBC"; key_len = 24; }
  else if (oid_is(oid, k3Des2Key)) { cipher = "DES-EDE-CBC"; key_len = 16; }
  else if (oid_is(oid, kRc2_128)) { cipher = "RC2-CBC"; key_len = 16; }
  else if (oid_is(oid, kRc2_40)) { cipher = "RC2-40-CBC"; key_len = 5; }
  else return ContainerError::unsupported("unrecognized algorithm identifier");
  // A length that can't be CBC output fails before any derivation runs.
  if (ciphertext.empty() || ciphertext.size() % 8 != 0) return ContainerError::wrong_password();
  // Key and IV come from the same password, salt and count; the purposes 1 and 2 are what sets
  // them apart.
  auto key = pkcs12_kdf(pw.bmp, *salt, 1, static_cast<int>(iterations), key_len, EVP_sha1());
  if (!key) return ContainerError::malformed("PBE key derivation");
  auto iv = pkcs12_kdf(pw.bmp, *salt, 2, static_cast<int>(iterations), 8, EVP_sha1());
  if (!iv) return ContainerError::malformed("PBE IV derivation");
  // DES and RC2 both work on 8-byte blocks, hence the IV length above and the block size here.
  return cbc_decrypt(cipher, *key, *iv, ciphertext, 8);
}

// A decrypted key that is not even one whole SEQUENCE came from a wrong
// password whose padding happened to check out (about one time in 256).
ContainerResult<Bytes> decrypted_key(ContainerResult<Bytes> plain) {
  // An error passes through unchanged, so callers can wrap the decryption call directly and check
  // the result once.
  if (auto* key = std::get_if<Bytes>(&plain)) {
    auto whole = ber::read_tlv(*key, 0);
    if (!whole || whole->first != 0x30 || whole->end != key->size()) return ContainerError::wrong_password();
  }
  return plain;
}

// Appends what a SafeContents holds to out and returns none on success. Items pushed before an
// error stay in the list, so the list counts only after a clean return. Declared early because
// read_contents calls it.
std::optional<ContainerError> walk(const Tlv& s, const Password& pw, std::vector<BagItem>& out, int depth);

std::optional<ContainerError> read_contents(ByteView bytes, const Password& pw, std::vector<BagItem>& out, int depth) {
  // Decrypted contents were not seen by the outer nesting check.
  if (!ber::check_nesting(bytes)) return ContainerError::malformed("nesting is absurdly deep");
  auto s = ber::read_tlv(bytes, 0);
  if (!s) return ContainerError::malformed("SafeContents");
  return walk(*s, pw, out, depth);
}

// Attributes are a SET of type and value-set pairs, and the first value under the local key id
// type is taken. Ill-formed attributes give none and not an error: the id merely helps to pair a
// key with its certificate, and both readers can do without it.
std::optional<Bytes> local_key_id_of(const Tlv& attributes) {
  auto attrs = ber::child_tlvs(attributes);
  if (!attrs) return std::nullopt;
  for (const auto& attr : *attrs) {
    auto parts = ber::child_tlvs(attr);
    if (!parts || parts->empty()) return std::nullopt;
    if (!oid_is((*parts)[0], kLocalKeyId)) continue;
    if (parts->size() < 2) return std::nullopt;
    auto values = ber::child_tlvs((*parts)[1]);
    if (!values || values->empty()) return std::nullopt;
    return ber::octet_string_content((*values)[0]);
  }
  return std::nullopt;
}

std::optional<ContainerError> walk(const Tlv& s, const Password& pw, std::vector<BagItem>& out, int depth) {
  // Bounds the recursion through nested SafeContents bags, which adds one to the depth at each
  // level.
  if (depth > ber::kMaxNesting) return ContainerError::malformed("nesting is absurdly deep");
  if (s.first != 0x30) return ContainerError::malformed("SafeContents");
  auto bags = ber::child_tlvs(s);
  if (!bags) return ContainerError::malformed("SafeContents");
  for (const auto& bag : *bags) {
    if (bag.first != 0x30) return ContainerError::malformed("SafeBag");
    auto kids = ber::child_tlvs(bag);
    if (!kids) return ContainerError::malformed("SafeBag");
    if (kids->empty()) return ContainerError::malformed("bagId");
    if (kids->size() < 2) return ContainerError::malformed("bagValue");
    // The value sits inside an explicit [0] wrapper, so the first child is the bag's real content.
    auto v = first_child((*kids)[1]);
    if (!v) return ContainerError::malformed("bagValue [0]");
    std::optional<Bytes> id;
    // The third element, the bag attributes, is optional.
    if (kids->size() > 2) id = local_key_id_of((*kids)[2]);
    const Tlv& bag_id = (*kids)[0];
    if (oid_is(bag_id, kKeyBag)) {
      // An unencrypted key lies in the tree as parsed elements and has to be written out as bytes
      // again. A shrouded key comes out of the decryption as bytes already.
      auto key = ber::reencode_tlv(*v);
      if (!key) return ContainerError::malformed("PrivateKeyInfo");
      out.push_back({BagItem::Kind::PrivateKey, std::move(*key), id});
    } else if (oid_is(bag_id, kShroudedKeyBag)) {
      auto parts = ber::child_tlvs(*v);
      if (!parts) return ContainerError::malformed("EncryptedPrivateKeyInfo");
      if (parts->empty()) return ContainerError::malformed("key algorithm");
      std::optional<Bytes> enc;
      if (parts->size() > 1) enc = ber::octet_string_content((*parts)[1]);
      if (!enc) return ContainerError::malformed("encrypted key");
      auto plain = decrypted_key(decrypt_alg((*parts)[0], *enc, pw));
      // One key that can't be decrypted fails the whole container; it is not skipped in favour of
      // another.
      if (auto* e = std::get_if<ContainerError>(&plain)) return *e;
      out.push_back({BagItem::Kind::PrivateKey, std::move(std::get<Bytes>(plain)), id});
    } else if (oid_is(bag_id, kCertBag)) {
      auto parts = ber::child_tlvs(*v);
      if (!parts) return ContainerError::malformed("CertBag");
      if (parts->empty()) return ContainerError::malformed("certId");
      // Certificate bags of another type are skipped, not refused, so the X.509 certificates
      // beside them remain usable.
      if (!oid_is((*parts)[0], kX509Certificate)) continue;
      if (parts->size() < 2) return ContainerError::malformed("certValue");
      auto cv = first_child((*parts)[1]);
      if (!cv) return ContainerError::malformed("certValue [0]");
      auto cert = ber::octet_string_content(*cv);
      if (!cert) return ContainerError::malformed("certificate");
      out.push_back({BagItem::Kind::Certificate, std::move(*cert), id});
    } else if (oid_is(bag_id, kSafeContentsBag)) {
      // Nested contents feed the same list. Bags of other types, such as CRL bags, match no branch
      // and are passed over.
      if (auto e = walk(*v, pw, out, depth + 1)) return e;
    }
  }
  return std::nullopt;
}

// The AuthenticatedSafe bytes of a PFX, or none when it is not one.
std::optional<Bytes> authenticated_safe(ByteView bytes, std::vector<Tlv>* pfx_parts = nullptr) {
  // A PFX is a SEQUENCE of version, ContentInfo and optional MacData. The ContentInfo has to be of
  // the plain data type, and the octets inside it are both the AuthenticatedSafe and the exact
  // bytes the MAC is computed over.
  auto pfx = ber::read_tlv(bytes, 0);
  if (!pfx || pfx->first != 0x30) return std::nullopt;
  auto parts = ber::child_tlvs(*pfx);
  if (!parts || parts->size() < 2) return std::nullopt;
  auto ci = ber::child_tlvs((*parts)[1]);
  if (!ci || ci->size() < 2 || (*ci)[0].tag_number() != 6 || !oid_is((*ci)[0], kData)) return std::nullopt;
  auto inner = first_child((*ci)[1]);
  if (!inner) return std::nullopt;
  // Lets the strict reader get at the version and the MacData without parsing the outer structure
  // again. At least two parts are present by now.
  if (pfx_parts) *pfx_parts = *parts;
  return ber::octet_string_content(*inner);
}

// The AuthenticatedSafe is a sequence of ContentInfos, each wrapping a SafeContents either in
// plain or encrypted form. Containers often keep certificates in one and the key in another, so
// the items of all parts go into one list before keys and certificates are matched.
std::optional<ContainerError> collect(ByteView bytes, const Password& pw, std::vector<BagItem>& items) {
  auto safe = authenticated_safe(bytes);
  if (!safe) return ContainerError::not_recognized();
  auto as = ber::read_tlv(*safe, 0);
  if (!as || as->first != 0x30) return ContainerError::not_recognized();
  auto infos = ber::child_tlvs(*as);
  if (!infos) return ContainerError::malformed("AuthenticatedSafe");
  for (const auto& ci : *infos) {
    if (ci.first != 0x30) return ContainerError::malformed("ContentInfo");
    auto kids = ber::child_tlvs(ci);
    if (!kids || kids->empty()) return ContainerError::malformed("ContentInfo");
    // Without content there is nothing to collect, so such an entry is passed over, as are content
    // types other than the two below.
    if (kids->size() < 2) continue;
    const Tlv& type = (*kids)[0];
    if (oid_is(type, kData)) {
      auto content = first_child((*kids)[1]);
      if (!content) return ContainerError::malformed("content [0]");
      auto sc = ber::octet_string_content(*content);
      if (!sc) return ContainerError::malformed("SafeContents");
      if (auto e = read_contents(*sc, pw, items, 0)) return e;
    } else if (oid_is(type, kEncryptedData)) {
      auto ed = first_child((*kids)[1]);
      if (!ed) return ContainerError::malformed("EncryptedData");
      auto edk = ber::child_tlvs(*ed);
      if (!edk) return ContainerError::malformed("EncryptedData");
      // EncryptedData is a version followed by EncryptedContentInfo, which in turn holds the
      // content type, the algorithm and the ciphertext; hence index 1 here and indexes 1 and 2
      // below.
      if (edk->size() < 2) return ContainerError::malformed("EncryptedContentInfo");
      auto eci = ber::child_tlvs((*edk)[1]);
      if (!eci) return ContainerError::malformed("EncryptedContentInfo");
      if (eci->size() < 2) return ContainerError::malformed("encryption algorithm");
      // The ciphertext field is optional, and leaving it out is not an error.
      if (eci->size() == 2) continue;
      // The ciphertext has an implicit [0] tag in place of the OCTET STRING tag, so it is read
      // with string_content and not with octet_string_content.
      auto ciphertext = ber::string_content((*eci)[2]);
      if (!ciphertext) return ContainerError::malformed("encryptedContent");
      auto plain = decrypt_alg((*eci)[1], *ciphertext, pw);
      if (auto* e = std::get_if<ContainerError>(&plain)) return *e;
      // A wrong password passes the padding check once in about 256 tries;
      // the garbage it yields then reads as no structure at all.
      if (auto e = read_contents(std::get<Bytes>(plain), pw, items, 0))
        return e->kind == ContainerError::Kind::Malformed ? ContainerError::wrong_password() : *e;
    }
  }
  return std::nullopt;
}

void split(std::vector<BagItem>& items, std::vector<BagItem>& keys, std::vector<BagItem>& certs) {
  // Keeps file order within each kind, so keys.front() is the first key of the container. The
  // items are moved from and must not be used again.
  for (auto& i : items) (i.kind == BagItem::Kind::PrivateKey ? keys : certs).push_back(std::move(i));
}

std::optional<size_t> by_local_key_id(const BagItem& key, const std::vector<BagItem>& certs) {
  // A key without an id matches nothing, not even a certificate that has no id either.
  if (!key.local_key_id) return std::nullopt;
  for (size_t i = 0; i < certs.size(); ++i)
    if (certs[i].local_key_id && *certs[i].local_key_id == *key.local_key_id) return i;
  return std::nullopt;
}

// Moves the bytes out but keeps their positions, so a leaf index found in certs also holds for the
// result. The ids stay behind in certs.
std::vector<Bytes> ders_of(std::vector<BagItem>& certs) {
  std::vector<Bytes> out;
  for (auto& c : certs) out.push_back(std::move(c.der));
  return out;
}

// Two missing names don't count as equal, so a certificate whose name can't be read ends a chain
// and does not extend it.
bool same_name(std::optional<ByteView> a, std::optional<ByteView> b) {
  return a && b && std::equal(a->begin(), a->end(), b->begin(), b->end());
}

}  // namespace

std::optional<Tlv> first_child(const Tlv& t) {
  if (t.content.empty()) return std::nullopt;
  return ber::read_tlv(t.content, 0);
}

// The standalone counterpart of a shrouded key bag, as found in an ENCRYPTED PRIVATE KEY block of
// a PEM. It goes through the same decryption and the same check of the result.
ContainerResult<Bytes> decrypt_encrypted_private_key_info(ByteView bytes, const std::string& password) {
  auto t = ber::read_tlv(bytes, 0);
  if (!t || t->first != 0x30) return ContainerError::malformed("EncryptedPrivateKeyInfo");
  auto kids = ber::child_tlvs(*t);
  if (!kids) return ContainerError::malformed("EncryptedPrivateKeyInfo");
  if (kids->empty()) return ContainerError::malformed("key algorithm");
  std::optional<Bytes> enc;
  if (kids->size() > 1) enc = ber::octet_string_content((*kids)[1]);
  if (!enc) return ContainerError::malformed("encrypted key");
  return decrypted_key(decrypt_alg((*kids)[0], *enc, password_of(password)));
}

// Judges the password by decryption alone; version and MacData are the strict reader's concern.
// The signer's certificate is the one with the key's local id, else the leaf found from the chain,
// else the first certificate.
ContainerResult<KeyContainer> read_pkcs12(ByteView bytes, const std::string& password) {
  if (!ber::check_nesting(bytes)) return ContainerError::malformed("nesting is absurdly deep");
  std::vector<BagItem> items;
  if (auto e = collect(bytes, password_of(password), items)) return *e;
  std::vector<BagItem> keys, certs;
  split(items, keys, certs);
  if (keys.empty()) return ContainerError::malformed("no private key in the container");
  if (certs.empty()) return ContainerError::malformed("no certificate in the container");
  auto leaf = by_local_key_id(keys.front(), certs);
  std::vector<Bytes> ders = ders_of(certs);
  // The index from by_local_key_id is still good for ders because the order did not change.
  if (!leaf) leaf = find_chain_leaf(ders);
  KeyContainer kc;
  kc.private_key = std::move(keys.front().der);
  kc.certificates = order_chain(std::move(ders), leaf.value_or(0));
  return kc;
}

// Checks from the outside in: nesting, OpenSSL's parse, version, MAC, decryption and last the
// pairing of key and certificate. Failed carries a reason, OpenedWithout means that the contents
// were read but a key or its certificate is missing, and container is filled only for Read.
StrictPkcs12Result read_pkcs12_strict(ByteView bytes, const std::string& password) {
  StrictPkcs12Result r;
  // The integrity flag marks failures that a wrong password would explain; open_key_container
  // picks its wrong-password message by it.
  auto fail = [&](std::string message, bool integrity = false) {
    r.outcome = StrictPkcs12Result::Outcome::Failed;
    r.message = std::move(message);
    r.integrity_or_padding = integrity;
    return r;
  };
  if (!ber::check_nesting(bytes)) return fail("nesting too deep");
  {
    // The platform's DER reader decides what counts as a well-formed PFX.
    const unsigned char* p = bytes.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p12) {
      // This takes the oldest entry in the queue, so leftovers of an earlier OpenSSL call would
      // supply the wrong reason. The queue is then emptied for the next caller.
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      const char* reason = e ? ERR_reason_error_string(e) : nullptr;
      return fail(reason ? reason : "Invalid data");
    }
    // The parsed object served only as a test of form; the contents are read from the original
    // bytes below.
    PKCS12_free(p12);
  }
  std::vector<Tlv> parts;
  auto safe = authenticated_safe(bytes, &parts);
  if (!safe) return fail("Unsupported ContentType");
  auto version = small_uint(parts[0]);
  if (!version || *version != 3) return fail("Invalid PFX version");

  Password pw = password_of(password);
  // MacData is optional. Without it, nothing but the decryption itself tells whether the password
  // is right.
  if (parts.size() > 2) {
    auto mac = ber::child_tlvs(parts[2]);
    // MacData holds a DigestInfo, which pairs the algorithm with the expected MAC, then the salt
    // and an optional iteration count.
    if (!mac || mac->size() < 2) return fail("Invalid data");
    auto digest_info = ber::child_tlvs((*mac)[0]);
    if (!digest_info || digest_info->size() != 2) return fail("Invalid data");
    auto alg = ber::child_tlvs((*digest_info)[0]);
    if (!alg || alg->empty() || (*alg)[0].first != 0x06) return fail("Invalid data");
    const EVP_MD* md = nullptr;
    if (oid_is((*alg)[0], "1.3.14.3.2.26")) md = EVP_sha1();
    else if (oid_is((*alg)[0], "2.16.840.1.101.3.4.2.4")) md = EVP_sha224();
    else if (oid_is((*alg)[0], "2.16.840.1.101.3.4.2.1")) md = EVP_sha256();
    else if (oid_is((*alg)[0], "2.16.840.1.101.3.4.2.2")) md = EVP_sha384();
    else if (oid_is((*alg)[0], "2.16.840.1.101.3.4.2.3")) md = EVP_sha512();
    if (!md) return fail("Unsupported MAC algorithm");
    auto expected = ber::octet_string_content((*digest_info)[1]);
    auto salt = ber::octet_string_content((*mac)[1]);
    if (!expected || !salt) return fail("Invalid data");
    // PKCS#12 sets the count to 1 when the field is absent.
    uint64_t iterations = 1;
    if (mac->size() > 2) {
      auto it = small_uint((*mac)[2]);
      if (!it || *it == 0 || *it > kMaxPbeIterations) return fail("Invalid parameters");
      iterations = *it;
    }
    const size_t md_len = static_cast<size_t>(EVP_MD_get_size(md));
    // Derives a MAC key as long as the digest and computes the HMAC over the AuthenticatedSafe
    // octets. The password form is a parameter because an empty password may need a second try.
    auto matches = [&](const Bytes& bmp) {
      auto key = pkcs12_kdf(bmp, *salt, 3, static_cast<int>(iterations), md_len, md);
      if (!key) return false;
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int out_len = 0;
      if (!HMAC(md, key->data(), static_cast<int>(key->size()), safe->data(), safe->size(), out, &out_len))
        return false;
      // The lengths are compared first, as CRYPTO_memcmp reads out_len bytes from both sides. Its
      // running time doesn't depend on where the bytes differ.
      return out_len == expected->size() && CRYPTO_memcmp(out, expected->data(), out_len) == 0;
    };
    if (!matches(pw.bmp)) {
      // An empty password is written either as 00 00 or as nothing at all.
      if (!password.empty() || !matches(Bytes{})) return fail("mac verify failure", true);
      // The cipher keys come from the same password form as the MAC key, so decryption has to go
      // on with the form that matched.
      pw.bmp.clear();
    }
  }

  std::vector<BagItem> items;
  // The shared walk reports in the lenient reader's terms; here its errors become this reader's
  // short messages. Only a wrong password sets the integrity flag.
  if (auto e = collect(bytes, pw, items)) {
    switch (e->kind) {
      case ContainerError::Kind::WrongPassword: return fail("bad decrypt", true);
      case ContainerError::Kind::Unsupported: return fail("Unsupported encryption scheme");
      case ContainerError::Kind::NotRecognized: return fail("Unsupported ContentType");
      case ContainerError::Kind::Malformed: return fail("Invalid data");
    }
  }
  std::vector<BagItem> keys, certs;
  split(items, keys, certs);
  if (keys.empty() || certs.empty()) {
    r.outcome = StrictPkcs12Result::Outcome::OpenedWithout;
    // A container with neither is reported as lacking the key.
    r.message = keys.empty() ? "no private key in PKCS#12" : "no certificate in PKCS#12";
    return r;
  }
  // The key's own certificate: by local key id, else by its public key.
  auto leaf = by_local_key_id(keys.front(), certs);
  if (!leaf) {
    const unsigned char* p = keys.front().der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(keys.front().der.size()));
    // If the key can't be decoded, key is null and the loop below doesn't run, which leaves the
    // leaf unset.
    EvpPkeyPtr key(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    for (size_t i = 0; key && i < certs.size() && !leaf; ++i) {
      const unsigned char* c = certs[i].der.data();
      X509Ptr x(d2i_X509(nullptr, &c, static_cast<long>(certs[i].der.size())));
      // Compares the certificate's public key with the private one; the first match ends the loop.
      if (x && X509_check_private_key(x.get(), key.get()) == 1) leaf = i;
    }
    ERR_clear_error();
  }
  // Unlike the lenient reader, this one doesn't fall back to a guess: without a certificate tied
  // to the key the container counts as having none.
  if (!leaf) {
    r.outcome = StrictPkcs12Result::Outcome::OpenedWithout;
    r.message = "no certificate in PKCS#12";
    return r;
  }
  std::vector<Bytes> ordered = order_chain(ders_of(certs), *leaf);
  // Only the leaf's issuers, as far as the container holds them.
  size_t keep = 1;
  // Follows the issuer names from the leaf and stops at a self-issued certificate or at the first
  // one that isn't the issuer of its predecessor. With leaf, intermediate, root and a stray
  // certificate, keep goes from 1 to 3 and the resize below drops the stray.
  while (keep < ordered.size()) {
    const Bytes& prev = ordered[keep - 1];
    if (same_name(certificate_subject_name(prev), certificate_issuer_name(prev))) break;
    if (!same_name(certificate_subject_name(ordered[keep]), certificate_issuer_name(prev))) break;
    ++keep;
  }
  ordered.resize(keep);
  r.outcome = StrictPkcs12Result::Outcome::Read;
  // Moved only now, because the search for the leaf still had to read the key's bytes.
  r.container.private_key = std::move(keys.front().der);
  r.container.certificates = std::move(ordered);
  return r;
}

}  // namespace vpc::cms

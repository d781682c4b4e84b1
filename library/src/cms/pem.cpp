/*
 * Reads a key and certificates from PEM text and brings the key to PKCS#8, whatever block form it
 * came in. Blocks are cut out and base64-decoded first; then the first key is kept, the
 * certificates are collected and the chain is ordered from the leaf. A separate decoder turns
 * PKCS#8 bytes into one of the key kinds a signer accepts. The text and base64 helpers also serve
 * the code that opens containers.
 */
#include "cms/pem.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cms/chain.h"
#include "cms/pkcs12.h"

namespace vpc::cms {
namespace {

}  // namespace

std::string pem_label_text(std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD.
  std::string s;
  size_t i = 0;
  while (i < raw.size()) {
    uint8_t c = static_cast<uint8_t>(raw[i]);
    // The top bits of the lead byte give the sequence length; 0 marks a byte that can't start one,
    // such as a stray 0x80.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= raw.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<uint8_t>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      s.append(raw.substr(i, n));
      i += n;
    } else {
      // One bad byte costs one replacement character, and the scan resumes at the very next byte
      // so that valid text behind it survives.
      s.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

namespace {

std::optional<Bytes> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return std::nullopt;
  // A null pointer makes OpenSSL allocate the buffer, which is ours to free once its bytes are
  // copied.
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return std::nullopt;
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

// Reads the traditional key layouts, PKCS#1 for RSA and SEC1 for EC, which carry no PKCS#8
// wrapper. The type argument limits the decoder to one algorithm.
EvpPkeyPtr decode_type_specific(ByteView der, const char* type) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = der.data();
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &len);
  OSSL_DECODER_CTX_free(ctx);
  // A failed decode is an ordinary outcome here, so its entries must not stay in OpenSSL's error
  // queue for a later caller to find.
  ERR_clear_error();
  if (ok != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

// Gives an empty name when the key has no readable group, and neither curve test below accepts
// that.
std::string curve_of(EVP_PKEY* key) {
  char curve[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) != 1) return {};
  return std::string(curve, len);
}

// One curve goes by several names: OpenSSL's own, the NIST name and the SEC name.
bool is_p256(const std::string& c) { return c == "prime256v1" || c == "P-256" || c == "secp256r1"; }
bool is_p384(const std::string& c) { return c == "secp384r1" || c == "P-384"; }

}  // namespace

std::optional<size_t> find_from(std::string_view text, std::string_view pattern, size_t start) {
  // A start at or behind the end simply finds nothing, so callers can pass the position after a
  // match without a bounds check.
  if (pattern.empty() || start >= text.size()) return std::nullopt;
  size_t p = text.find(pattern, start);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

bool contains_text(std::string_view text, std::string_view pattern) { return find_from(text, pattern, 0).has_value(); }

std::optional<Bytes> base64_decode_strict(std::string_view t) {
  // Only whole groups of four are accepted. Empty text passes and gives empty bytes, which is not
  // the same as none.
  if (t.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      if (c == '=') {
        // Fill may stand only in the third and fourth place of the last group.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // Refuses a letter behind the fill, as in "AB=C".
        if (pad) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, and each "=" takes one byte off the output. "TQ==" gives 19,
    // 16, 0, 0 and so the single byte 19 * 4 + 1 = 0x4D.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n & 0xFF));
  }
  return out;
}

std::vector<PemBlock> parse_pem_blocks(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  // Every round moves past an "-----END " marker, so the loop ends.
  for (;;) {
    auto begin = find_from(text, "-----BEGIN ", pos);
    if (!begin) break;
    // 11 is the length of the BEGIN marker; the 5 and 9 below are those of the closing dashes and
    // the END marker.
    size_t label_start = *begin + 11;
    auto label_end = find_from(text, "-----", label_start);
    if (!label_end) break;
    size_t body_start = *label_end + 5;
    auto end = find_from(text, "-----END ", body_start);
    // A block without an END marker stops the scan, but the blocks found before it are kept.
    if (!end) break;
    std::string_view body = text.substr(body_start, *end - body_start);
    pos = *end + 9;
    PemBlock block;
    block.label = pem_label_text(text.substr(label_start, *label_end - label_start));
    std::string_view header;
    for (std::string_view sep : {std::string_view("\n\n"), std::string_view("\r\n\r\n")}) {
      size_t s = body.find(sep);
      // Headers end at the first blank line. The part before it counts as headers only if it holds
      // a colon, which base64 can't, so a blank line inside a plain body cuts nothing off.
      if (s != std::string_view::npos && body.substr(0, s).find(':') != std::string_view::npos) {
        header = body.substr(0, s);
        body = body.substr(s + sep.size());
        break;
      }
    }
    block.encrypted = (contains_text(header, "Proc-Type") && contains_text(header, "ENCRYPTED")) ||
                      contains_text(header, "DEK-Info");
    std::string b64;
    for (char c : body)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') b64.push_back(c);
    auto der = base64_decode_strict(b64);
    // A block that isn't base64 is dropped and the rest still count. If none is left,
    // read_pem_bundle reports the input as not recognized.
    if (!der) continue;
    block.der = std::move(*der);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

ContainerResult<KeyContainer> read_pem_bundle(ByteView bytes, const std::string& password) {
  auto blocks = parse_pem_blocks(bytes);
  if (blocks.empty()) return ContainerError::not_recognized();
  std::vector<Bytes> certs;
  std::optional<Bytes> key;
  for (auto& b : blocks) {
    // Tested ahead of the other branches, so a key encrypted this way stops the read even when a
    // usable key came before it.
    if (b.encrypted && contains_text(b.label, "PRIVATE KEY"))
      return ContainerError::unsupported(
          "OpenSSL legacy encrypted PEM (`Proc-Type: 4,ENCRYPTED`), whose key derivation is not PKCS#5. Re-export "
          "the key as PKCS#8, e.g. `openssl pkcs8 -topk8 -in key.pem -out key.p8.pem`");
    if (b.label == "CERTIFICATE" || b.label == "X509 CERTIFICATE") {
      certs.push_back(std::move(b.der));
    } else if (key) {
      // The first key wins. Certificates are handled above this branch, so those that follow the
      // key are still collected.
      continue;
    } else if (b.label == "PRIVATE KEY") {
      key = std::move(b.der);
    } else if (b.label == "ENCRYPTED PRIVATE KEY") {
      auto plain = decrypt_encrypted_private_key_info(b.der, password);
      // A key that can't be decrypted ends the read; no later key is tried in its place.
      if (auto* e = std::get_if<ContainerError>(&plain)) return *e;
      key = std::move(std::get<Bytes>(plain));
    } else if (b.label == "RSA PRIVATE KEY") {
      auto rsa = decode_type_specific(b.der, "RSA");
      if (!rsa || !EVP_PKEY_is_a(rsa.get(), "RSA"))
        return ContainerError::malformed("RSA PRIVATE KEY (PKCS#1) could not be parsed");
      auto p8 = pkcs8_of(rsa.get());
      if (!p8) return ContainerError::malformed("RSA key could not be re-encoded as PKCS#8");
      key = std::move(*p8);
    } else if (b.label == "EC PRIVATE KEY") {
      auto ec = decode_type_specific(b.der, "EC");
      std::string curve = ec ? curve_of(ec.get()) : "";
      // An undecodable key has an empty curve name and leaves here as well, so ec is non-null from
      // this point on.
      if (!is_p256(curve) && !is_p384(curve))
        return ContainerError::unsupported("EC PRIVATE KEY on a curve other than P-256/P-384");
      auto p8 = pkcs8_of(ec.get());
      if (!p8)
        return ContainerError::malformed(is_p256(curve) ? "P-256 key could not be re-encoded as PKCS#8"
                                                        : "P-384 key could not be re-encoded as PKCS#8");
      key = std::move(*p8);
    }
  }
  if (!key)
    return ContainerError::malformed(
        "the PEM has no private key block (only certificates?). A signature needs the key too: concatenate both, "
        "e.g. `cat key.pem cert.pem > bundle.pem`");
  if (certs.empty()) return ContainerError::malformed("the PEM has a private key but no CERTIFICATE block");
  // Without a recognizable leaf the first certificate is taken as the signer's. The index refers
  // to the order in certs, so it has to be found before order_chain gets the list.
  size_t leaf = find_chain_leaf(certs).value_or(0);
  KeyContainer kc;
  kc.private_key = std::move(*key);
  kc.certificates = order_chain(std::move(certs), leaf);
  return kc;
}

std::optional<PrivateKey> decode_private_key(ByteView pkcs8) {
  const unsigned char* p = pkcs8.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  if (!p8) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Trailing bytes after the structure mean it was not one PKCS#8 key.
  bool whole = p == pkcs8.data() + pkcs8.size();
  EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
  // The key is an object of its own by now, so the PKCS#8 structure is freed whether or not the
  // conversion worked.
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  if (!key || !whole) return std::nullopt;
  PrivateKey out;
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    // RSA keys pass at whatever size, while EC keys pass on two curves only.
    out.kind = KeyKind::Rsa;
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    std::string curve = curve_of(key.get());
    if (is_p256(curve)) out.kind = KeyKind::EcP256;
    else if (is_p384(curve)) out.kind = KeyKind::EcP384;
    else return std::nullopt;
  } else {
    return std::nullopt;
  }
  out.pkey = std::move(key);
  return out;
}

}  // namespace vpc::cms

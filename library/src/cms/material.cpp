/*
 * Turns container bytes and a password into a private key, the signer's certificate and its chain.
 * Opening tries PKCS#12, then PEM, then base64 around a PKCS#12, and the first reader that
 * succeeds wins. The errors of the first PKCS#12 attempt are kept until the end, where they decide
 * which message the user sees. The key and the leaf are parsed only once a container has been
 * opened.
 */
#include "cms/material.h"

#include <cctype>

#include "cms/certificate.h"
#include "cms/pem.h"
#include "cms/pkcs12.h"

namespace vpc::cms {
namespace {

std::string too_large(size_t n) {
  return "PKCS#12 is too large: " + std::to_string(n) + " bytes, limit " + std::to_string(kMaxContainerBytes) +
         ". A signing container holds one private key and its certificate chain, which is a few kB; check the file "
         "is a `.pfx`/`.p12` keystore and not a truststore or an unrelated document";
}

// When container is empty both error members are filled, since both readers ran and failed. A set
// container makes them irrelevant.
struct Attempt {
  std::optional<KeyContainer> container;
  std::optional<StrictPkcs12Result> strict;  // last strict reader outcome that failed
  std::optional<ContainerError> own;
};

// Strict reader, own reader, repaired container through the strict reader.
Attempt try_pkcs12(ByteView d, const std::string& password) {
  Attempt a;
  auto strict = read_pkcs12_strict(d, password);
  if (strict.outcome == StrictPkcs12Result::Outcome::Read) {
    a.container = std::move(strict.container);
    return a;
  }
  a.strict = std::move(strict);
  auto own = read_pkcs12(d, password);
  if (auto* kc = std::get_if<KeyContainer>(&own)) {
    a.container = std::move(*kc);
    return a;
  }
  a.own = std::get<ContainerError>(own);
  // The repaired bytes count only if they open. Their error is dropped, so messages describe the
  // container as it was given.
  if (auto repaired = ber::normalize_pfx(d)) {
    auto again = read_pkcs12_strict(*repaired, password);
    if (again.outcome == StrictPkcs12Result::Outcome::Read) a.container = std::move(again.container);
  }
  return a;
}

bool ascii_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<std::string> pem_label_in_head(ByteView d) {
  // Looking no further than 4096 bytes bounds the search; a BEGIN line deeper in the data is not
  // reported.
  std::string_view head(reinterpret_cast<const char*>(d.data()), std::min<size_t>(d.size(), 4096));
  auto begin = find_from(head, "-----BEGIN ", 0);
  if (!begin) return std::nullopt;
  auto end = find_from(head, "-----", *begin + 11);
  if (!end) return std::nullopt;
  return pem_label_text(head.substr(*begin + 11, *end - *begin - 11));
}

}  // namespace

Result<KeyContainer> open_key_container(ByteView d, const std::string& password) {
  if (!d.empty()) {
    // A binary PFX starts with the SEQUENCE tag 0x30. Other input may be base64, where 102400
    // bytes take 136536 characters, so the text limit leaves 1020 for line breaks. The decoded
    // size is held to the binary limit again below.
    const size_t limit = d[0] == 0x30 ? kMaxContainerBytes : kMaxContainerTextBytes;
    if (d.size() > limit) return LibraryError::certificate(too_large(d.size()));
  }
  Attempt first = try_pkcs12(d, password);
  if (first.container) return std::move(*first.container);

  auto pem = read_pem_bundle(d, password);
  if (auto* kc = std::get_if<KeyContainer>(&pem)) return std::move(*kc);
  const auto& pem_error = std::get<ContainerError>(pem);
  // NotRecognized means no decodable PEM block was found, so the search goes on. Another kind
  // shows that the input was PEM, and its text then helps more than a PKCS#12 message would.
  if (pem_error.kind != ContainerError::Kind::NotRecognized)
    return LibraryError::certificate("the certificate material is PEM but could not be used: " + pem_error.display());

  if (!d.empty() && d[0] != 0x30) {
    std::string text;
    bool alphabet = true;
    for (uint8_t c : d) {
      if (ascii_space(c)) continue;
      // One character outside the alphabet ends the attempt; the dashes of a PEM marker do so too.
      if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) {
        alphabet = false;
        break;
      }
      text.push_back(static_cast<char>(c));
    }
    if (alphabet && !text.empty()) {
      if (auto decoded = base64_decode_strict(text)) {
        if (decoded->size() > kMaxContainerBytes) return LibraryError::certificate(too_large(decoded->size()));
        Attempt inner = try_pkcs12(*decoded, password);
        // A failed inner attempt leaves no trace: the messages below speak of the outer bytes.
        if (inner.container) return std::move(*inner.container);
      }
    }
  }

  // From here on just the message is chosen, the most specific first. A Malformed or NotRecognized
  // result of this reader falls through to what the strict reader found.
  if (first.own && (first.own->kind == ContainerError::Kind::WrongPassword ||
                    first.own->kind == ContainerError::Kind::Unsupported))
    return LibraryError::certificate("PKCS#12 could not be opened: " + first.own->display());
  if (first.strict && first.strict->outcome == StrictPkcs12Result::Outcome::OpenedWithout)
    return LibraryError::certificate(first.strict->message);
  if (auto label = pem_label_in_head(d))
    return LibraryError::certificate("the certificate material is PEM (" + *label +
                                     "), not PKCS#12. Convert it first, e.g. `openssl pkcs12 -export -in cert.pem "
                                     "-inkey key.pem -out cert.pfx`");
  if (first.strict && first.strict->integrity_or_padding)
    return LibraryError::certificate(
        "PKCS#12 could not be opened: wrong password, or the file is corrupt (its integrity check does not match)");
  return LibraryError::certificate("PKCS#12 load failed: " + (first.strict ? first.strict->message : std::string("Invalid data")));
}

Result<PrivateKey> parse_private_key(ByteView k) {
  // The bytes are tried as they stand before anything is rewritten. decode_private_key refuses
  // trailing bytes, which is why cut-down forms get a try as well.
  if (auto key = decode_private_key(k)) return std::move(*key);
  std::optional<Bytes> der;
  auto re = ber::ber_to_der(k);
  if (auto* b = std::get_if<Bytes>(&re)) {
    der = std::move(*b);
    if (auto key = decode_private_key(*der)) return std::move(*key);
    if (auto t = ber::truncate_private_key_info(*der))
      if (auto key = decode_private_key(*t)) return std::move(*key);
  }
  // Also reached when the re-encoding failed, so the raw bytes get their own cut-down try.
  if (auto t = ber::truncate_private_key_info(k))
    if (auto key = decode_private_key(*t)) return std::move(*key);
  return LibraryError::certificate("private key parse failed: expected RSA or ECDSA (P-256/P-384) PKCS#8");
}

Result<SigningMaterial> load_key_container(ByteView bytes, const std::string& password) {
  VPC_TRY(container, open_key_container(bytes, password));
  VPC_TRY(key, parse_private_key(container.private_key));
  // front() needs a non-empty list; the readers refuse material without a certificate.
  VPC_TRY(leaf, parse_certificate(container.certificates.front()));
  SigningMaterial m;
  m.leaf = std::move(leaf);
  m.key = std::move(key);
  // The whole list moves over, so the leaf's DER stays in the chain as its first element.
  m.chain = std::move(container.certificates);
  return m;
}

}  // namespace vpc::cms

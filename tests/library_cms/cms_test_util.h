/*
 * Converts between strings, hex text and byte vectors for the tests, and turns generated
 * identities into the signing material that KeySigner takes.
 */
#pragma once
// Helpers shared by the CMS tests.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/signer.h"
#include "support/pki_builder.h"
#include "support/test_env.h"

namespace cmstest {

inline vpc::Bytes bytesOf(const std::string& s) { return vpc::Bytes(s.begin(), s.end()); }
inline std::string textOf(const vpc::Bytes& b) { return std::string(b.begin(), b.end()); }

inline vpc::Bytes hex(const std::string& h) {
  vpc::Bytes out;
  std::string digits;
  for (char c : h)
    if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  // Digits are taken in pairs, so 04 02 AA gives three bytes and an odd last digit is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(vpc::ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

inline vpc::cms::KeyKind kindOf(EVP_PKEY* k) {
  if (EVP_PKEY_is_a(k, "RSA")) return vpc::cms::KeyKind::Rsa;
  // Keys that are not RSA are taken as elliptic curve keys and told apart by size: 256 bits is
  // P-256, more is P-384.
  return EVP_PKEY_get_bits(k) > 256 ? vpc::cms::KeyKind::EcP384 : vpc::cms::KeyKind::EcP256;
}

// Material as a container would yield it: the leaf's key and the chain.
inline vpc::cms::SigningMaterial materialOf(const std::vector<testsupport::Identity>& chainLeafFirst) {
  vpc::cms::SigningMaterial m;
  // The list must not be empty, as front needs a first element.
  const auto& leaf = chainLeafFirst.front();
  m.leaf.reset(X509_dup(leaf.cert.get()));
  // reset takes over one reference while the identity keeps its own, so the count is raised first;
  // otherwise the key would be freed twice.
  EVP_PKEY_up_ref(leaf.key.get());
  m.key.pkey.reset(leaf.key.get());
  m.key.kind = kindOf(leaf.key.get());
  for (const auto& id : chainLeafFirst) m.chain.push_back(id.certDer());
  return m;
}

}  // namespace cmstest

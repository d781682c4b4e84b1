#pragma once
// Helpers shared by the PDF layer's tests.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "pdf/bytes.h"
#include "pdf/writer/incremental_save.h"
#include "pdf/writer/signature_field.h"

namespace pdftest {

inline vpc::pdf::ByteSource source(const std::string& s) {
  return vpc::pdf::ByteSource::own(vpc::pdf::Bytes(s.begin(), s.end()));
}
inline std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Stands in for a CMS: any DER-looking bytes do for the file structure.
inline vpc::pdf::Bytes dummyCms(size_t n = 300) {
  vpc::pdf::Bytes b(n, 0xAB);
  b[0] = 0x30;
  return b;
}

inline std::string sha256(const std::vector<std::span<const uint8_t>>& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string sha256(const std::string& s) {
  return sha256({std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())});
}

}  // namespace pdftest

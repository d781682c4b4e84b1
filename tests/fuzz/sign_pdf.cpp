// vpc_sign on any PDF bytes: an invisible B-B signature with a key made
// once at start, so every input runs the reader, the repair, the field
// writer and the incremental save. Run with -timeout=10.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velmora_pades_core.h"

namespace {

std::vector<uint8_t> g_container;

// A self-signed RSA signer in a PKCS#12 container, password "clave".
std::vector<uint8_t> makeContainer() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Firmante Fuzz"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  PKCS12* p12 = PKCS12_create("clave", "fuzz", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int len = p12 ? i2d_PKCS12(p12, &der) : -1;
  std::vector<uint8_t> out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_container = makeContainer();
  if (g_container.empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VpcSignRequest request{};
  request.pdf_data = data;
  request.pdf_len = size;
  request.pkcs12_data = g_container.data();
  request.pkcs12_len = g_container.size();
  request.pkcs12_password = "clave";
  request.hash_alg = VPC_HASH_SHA256;
  request.level = VPC_LEVEL_B_B;
  request.reason = "Conforme";
  request.timeout_secs = 5;
  VpcSignResult result{};
  vpc_sign(&request, &result);
  vpc_free_sign_result(&result);
  return 0;
}

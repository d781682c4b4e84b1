/*
 * Turns the caller's biometric input into custom attributes holding DER strings. Prepared texts go
 * straight to the encoder; captured samples first get a software text with the document's hash and
 * a recipient, and are then built into the same two texts. Both ways end in biometric_attributes,
 * and the first error is handed up unchanged.
 */
#include "biometric/biometric_attributes.h"

#include <openssl/evp.h>

#include "biometric/biometric_parts.h"
#include "secrets/default_material.h"

namespace vpc {

Result<std::vector<cms::CustomAttribute>> biometric_attributes(std::string_view public_part,
                                                               std::string_view private_part) {
  std::vector<cms::CustomAttribute> out;
  if (!public_part.empty()) {
    VPC_TRY(v, der_visible_string(public_part));
    out.push_back({kOidBiometricPublic, std::move(v)});
  }
  if (!private_part.empty()) {
    VPC_TRY(v, der_visible_string(private_part));
    out.push_back({kOidBiometricPrivate, std::move(v)});
  }
  return out;
}

std::string extended_software_text(std::string_view software, std::span<const std::uint8_t> input_pdf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_Digest(input_pdf.data(), input_pdf.size(), md, &len, EVP_sha512(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // High nibble first, so 0xAF becomes "af"; a SHA-512 digest gives 128 characters.
      hex.push_back(kHex[md[i] >> 4]);
      hex.push_back(kHex[md[i] & 15]);
    }
  }
  return std::string(software) + "|velmora-pades-core 0.1.13|SHA2-512 PDF: " + hex;
}

Result<std::vector<cms::CustomAttribute>> make_biometric_attributes(const BiometricInput& input,
                                                                    std::span<const std::uint8_t> input_pdf) {
  if (const BioPrebuilt* p = input.prebuilt()) return biometric_attributes(p->public_part, p->private_part);
  const BioCaptured* c = input.captured();
  if (!c) return std::vector<cms::CustomAttribute>{};
  // Works on a copy because the input is const and two of its fields are replaced below.
  BioCaptured captured = *c;
  captured.software = extended_software_text(c->software, input_pdf);
  // A recipient given by the caller wins. The default has to be filled in before the parts are
  // built, since envelop_for_recipient refuses an empty certificate.
  if (!captured.recipient_certificate) {
    VPC_TRY(cert, embedded_recipient_certificate());
    captured.recipient_certificate = std::move(cert);
  }
  VPC_TRY(parts, biometric_from_samples(captured));
  return biometric_attributes(parts.public_part, parts.private_part);
}

}  // namespace vpc

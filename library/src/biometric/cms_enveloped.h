#pragma once
// CMS EnvelopedData (RFC 5652) for one RSA recipient: AES-256-CBC content
// encryption, the content key wrapped with RSAES-PKCS1-v1_5, the recipient
// named by issuer and serial number.

#include <cstdint>
#include <span>
#include <vector>

#include "base/library_error.h"

namespace vpc {

using Bytes = std::vector<std::uint8_t>;

// The module's own definite-length DER writer.
Bytes der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);
Bytes der_sequence(std::span<const std::uint8_t> content);
Bytes der_octet_string(std::span<const std::uint8_t> content);
Bytes der_oid9(const std::uint8_t (&content)[9]);
Bytes der_integer_zero();

// DER of a ContentInfo holding the EnvelopedData, or a Cms error.
Result<Bytes> envelop_for_recipient(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t> certificate_der);

}  // namespace vpc

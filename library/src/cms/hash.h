#pragma once
// The digest selector of the signing core and the digests it names.

#include <cstdint>

#include "cms/ber.h"

namespace vpc {

enum class HashAlg : uint8_t { Sha256 = 0, Sha384 = 1, Sha512 = 2 };

// From the C interface's selector: 0 SHA-256, 1 SHA-384, anything else SHA-512.
HashAlg hash_alg_from_c(uint32_t value);

// Digest length in bytes (32, 48, 64).
size_t digest_length(HashAlg h);

}  // namespace vpc

namespace vpc::cms {

// SHA-256 for 0, SHA-384 for 1, SHA-512 otherwise.
Bytes compute_digest(HashAlg h, ByteView data);

// Dotted object identifier of the digest.
const char* digest_oid_text(HashAlg h);

// AlgorithmIdentifier SEQUENCE { digest OID } with no parameters field.
Bytes digest_algorithm_identifier(HashAlg h);

}  // namespace vpc::cms

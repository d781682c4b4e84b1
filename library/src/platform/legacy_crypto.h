#pragma once
// Old ciphers (RC2, RC4, ...) that some PKCS#12 containers and PDF security
// handlers still use. They live in a private library context with the
// legacy provider, so the process's default context stays as it is.

#include <openssl/types.h>

namespace vpc::platform {

// The private context (legacy and default providers), made once; null when
// the legacy provider can't be loaded.
OSSL_LIB_CTX* legacy_crypto_context();

}  // namespace vpc::platform

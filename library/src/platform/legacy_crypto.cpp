#include "platform/legacy_crypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

namespace vpc::platform {

OSSL_LIB_CTX* legacy_crypto_context() {
  static OSSL_LIB_CTX* ctx = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (!c) return;
    // Loaded for the life of the process, like the context itself.
    if (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default")) {
      OSSL_LIB_CTX_free(c);
      return;
    }
    ctx = c;
  });
  return ctx;
}

}  // namespace vpc::platform

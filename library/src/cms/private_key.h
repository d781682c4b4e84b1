#pragma once
// A private key of one of the three kinds a key-holding signer accepts.

#include "cms/openssl_ptr.h"

namespace vpc::cms {

enum class KeyKind { Rsa, EcP256, EcP384 };

struct PrivateKey {
  KeyKind kind = KeyKind::Rsa;
  EvpPkeyPtr pkey;
};

}  // namespace vpc::cms

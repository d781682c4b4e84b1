#pragma once
// Signing material from container bytes and a password: PKCS#12 (DER or
// BER), PEM text, or a PKCS#12 written as bare base64. Every failure is a
// Certificate error whose text tells the user what to do.

#include <string>

#include "base/library_error.h"
#include "cms/container.h"
#include "cms/private_key.h"
#include "cms/signer.h"

namespace vpc::cms {

inline constexpr size_t kMaxContainerBytes = 102400;
inline constexpr size_t kMaxContainerTextBytes = 137556;

Result<KeyContainer> open_key_container(ByteView bytes, const std::string& password);
Result<PrivateKey> parse_private_key(ByteView key);
Result<SigningMaterial> load_key_container(ByteView bytes, const std::string& password);

}  // namespace vpc::cms

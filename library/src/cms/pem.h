#pragma once
// Signing material given as PEM text, and the decoding of a PKCS#8 key
// into one of the kinds a key-holding signer accepts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cms/ber.h"
#include "cms/container.h"
#include "cms/private_key.h"

namespace vpc::cms {

struct PemBlock {
  std::string label;
  Bytes der;
  bool encrypted = false;  // legacy OpenSSL encryption headers
};

std::vector<PemBlock> parse_pem_blocks(ByteView bytes);
// A label as the reader keeps it: invalid UTF-8 replaced, white space trimmed.
std::string pem_label_text(std::string_view raw);
ContainerResult<KeyContainer> read_pem_bundle(ByteView bytes, const std::string& password);
std::optional<PrivateKey> decode_private_key(ByteView pkcs8);

std::optional<size_t> find_from(std::string_view text, std::string_view pattern, size_t start);
bool contains_text(std::string_view text, std::string_view pattern);

// Standard base64 with canonical "=" fill; none when the text is not that.
std::optional<Bytes> base64_decode_strict(std::string_view text);

}  // namespace vpc::cms

#pragma once
// The library's own PKCS#12 reader over the tolerant codec, and the strict
// reader that checks the container's integrity MAC first.

#include <optional>
#include <string>

#include "cms/ber.h"
#include "cms/container.h"

namespace vpc::cms {

// Most iterations any password-based derivation may ask for.
inline constexpr uint64_t kMaxPbeIterations = 10'000'000;
// scrypt: memory 128 * N * r and parallelism p.
inline constexpr uint64_t kMaxScryptMemory = 1ull << 30;
inline constexpr uint64_t kMaxScryptParallelism = 16;

struct BagItem {
  enum class Kind { PrivateKey, Certificate };
  Kind kind;
  Bytes der;
  std::optional<Bytes> local_key_id;
};

// Tolerant reader: BER, nested bags, missing or wrong MAC.
ContainerResult<KeyContainer> read_pkcs12(ByteView bytes, const std::string& password);

ContainerResult<Bytes> decrypt_encrypted_private_key_info(ByteView bytes, const std::string& password);
std::optional<ber::Tlv> first_child(const ber::Tlv& t);

// Strict reader: the container as DER, its integrity MAC checked, the
// certificates linked to the key (its own first, then its issuers).
struct StrictPkcs12Result {
  enum class Outcome { Read, OpenedWithout, Failed };
  Outcome outcome = Outcome::Failed;
  KeyContainer container;     // Read
  std::string message;        // OpenedWithout: what is missing; Failed: the reader's description
  bool integrity_or_padding = false;  // Failed: MAC mismatch or failed decryption padding
};
StrictPkcs12Result read_pkcs12_strict(ByteView bytes, const std::string& password);

}  // namespace vpc::cms

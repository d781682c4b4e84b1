#pragma once
// RFC 3161 timestamp client: tries the configured services in order and
// stops at the first that grants a token for exactly the imprint it sent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "cms/ber.h"
#include "cms/cms.h"
#include "cms/hash.h"

namespace vpc {

struct TsaEndpoint {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

}  // namespace vpc

namespace vpc::cms {

inline constexpr std::size_t kTsaReplyLimit = 262144;

// Every failure is a diagnostic line and a try of the next endpoint; none
// when all failed (or the list is empty).
std::optional<TimestampToken> request_timestamp(std::span<const TsaEndpoint> endpoints, ByteView imprint,
                                                HashAlg hash, uint32_t timeout_secs);

// The signature timestamp: a token over the digest of the signature value.
std::optional<TimestampToken> timestamp_signature(std::span<const TsaEndpoint> endpoints, ByteView signature_value,
                                                  HashAlg hash, uint32_t timeout_secs);

// What the CMS builder calls for the signature timestamp. The endpoints
// are copied; an empty list gives settings that ask nothing.
TsaSettings tsa_settings(std::vector<TsaEndpoint> endpoints, uint32_t timeout_secs);

// The TimeStampReq body: version 1, messageImprint, certReq TRUE.
Result<Bytes> build_timestamp_request(ByteView imprint, HashAlg hash);

// The token of a granted TimeStampResp, or none when the reply is not one.
std::optional<Bytes> granted_token(ByteView reply);

// Whether the token's TSTInfo carries exactly this imprint and digest.
bool token_matches_imprint(ByteView token, ByteView imprint, HashAlg hash);

}  // namespace vpc::cms

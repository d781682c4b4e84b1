#pragma once
// "##NAME##" placeholders in the text lines of a visible signature,
// replaced by facts of the signer's certificate and the signing time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cms/certificate_text_info.h"

namespace vpc::pades {

using vpc::CertificateTextInfo;

std::string expand_placeholders(std::string_view text, const CertificateTextInfo& info, std::string_view timestamp,
                                std::string_view timestamp_local);

std::optional<std::string> name_attribute_value(const std::vector<std::pair<std::string, std::string>>& attributes,
                                                std::string_view attribute);

std::optional<size_t> find_placeholder_marker(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" and "YYYY-MM-DD HH:MM:SS" of one instant (UTC).
std::string utc_timestamp_text(uint64_t unix_seconds);
std::string local_timestamp_text(uint64_t unix_seconds);
// The same from the library clock.
std::string utc_timestamp_text();
std::string local_timestamp_text();

}  // namespace vpc::pades

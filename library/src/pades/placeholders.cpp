/*
 * Fills ##NAME## markers in a text with certificate details and times. expand_placeholders finds
 * the markers and upper-cases the names, resolve picks the value, and name_attribute_value serves
 * names that ask for an attribute of the subject or issuer. Between them, no value means the name
 * is not understood and the marker stays as written, while an empty string means a known name with
 * nothing to show, which removes the marker.
 */
#include "pades/placeholders.h"

#include <cstdio>

#include "pdf/writer/signature_dictionary.h"

namespace vpc::pades {

namespace {

// Changes a to z only, whatever the locale, so the bytes of other UTF-8 characters pass through.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects upper case, since the comparison is exact. Names may share an identifier, as S and ST
// do; an unknown one gives null.
const char* alias_oid(std::string_view a) {
  struct Alias {
    const char* name;
    const char* oid;
  };
  static const Alias table[] = {
      {"CN", "2.5.4.3"},       {"SN", "2.5.4.4"},      {"SURNAME", "2.5.4.4"},     {"SERIALNUMBER", "2.5.4.5"},
      {"C", "2.5.4.6"},        {"L", "2.5.4.7"},       {"ST", "2.5.4.8"},          {"S", "2.5.4.8"},
      {"STREET", "2.5.4.9"},   {"O", "2.5.4.10"},      {"OU", "2.5.4.11"},         {"T", "2.5.4.12"},
      {"TITLE", "2.5.4.12"},   {"POSTALCODE", "2.5.4.17"}, {"G", "2.5.4.42"},      {"GIVENNAME", "2.5.4.42"},
      {"INITIALS", "2.5.4.43"}, {"PSEUDONYM", "2.5.4.65"}, {"ORGANIZATIONIDENTIFIER", "2.5.4.97"},
      {"OI", "2.5.4.97"},      {"E", "1.2.840.113549.1.9.1"}, {"EMAIL", "1.2.840.113549.1.9.1"},
      {"EMAILADDRESS", "1.2.840.113549.1.9.1"}, {"UID", "0.9.2342.19200300.100.1.1"},
      {"DC", "0.9.2342.19200300.100.1.25"},
  };
  for (const auto& e : table)
    if (a == e.name) return e.oid;
  return nullptr;
}

// Dotted object identifier in canonical form (no leading zeros), or nothing.
std::optional<std::string> canonical_oid(std::string_view s) {
  std::vector<std::string> arcs;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view arc = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (arc.empty()) return std::nullopt;
    for (char c : arc)
      if (c < '0' || c > '9') return std::nullopt;
    size_t nz = arc.find_first_not_of('0');
    arcs.emplace_back(nz == std::string_view::npos ? "0" : std::string(arc.substr(nz)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) return std::nullopt;
  if (arcs[0].size() > 1 || arcs[0][0] > '2') return std::nullopt;
  // Under the roots 0 and 1 the second arc may be at most 39. The length test comes first, so stoi
  // sees two digits at most and cannot overflow.
  if (arcs[0][0] < '2' && (arcs[1].size() > 2 || std::stoi(arcs[1]) > 39)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (i) out.push_back('.');
    out += arcs[i];
  }
  return out;
}

std::optional<std::string> resolve(std::string_view upper, const CertificateTextInfo& info, std::string_view ts,
                                   std::string_view ts_local) {
  if (upper == "CERT_COMMON_NAME" || upper == "COMMON_CERT_NAME") return info.common_name;
  if (upper == "CERT_COMMON_PROPS") return info.common_props;
  if (upper == "CERT_PUBLIC_INFO") return info.public_info;
  if (upper == "CERT_ISSUER_NAME") return info.issuer_name;
  if (upper == "CERT_SERIAL") return info.serial;
  if (upper == "CERT_FINGERPRINT_SHA1") return info.fingerprint_sha1;
  if (upper == "CERT_FINGERPRINT_SHA256") return info.fingerprint_sha256;
  if (upper == "TIMESTAMP") return std::string(ts);
  if (upper == "TIMESTAMPLOCAL") return std::string(ts_local);
  // This prefix has to be tested before the shorter one, which matches these names too; 12 and 5
  // are the prefix lengths. CERT_ISSUER_O asks for the issuer's O, CERT_OU:2 for the subject's
  // second OU.
  if (upper.starts_with("CERT_ISSUER_")) return name_attribute_value(info.issuer_attributes, upper.substr(12));
  if (upper.starts_with("CERT_")) return name_attribute_value(info.subject_attributes, upper.substr(5));
  return std::nullopt;
}

// `fmt` must take six values in this order, the year as a long long.
std::string format_time(uint64_t s, const char* fmt) {
  auto t = pdf::civil_from_unix(s);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

std::optional<size_t> find_placeholder_marker(std::string_view text) {
  size_t at = text.find("##");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// With OU values A and B, "OU" gives "A, B", "OU:2" gives "B" and "OU:3" an empty string. "OU:0"
// and "OU:x" give no value.
std::optional<std::string> name_attribute_value(const std::vector<std::pair<std::string, std::string>>& attributes,
                                                std::string_view attribute) {
  std::string_view attr = attribute;
  std::optional<uint64_t> index;
  if (size_t colon = attribute.find(':'); colon != std::string_view::npos) {
    attr = attribute.substr(0, colon);
    std::string_view n = attribute.substr(colon + 1);
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    if (n.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so an index too large for 64 bits is rejected instead of
      // wrapping round to a small one.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    if (v == 0) return std::nullopt;
    index = v;
  }
  std::string oid;
  std::string up = upper_ascii(attr);
  if (const char* a = alias_oid(up)) {
    oid = a;
  } else if (attr.find('.') != std::string_view::npos) {
    auto c = canonical_oid(attr);
    if (!c) return std::nullopt;
    oid = *c;
  } else {
    return std::nullopt;
  }
  std::string joined;
  uint64_t seen = 0;
  for (const auto& [id, value] : attributes) {
    if (id != oid) continue;
    ++seen;
    if (index) {
      if (seen == *index) return value;
    } else {
      if (seen > 1) joined += ", ";
      joined += value;
    }
  }
  return index ? std::string() : joined;
}

std::string expand_placeholders(std::string_view text, const CertificateTextInfo& info, std::string_view ts,
                                std::string_view ts_local) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("##", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("##", open + 2);
    if (close != std::string_view::npos) {
      std::string name = upper_ascii(text.substr(open + 2, close - open - 2));
      if (auto v = resolve(name, info, ts, ts_local)) {
        // The search goes on behind the marker, so a ## inside an inserted value is not expanded
        // in turn.
        out += *v;
        pos = close + 2;
        continue;
      }
    }
    // Nothing resolved here, so one # is copied and the search resumes one character on, not two.
    // That way "###TIMESTAMP##" still yields a # followed by the time.
    out.push_back('#');
    pos = open + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string utc_timestamp_text(uint64_t s) { return format_time(s, "%04lld-%02u-%02uT%02u:%02u:%02uZ"); }
std::string local_timestamp_text(uint64_t s) { return format_time(s, "%04lld-%02u-%02u %02u:%02u:%02u"); }
// The clock counts milliseconds; the division drops the fraction without rounding.
std::string utc_timestamp_text() { return utc_timestamp_text(pdf::unix_time_ms() / 1000); }
std::string local_timestamp_text() { return local_timestamp_text(pdf::unix_time_ms() / 1000); }

}  // namespace vpc::pades

/*
 * Builds the public and private biometric texts from pen data. The base64 input is decoded, split
 * into lines and checked; the first two lines become the public part, compressed but not
 * encrypted, while the whole text or an ISO record made from its lines is compressed and encrypted
 * for the recipient. Captured samples are first written out as the same kind of base64 text, so
 * they pass through the same checks.
 */
#include "biometric/biometric_parts.h"

#include <zlib.h>

#include "base/base64.h"
#include "biometric/cms_enveloped.h"
#include "biometric/iso.h"
#include "biometric/pen_data.h"

namespace vpc {
namespace {

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// Bytes from 0x80 up become two: 0xE9 gives C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> zlib_compress_best(std::span<const std::uint8_t> data) {
  // compressBound is the worst case, so the output fits. compress2 takes len as the capacity and
  // leaves the size written in it, hence the later resize.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(len);
  if (compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(len);
  return out;
}

Result<std::vector<std::uint8_t>> der_visible_string(std::string_view text) {
  const std::size_t n = text.size();
  // Three length bytes reach 0xFFFFFF = 16777215, the longest text accepted.
  if (n >= (std::size_t{1} << 24))
    return LibraryError::cms("biometric text of " + std::to_string(n) +
                             " bytes is too long for a VisibleString (limit 16777215)");
  std::vector<std::uint8_t> out;
  out.reserve(n + 4);
  out.push_back(0x1A);
  // DER demands the shortest length form: 200 bytes start with 1A 81 C8, 300 bytes with 1A 82 01
  // 2C.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Result<BiometricParts> build_biometric_parts(std::string_view bio_data, bool iso19794,
                                             std::span<const std::uint8_t> recipient_certificate) {
  Base64Decoded decoded = base64_decode_strict(bio_data);
  if (!decoded.ok) return LibraryError::cms("bioData base64: " + decoded.fault);
  // A view into decoded.bytes, so decoded must stay alive and unchanged while text is in use.
  const std::string_view text(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size());

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t p = text.find('\n', start);
    if (p == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
  // A closing newline leaves an empty last entry, which is dropped. Only one goes: "a\n\n" still
  // keeps an empty line after "a".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The count is tested first because lines[2] is read next. Both column rows are compared as
  // prefixes, so further columns may follow.
  if (lines.size() < 3 || !starts_with(lines[0], "MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY") ||
      !starts_with(lines[2], kBioSampleColumns))
    return LibraryError::cms(kBioCorrupted);

  BiometricParts parts;
  const std::string header = latin1_to_utf8(lines[0]) + "\n" + latin1_to_utf8(lines[1]);
  parts.public_part = base64_encode(zlib_compress_best(as_bytes(header)));

  std::vector<std::uint8_t> payload;
  if (iso19794) {
    VPC_TRY(record, iso19794_7_record(lines));
    payload = zlib_compress_best(record);
  } else {
    // Compresses the decoded bytes themselves, not the split lines, so line ends and character
    // codes stay exactly as they came.
    payload = zlib_compress_best(decoded.bytes);
  }
  VPC_TRY(envelope, envelop_for_recipient(payload, recipient_certificate));
  parts.private_part = base64_encode(envelope);
  return parts;
}

Result<BiometricParts> biometric_from_samples(const BioCaptured& captured) {
  // A named vector lets both branches of the conditional yield a reference, so the certificate is
  // not copied. Without a certificate the empty span makes envelop_for_recipient return an error.
  static const std::vector<std::uint8_t> kNone;
  return build_biometric_parts(encode_biodata_csv(captured), captured.iso19794,
                               captured.recipient_certificate ? *captured.recipient_certificate : kNone);
}

}  // namespace vpc

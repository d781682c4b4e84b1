/*
 * Packs pen-data text into a binary record of big-endian 16-bit fields. The second line supplies
 * the maxima and is also copied whole to the end of the record; the lines from the fourth on
 * supply the samples. Parsing and range checks finish before the first byte is written, so an
 * error never leaves a partial record.
 */
#include "biometric/iso.h"

#include <limits>

namespace vpc {
namespace {

// Empty fields are kept, because the caller reads them by position: "5;;7" gives three parts and
// an empty line gives one empty part. The parts are views into `line`, which has to outlive them.
std::vector<std::string_view> split_semicolons(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t p = line.find(';', start);
    if (p == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

// High byte first, so 0x1234 becomes 12 34. Bits above the low 16 are dropped, so callers check
// the range beforehand.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

LibraryError out_of_range(const std::string& what, std::int64_t value, const char* range) {
  return LibraryError::cms("ISO 19794-7 record: " + what + " " + std::to_string(value) +
                           " does not fit its 16-bit field (" + range + ")");
}

struct Point {
  std::int32_t x, y, press, time;
};

}  // namespace

std::optional<std::int32_t> parse_i32_field(std::string_view f) {
  std::size_t i = 0;
  bool neg = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    neg = f[0] == '-';
    i = 1;
  }
  if (i == f.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    v = v * 10 + (f[i] - '0');
    // Testing after each digit keeps `v` far from 64-bit overflow however long the field is. The
    // bound is one above the maximum so that "-2147483648" gets through; "2147483648" without a
    // minus is turned down after the sign is applied.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Result<std::vector<std::uint8_t>> iso19794_7_record(const std::vector<std::string>& lines) {
  if (lines.size() < 3) return LibraryError::cms("ISO 19794-7 record: pen data has fewer than three lines");
  const std::string& values = lines[1];
  const auto header = split_semicolons(values);
  // A header line with too few fields also yields 0 for the missing ones.
  auto header_value = [&](std::size_t i) -> std::int32_t {
    if (i >= header.size()) return 0;
    return parse_i32_field(header[i]).value_or(0);
  };
  const std::int32_t max_x = header_value(0);
  const std::int32_t max_y = header_value(1);
  const std::int32_t max_press = header_value(2);
  const struct {
    const char* name;
    std::int32_t v;
  } maxima[] = {{"MAX_X", max_x}, {"MAX_Y", max_y}, {"MAX_PRESS", max_press}};
  for (const auto& m : maxima)
    if (m.v < 0 || m.v > 0xFFFF) return out_of_range(m.name, m.v, "0..65535");

  std::vector<Point> points;
  points.reserve(lines.size() - 3);
  for (std::size_t li = 3; li < lines.size(); ++li) {
    const auto parts = split_semicolons(lines[li]);
    if (parts.size() != 5) continue;
    const std::int32_t x = parse_i32_field(parts[0]).value_or(-1);
    const std::int32_t y = parse_i32_field(parts[1]).value_or(-1);
    const std::int32_t press = parse_i32_field(parts[2]).value_or(-1);
    const std::int32_t time = parse_i32_field(parts[4]).value_or(-1);
    if (x == -1 || y == -1 || press == -1 || time == -1) continue;
    // The first sample sits at index 3, so subtracting 2 numbers the samples from 1 in the
    // message.
    const std::string where = " of sample line " + std::to_string(li - 2);
    if (x < -32768 || x > 32767) return out_of_range("X" + where + " is", x, "-32768..32767");
    if (y < -32768 || y > 32767) return out_of_range("Y" + where + " is", y, "-32768..32767");
    if (press < 0 || press > 0xFFFF) return out_of_range("PRESS" + where + " is", press, "0..65535");
    if (time < 0 || time > 0xFFFF)
      return out_of_range("TIME" + where + " is", time, "0..65535 ms from the first sample");
    points.push_back({x, y, press, time});
  }
  if (points.size() > 0xFFFF)
    return out_of_range("the number of sample points,", static_cast<std::int64_t>(points.size()),
                        "at most 65535");
  if (values.size() > 0xFFFF)
    return out_of_range("the values line length,", static_cast<std::int64_t>(values.size()),
                        "at most 65535 bytes");

  std::vector<std::uint8_t> out;
  out.reserve(38 + 3 + points.size() * 8 + 2 + values.size());
  // The explicit length 8 is needed because the text has embedded NULs; a view built without it
  // would end after "SDI".
  for (char c : std::string_view("SDI\0 10\0", 8)) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0xC0);
  out.push_back(0xC0);
  // Each of the four entries takes five bytes: a marker, a zero and the maximum.
  for (std::uint32_t max : {std::uint32_t(max_x), std::uint32_t(max_y), std::uint32_t(max_press), 0xFFFFu}) {
    out.push_back(0x60);
    put16(out, 0);
    put16(out, max);
  }
  out.push_back(0x00);
  out.push_back(0x01);
  out.push_back(0x00);
  put16(out, static_cast<std::uint32_t>(points.size()));
  for (const Point& p : points) {
    // Shifts the signed range onto the unsigned one: -32768 becomes 0, 0 becomes 0x8000 and 32767
    // becomes 0xFFFF. Pressure and time are already non-negative and go in unshifted.
    put16(out, static_cast<std::uint32_t>(p.x + 0x8000));
    put16(out, static_cast<std::uint32_t>(p.y + 0x8000));
    put16(out, static_cast<std::uint32_t>(p.press));
    put16(out, static_cast<std::uint32_t>(p.time));
  }
  put16(out, static_cast<std::uint32_t>(values.size()));
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

}  // namespace vpc

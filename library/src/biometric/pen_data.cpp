/*
 * Writes a captured signature as text: column names, one line of header values, sample column
 * names, then one line per sample. The header carries the absolute start and end times, while each
 * sample carries only its distance in milliseconds from the first one. The free-text header fields
 * are base64-encoded, and encode_biodata_csv encodes the finished text once more.
 */
#include "biometric/pen_data.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/base64.h"

namespace vpc {
namespace {

// Proleptic Gregorian date of a day count since 1970-01-01.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts years from 1 March, which puts the leap day at the end of a year and makes month lengths
// regular. For day 0, z becomes 719468, era 4, yoe 369, doy 306 and mp 10, which gives 1 January
// 1970.
Civil civil_from_day_count(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative counts are shifted first to land in the earlier
  // 400-year era and keep doe within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {era * 400 + yoe + (m <= 2 ? 1 : 0), m, d};
}

// Rounds down instead of toward zero: -1 / 1000 gives -1, which places a time just before 1970 in
// the preceding second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

template <class F>
std::string shortest_fixed(F value) {
  // Fixed notation of a double can need over 300 characters at either end of its range, so the
  // buffer is larger than usual numbers suggest.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return "0.0";
  return std::string(buf, r.ptr);
}

// NaN and infinities return early; an infinity equals its own truncation and would otherwise pick
// up a ".0".
template <class F>
std::string gps_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string s = shortest_fixed(value);
  if (value == std::trunc(value)) {
    // The shortest form of a whole value has no decimal point.
    if (s.find('.') == std::string::npos) s += ".0";
  }
  return s;
}

// Difference of two sample times; printed through 128 bits so that extreme
// inputs cannot overflow.
std::string time_offset(std::int64_t t, std::int64_t first) {
  __int128 d = static_cast<__int128>(t) - static_cast<__int128>(first);
  // Zero needs its own case, since the digit loop would produce an empty string for it.
  if (d == 0) return "0";
  const bool neg = d < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-d) : static_cast<unsigned __int128>(d);
  std::string digits;
  while (u != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + digits : digits;
}

// Maps 0..1 to 0..512, the MAX_PRESS value the header states: 0.5 gives 256. Clamping comes before
// the cast because converting an out-of-range double to int is undefined.
int press_value(float pressure) {
  const double scaled = static_cast<double>(pressure) * 512.0;
  if (std::isnan(scaled)) return 0;
  const double r = std::round(scaled);
  if (r <= 0) return 0;
  if (r >= 512) return 512;
  return static_cast<int>(r);
}

}  // namespace

std::string format_biodata_time(std::int64_t time_ms) {
  const std::int64_t secs = floor_div(time_ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  // Both divisions round down, so this stays within 0..86399 even for negative times: -1 ms gives
  // 31/12/1969@23:59:59.
  const std::int64_t sod = secs - days * 86400;
  const Civil c = civil_from_day_count(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04lld@%02d:%02d:%02d", c.day, c.month,
                static_cast<long long>(c.year), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return buf;
}

std::string format_gps_float(double value) { return gps_float(value); }
std::string format_gps_float(float value) { return gps_float(value); }

std::string write_biodata_csv(const BioCaptured& c) {
  const BioGps gps = c.gps.value_or(BioGps{});
  const std::string extra = "<GPS>" + format_gps_float(gps.gps_v1) + ";" + format_gps_float(gps.gps_v2) +
                            ";" + format_gps_float(gps.gps_v3) + ";" + format_gps_float(gps.gps_v4) +
                            ";" + std::to_string(gps.gps_v5) + "</GPS>";
  // Taken by position, not by smallest and largest time. Without samples both are 0 and the header
  // shows 01/01/1970@00:00:00.
  const std::int64_t first = c.samples.empty() ? 0 : c.samples.front().time_ms;
  const std::int64_t last = c.samples.empty() ? 0 : c.samples.back().time_ms;
  const std::string mx = std::to_string(c.max_x);
  const std::string my = std::to_string(c.max_y);

  std::string out;
  out.reserve(256 + c.samples.size() * 24);
  out += kBioHeaderColumns;
  out += '\n';
  // The display size repeats the maxima, and the LX, RX, TY, BY rectangle spans from 0 to them.
  out += mx + ";" + my + ";512;" + mx + ";" + my + ";0;" + mx + ";0;" + my + ";";
  out += format_biodata_time(first) + ";" + format_biodata_time(last) + ";";
  // `extra` has semicolons of its own; base64 keeps them from splitting the header line into more
  // fields.
  out += base64_encode(c.hardware) + ";" + base64_encode(c.software) + ";" + base64_encode(extra);
  out += '\n';
  out += kBioSampleColumns;
  out += '\n';
  for (const BioSample& s : c.samples) {
    out += std::to_string(s.x);
    out += ';';
    out += std::to_string(s.y);
    out += ';';
    out += std::to_string(press_value(s.pressure));
    out += ";1;";
    out += time_offset(s.time_ms, first);
    out += '\n';
  }
  out.pop_back();  // no line feed after the last line
  return out;
}

std::string encode_biodata_csv(const BioCaptured& captured) {
  return base64_encode(write_biodata_csv(captured));
}

}  // namespace vpc

/*
 * Builds the signature dictionary for an incremental save, along with the text strings, UTC dates
 * and /Perms value that go with it. ByteRange and Contents are placeholders of fixed width,
 * because their real values are known only once the file is laid out. Dates run from the library
 * clock, held at zero before 1970, through civil_from_unix into the PDF date text.
 */
#include "pdf/writer/signature_dictionary.h"

#include <cstdio>

#include "base/clock.h"
#include "base/utf8.h"

namespace vpc::pdf {

uint64_t unix_time_ms() {
  int64_t ms = vpc::unix_time_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

CivilTime civil_from_unix(uint64_t seconds) {
  int64_t days = static_cast<int64_t>(seconds / 86400);
  uint64_t rem = seconds % 86400;
  CivilTime t{};
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>((rem % 3600) / 60);
  t.second = static_cast<unsigned>(rem % 60);
  // Counts days from 1 March of year 0, so that a leap day falls at the end of a year, and splits
  // them into 400-year eras of 146097 days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which is 1 January; months 1 and 2 belong to the next civil year, hence 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

std::string pdf_date_text(uint64_t unix_seconds) {
  CivilTime t = civil_from_unix(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "D:%04lld%02u%02u%02u%02u%02uZ", static_cast<long long>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

std::string pdf_date_text() { return pdf_date_text(unix_time_ms() / 1000); }

Value text_string(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8)
    if (c >= 0x80) ascii = false;
  if (ascii) return Value::literal(utf8);
  std::string out = "\xFE\xFF";
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  for (char32_t cp : decode_utf8(utf8)) {
    // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return Value::literal(out);
}

Value prop_build_dictionary() {
  Dict app;
  app.set("Name", Value::name("VelmoraPadesCore"));
  app.set("REx", Value::literal("0.1.13 (CAPI)"));
  Dict d;
  d.set("App", Value(std::move(app)));
  return Value(std::move(d));
}

Dict signature_dictionary(std::string_view reason, const std::optional<std::string>& signer_name,
                          uint64_t contents_zero_bytes, uint8_t docmdp) {
  Dict d;
  d.set("Type", Value::name("Sig"));
  d.set("Filter", Value::name("Adobe.PPKLite"));
  d.set("SubFilter", Value::name("ETSI.CAdES.detached"));
  d.set("Name", text_string(signer_name ? std::string_view(*signer_name) : std::string_view("Velmora")));
  d.set("Reason", text_string(reason));
  d.set("M", Value::literal(pdf_date_text()));
  d.set("Prop_Build", prop_build_dictionary());
  // Ten digits per number reserve the width, so real offsets can be written over them without
  // moving the bytes behind.
  const int64_t big = 9999999999LL;
  d.set("ByteRange", Value(Array{Value(0), Value(big), Value(big), Value(big)}));
  // Each zero byte takes two hex digits: 8192 bytes reserve 16384 digits for the CMS.
  d.set("Contents", Value::hex(std::string(contents_zero_bytes, '\0')));
  if (docmdp != kNoDocMdp) {
    Dict params;
    params.set("Type", Value::name("TransformParams"));
    // The level is stored from zero: 0 becomes P 1, which allows no changes, and 2 becomes P 3.
    params.set("P", Value(static_cast<int64_t>(docmdp) + 1));
    params.set("V", Value::name("1.2"));
    Dict ref;
    ref.set("Type", Value::name("SigRef"));
    ref.set("TransformMethod", Value::name("DocMDP"));
    ref.set("TransformParams", Value(std::move(params)));
    d.set("Reference", Value(Array{Value(std::move(ref))}));
  }
  return d;
}

Dict docmdp_perms(ObjId signature_dictionary) {
  Dict d;
  d.set("DocMDP", Value::ref(signature_dictionary));
  return d;
}

}  // namespace vpc::pdf

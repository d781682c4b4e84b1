/*
 * Reads members out of JSON without throwing on a wrong type: each reader first checks that it was
 * given an object, then looks the key up with find, which inserts nothing, and checks the type
 * before converting. jsonIntOr leaves the range rules to jsonNumberToInt32.
 */
#include "host/server/json_readers.h"

#include <cmath>
#include <limits>

namespace tavora {

using nlohmann::json;

std::string jsonStringOr(const json& object, const std::string& key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const json& jsonObjectOr(const json& object, const std::string& key) {
  // Static, so the returned reference stays valid after the call. A found member is instead a
  // reference into object and lasts no longer than it.
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return kNull;
  return *it;
}

bool jsonNumberToInt32(const json& value, int32_t& out) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t range would turn negative there.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < lo || v > hi) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (value.is_number_float()) {
    // Truncating before the range check lets 2147483647.9 pass as 2147483647. NaN and infinities
    // must be refused before the cast, which is undefined for them.
    const double t = std::trunc(value.get<double>());
    if (!std::isfinite(t) || t < static_cast<double>(lo) || t > static_cast<double>(hi)) return false;
    out = static_cast<int32_t>(t);
    return true;
  }
  return false;
}

int32_t jsonIntOr(const json& object, const std::string& key, int32_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  int32_t v = 0;
  return jsonNumberToInt32(*it, v) ? v : fallback;
}

bool jsonBoolOr(const json& object, const std::string& key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavora

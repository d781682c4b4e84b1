/*
 * Each call loads a whole JSON hive, works on it in memory and, for writes, puts the whole file
 * back; nothing is kept between calls. A read runs loadHive, findKey, findValue and decode, and
 * takes no lock. A write hands modifyHive a callback that edits the loaded document and tells
 * whether it changed anything, and modifyHive holds a lock file around load, edit and replacement.
 * The stored form of a value is set by encode and must stay readable by decode.
 */
#include "host/platform/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/platform/files.h"
#include "host/platform/locations.h"

namespace tavora::platform {
namespace {

using ojson = nlohmann::ordered_json;
constexpr uint64_t kMaxHiveBytes = 16u * 1024 * 1024;

RegValue make(RegType t) {
  RegValue v;
  v.type = t;
  return v;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched and names differing in the case of an accented letter stay distinct.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "SOFTWARE\\TavoraVedoze\\" and "\SOFTWARE\TavoraVedoze" name the same key.
std::string normalizeKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    char ch = c == '/' ? '\\' : c;
    // Skips a separator at the start or right after another one, so "/A//B/" ends up as "A\B". A
    // key made of separators alone becomes empty.
    if (ch == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += ch;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// These names are written into the hive file and compared literally by decode, so changing one
// makes values already stored under it unreadable.
const char* typeName(RegType t) {
  switch (t) {
    case RegType::String: return "REG_SZ";
    case RegType::ExpandString: return "REG_EXPAND_SZ";
    case RegType::Binary: return "REG_BINARY";
    case RegType::Dword: return "REG_DWORD";
    case RegType::MultiString: return "REG_MULTI_SZ";
    case RegType::Qword: return "REG_QWORD";
  }
  return "";
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Takes both letter cases, although hex writes lower case only. One bad digit or an odd length
// rejects the whole string, while an empty string is a valid empty value.
std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7f", hi is 7 and lo is 15, giving 7 * 16 + 15 = 127.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

ojson encode(const RegValue& v) {
  ojson j;
  j["type"] = typeName(v.type);
  switch (v.type) {
    case RegType::String:
    case RegType::ExpandString: j["data"] = v.text; break;
    case RegType::Binary: j["data"] = hex(v.bytes); break;
    // Keeps the low 32 bits, so a number of 0x100000001 is stored as 1 and the range check in
    // decode holds for what is written here.
    case RegType::Dword: j["data"] = static_cast<uint32_t>(v.number); break;
    case RegType::Qword: j["data"] = v.number; break;
    case RegType::MultiString: j["data"] = v.strings; break;
  }
  return j;
}

std::optional<RegValue> decode(const ojson& j) {
  // The checks come first because operator[] on a const JSON object requires the member to exist.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data")) return std::nullopt;
  const std::string t = j["type"].get<std::string>();
  const ojson& d = j["data"];
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    if (!d.is_string()) return std::nullopt;
    return t == "REG_SZ" ? RegValue::string(d.get<std::string>()) : RegValue::expandString(d.get<std::string>());
  }
  if (t == "REG_DWORD" || t == "REG_QWORD") {
    // Accepts any integer that is not negative, whether the library holds it as signed or
    // unsigned. Negative numbers and floating-point ones such as 1.0 are refused.
    if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0)) return std::nullopt;
    uint64_t n = d.get<uint64_t>();
    if (t == "REG_DWORD") {
      // 4294967296 is refused here; without the check the cast below would turn it into 0.
      if (n > 0xFFFFFFFFull) return std::nullopt;
      return RegValue::dword(static_cast<uint32_t>(n));
    }
    return RegValue::qword(n);
  }
  if (t == "REG_MULTI_SZ") {
    if (!d.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& e : d) {
      // One element that is not a string rejects the whole list, but an empty array is a valid
      // empty list.
      if (!e.is_string()) return std::nullopt;
      items.push_back(e.get<std::string>());
    }
    return RegValue::multiString(std::move(items));
  }
  if (t == "REG_BINARY") {
    if (!d.is_string()) return std::nullopt;
    auto b = unhex(d.get<std::string>());
    if (!b) return std::nullopt;
    return RegValue::binary(std::move(*b));
  }
  return std::nullopt;
}

// Missing lets a write start from an empty hive, while Broken stops it before the file is touched.
// Reads go on only with Ok.
enum class Load { Ok, Missing, Broken };

// The hive as {"keys": {path: {value name: {"type", "data"}}}}.
Load loadHive(const std::string& path, ojson& doc) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    doc = ojson{{"keys", ojson::object()}};
    // Only ENOENT counts as a missing hive. Any other stat error, such as a denied folder, must be
    // Broken, or a write would start from an empty document and replace a hive that exists.
    return errno == ENOENT ? Load::Missing : Load::Broken;
  }
  auto text = readWholeFile(path, kMaxHiveBytes);
  if (!text) return Load::Broken;
  // The arguments mean no callback, no exceptions and no comments allowed in the text; a syntax
  // error gives a discarded value, tested below.
  doc = ojson::parse(*text, nullptr, false, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object()) {
    return Load::Broken;
  }
  return Load::Ok;
}

// Scans the keys and normalizes the stored spelling too, so an entry written with "/" or other
// letter case still matches. The first match that is an object wins. The pointer leads into doc
// and must not be used after keys are added or erased.
ojson* findKey(ojson& doc, const std::string& key) {
  const std::string want = lower(normalizeKey(key));
  for (auto& [k, v] : doc["keys"].items()) {
    if (lower(normalizeKey(k)) == want && v.is_object()) return &v;
  }
  return nullptr;
}

// Unlike key paths, value names are not normalized: only ASCII case is ignored, and separators in
// a name count.
const ojson* findValue(const ojson& keyObj, const std::string& name) {
  const std::string want = lower(name);
  for (auto it = keyObj.begin(); it != keyObj.end(); ++it) {
    if (lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

// When fn returns false, nothing is written and the result is still true, so false is left for a
// lock, load or replacement that failed.
template <class Fn>
bool modifyHive(Registry::Hive hive, Fn&& fn) {
  const std::string path = Registry::hivePath(hive);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The lock sits on a file of its own because the hive file is replaced, and a lock on the old
  // file would not hold back a writer that opens the new one. It is taken before loading, so that
  // no other writer's change can fall between load and replacement.
  FileLock lock(path + ".lock");
  if (!lock.locked()) return false;
  ojson doc;
  if (loadHive(path, doc) == Load::Broken) return false;
  if (!fn(doc)) return true;  // nothing to change
  return replaceFileAtomically(path, path + ".tmp", doc.dump(2) + "\n", 0644);
}

}  // namespace

// Each of these factories sets the type and the one field that goes with it and leaves the others
// at their defaults. Comparison covers all fields, so dword(5) and qword(5) differ by type.
RegValue RegValue::dword(uint32_t v) {
  RegValue r = make(RegType::Dword);
  r.number = v;
  return r;
}
RegValue RegValue::qword(uint64_t v) {
  RegValue r = make(RegType::Qword);
  r.number = v;
  return r;
}
RegValue RegValue::string(std::string v) {
  RegValue r = make(RegType::String);
  r.text = std::move(v);
  return r;
}
RegValue RegValue::expandString(std::string v) {
  RegValue r = make(RegType::ExpandString);
  r.text = std::move(v);
  return r;
}
RegValue RegValue::multiString(std::vector<std::string> v) {
  RegValue r = make(RegType::MultiString);
  r.strings = std::move(v);
  return r;
}
RegValue RegValue::binary(std::vector<uint8_t> v) {
  RegValue r = make(RegType::Binary);
  r.bytes = std::move(v);
  return r;
}

std::string Registry::hivePath(Hive hive) {
  return hive == Hive::Machine ? machineRegistryPath() : userRegistryPath();
}

std::optional<RegValue> Registry::getValue(Hive hive, const std::string& key, const std::string& name) {
  ojson doc;
  if (loadHive(hivePath(hive), doc) != Load::Ok) return std::nullopt;
  ojson* k = findKey(doc, key);
  if (!k) return std::nullopt;
  const ojson* v = findValue(*k, name);
  if (!v) return std::nullopt;
  // A value that is present but malformed gives nullopt here, just like a missing one.
  return decode(*v);
}

std::optional<uint32_t> Registry::readDword(Hive hive, const std::string& key, const std::string& name) {
  auto v = getValue(hive, key, name);
  // The type must match exactly: a REG_QWORD holding 5 is not read as a Dword. The cast below
  // loses nothing, since decode has checked the range.
  if (!v || v->type != RegType::Dword) return std::nullopt;
  return static_cast<uint32_t>(v->number);
}

std::optional<uint64_t> Registry::readQword(Hive hive, const std::string& key, const std::string& name) {
  auto v = getValue(hive, key, name);
  if (!v || v->type != RegType::Qword) return std::nullopt;
  return v->number;
}

std::optional<std::string> Registry::readString(Hive hive, const std::string& key, const std::string& name) {
  auto v = getValue(hive, key, name);
  if (!v || (v->type != RegType::String && v->type != RegType::ExpandString)) return std::nullopt;
  return v->text;
}

// Keys are stored flat under their full path, so a key without values exists, but a stored "A\B"
// does not by itself make "A" exist.
bool Registry::keyExists(Hive hive, const std::string& key) {
  ojson doc;
  if (loadHive(hivePath(hive), doc) != Load::Ok) return false;
  return findKey(doc, key) != nullptr;
}

std::vector<std::string> Registry::valueNames(Hive hive, const std::string& key) {
  std::vector<std::string> out;
  ojson doc;
  if (loadHive(hivePath(hive), doc) != Load::Ok) return out;
  ojson* k = findKey(doc, key);
  if (!k) return out;
  // The ordered JSON type keeps insertion order. Values are not decoded, so a name is listed even
  // when getValue would give nullopt for it.
  for (auto it = k->begin(); it != k->end(); ++it) out.push_back(it.key());
  return out;
}

bool Registry::setValue(Hive hive, const std::string& key, const std::string& name, const RegValue& value) {
  const std::string nkey = normalizeKey(key);
  if (nkey.empty()) return false;
  return modifyHive(hive, [&](ojson& doc) {
    ojson* k = findKey(doc, nkey);
    if (!k) {
      doc["keys"][nkey] = ojson::object();
      // The pointer is taken after the insertion, which may move the stored entries. Only this
      // full path is added, not its parents.
      k = &doc["keys"][nkey];
    }
    const std::string want = lower(name);
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (lower(it.key()) == want) {
        // Assigning in place keeps the name's stored spelling and position; the type may change.
        it.value() = encode(value);
        return true;
      }
    }
    (*k)[name] = encode(value);
    return true;
  });
}

bool Registry::deleteValue(Hive hive, const std::string& key, const std::string& name) {
  return modifyHive(hive, [&](ojson& doc) {
    ojson* k = findKey(doc, key);
    // Nothing to remove: modifyHive skips the write and deleteValue reports success.
    if (!k) return false;
    const std::string want = lower(name);
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (lower(it.key()) == want) {
        // Erasing invalidates the iterator, so the loop must end here. The key itself stays, even
        // when this was its last value.
        k->erase(it);
        return true;
      }
    }
    return false;
  });
}

bool Registry::deleteKey(Hive hive, const std::string& key) {
  const std::string want = lower(normalizeKey(key));
  // An empty path fails, whereas a path that matches no key succeeds without a write.
  if (want.empty()) return false;
  return modifyHive(hive, [&](ojson& doc) {
    std::vector<std::string> doomed;
    for (auto& [k, v] : doc["keys"].items()) {
      const std::string lk = lower(normalizeKey(k));
      // The added separator limits the match to real subkeys: deleting "software\app" takes
      // "software\app\x" but not "software\application".
      if (lk == want || lk.rfind(want + "\\", 0) == 0) doomed.push_back(k);
    }
    // Erased in a second pass, since erasing inside the loop above would invalidate its iteration.
    for (const auto& k : doomed) doc["keys"].erase(k);
    return !doomed.empty();
  });
}

}  // namespace tavora::platform

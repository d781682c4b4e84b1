#pragma once
// A small file-backed registry: two hives (machine and user), each one JSON
// file of keys holding typed values. Key paths use "\" and, as on Windows,
// key and value names compare without regard to ASCII case.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavora::platform {

enum class RegType : uint32_t {
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ (stored unexpanded)
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegValue {
  RegType type = RegType::String;
  uint64_t number = 0;                 // Dword (low 32 bits) and Qword
  std::string text;                    // String, ExpandString
  std::vector<std::string> strings;    // MultiString
  std::vector<uint8_t> bytes;          // Binary

  static RegValue dword(uint32_t v);
  static RegValue qword(uint64_t v);
  static RegValue string(std::string v);
  static RegValue expandString(std::string v);
  static RegValue multiString(std::vector<std::string> v);
  static RegValue binary(std::vector<uint8_t> v);
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  enum class Hive { Machine, User };

  // The hive's file (from the environment, see locations.h).
  static std::string hivePath(Hive hive);

  // Reads one value; nullopt when the hive, key or value is missing or the
  // hive file cannot be read.
  static std::optional<RegValue> getValue(Hive hive, const std::string& key, const std::string& name);
  // Typed reads: nullopt also when the value has another type.
  static std::optional<uint32_t> readDword(Hive hive, const std::string& key, const std::string& name);
  static std::optional<uint64_t> readQword(Hive hive, const std::string& key, const std::string& name);
  // String or ExpandString (unexpanded).
  static std::optional<std::string> readString(Hive hive, const std::string& key, const std::string& name);
  static bool keyExists(Hive hive, const std::string& key);
  // Value names of a key, in stored order; empty when the key is missing.
  static std::vector<std::string> valueNames(Hive hive, const std::string& key);

  // Writes create the key (and the hive file) when missing. The file is
  // replaced atomically under a lock, so concurrent writers never lose each
  // other's values. A hive file that exists but cannot be parsed is never
  // overwritten: the write fails instead.
  static bool setValue(Hive hive, const std::string& key, const std::string& name, const RegValue& value);
  // True when the value is gone afterwards (also when it never existed).
  static bool deleteValue(Hive hive, const std::string& key, const std::string& name);
  // Removes the key and every key below it.
  static bool deleteKey(Hive hive, const std::string& key);
};

}  // namespace tavora::platform

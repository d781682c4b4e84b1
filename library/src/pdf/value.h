#pragma once
// The library's own PDF values: small value types with ordered
// dictionaries, so that every dictionary the library writes keeps the entry
// order it was built in. Indirect references stay references; reading
// through them is the business of Document and Update.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pdf/bytes.h"

namespace vpc::pdf {

struct ObjId {
  uint32_t num = 0;
  uint16_t gen = 0;
  auto operator<=>(const ObjId&) const = default;
  // "(12, 0)"
  std::string text() const;
};

class Value;

// A dictionary whose entries keep their insertion order. Keys are names
// without the leading slash.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;

  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // Replaces an existing entry in place, or appends a new one.
  void set(std::string_view key, Value value);
  // Removes the entry and appends it again at the end.
  void set_last(std::string_view key, Value value);
  bool remove(std::string_view key);

  // Defined below Value: an Entry's size is only known there, and clang
  // instantiates these bodies where they stand.
  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

 private:
  std::vector<Entry> entries_;
};

using Array = std::vector<Value>;

struct Null {
  bool operator==(const Null&) const = default;
};
struct Name {
  std::string name;  // without "/"
  bool operator==(const Name&) const = default;
};
struct String {
  std::string bytes;
  bool hex = false;  // written as <...> instead of (...)
  bool operator==(const String&) const = default;
};
struct Real {
  double value = 0;
  // The text an input real was written with, kept so that a copied object
  // writes the same number back. Empty for reals the library makes.
  std::string text;
};
struct Stream {
  Dict dict;  // /Length is written by the serialiser
  Bytes data;
};

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Real, Name, String, Array, Dict, Ref, Stream };

  Value() = default;
  Value(Null) {}
  Value(const char*) = delete;  // would silently become a bool
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint32_t v) : v_(int64_t{v}) {}
  Value(Real r) : v_(std::move(r)) {}
  Value(Name n) : v_(std::move(n)) {}
  Value(String s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(ObjId r) : v_(r) {}
  Value(Stream s) : v_(std::move(s)) {}

  static Value real(float f) { return Value(Real{static_cast<double>(f), {}}); }
  static Value name(std::string_view n) { return Value(Name{std::string(n)}); }
  static Value literal(std::string_view bytes) { return Value(String{std::string(bytes), false}); }
  static Value hex(std::string_view bytes) { return Value(String{std::string(bytes), true}); }
  static Value ref(ObjId id) { return Value(id); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_number() const { return is_int() || is_real(); }
  bool is_name() const { return kind() == Kind::Name; }
  bool is_name(std::string_view n) const { return is_name() && std::get<Name>(v_).name == n; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_ref() const { return kind() == Kind::Ref; }
  bool is_stream() const { return kind() == Kind::Stream; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  // Integer or real as a double; 0 for anything else.
  double number() const;
  const Real& as_real() const { return std::get<Real>(v_); }
  const std::string& as_name() const { return std::get<Name>(v_).name; }
  const String& as_string() const { return std::get<String>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Dict& as_dict() const { return std::get<Dict>(v_); }
  Dict& as_dict() { return std::get<Dict>(v_); }
  ObjId as_ref() const { return std::get<ObjId>(v_); }
  const Stream& as_stream() const { return std::get<Stream>(v_); }
  Stream& as_stream() { return std::get<Stream>(v_); }

  // The dictionary of a dictionary or of a stream; nullptr otherwise.
  const Dict* dict() const;
  Dict* dict();

 private:
  std::variant<Null, bool, int64_t, Real, Name, String, Array, Dict, ObjId, Stream> v_;
};

inline size_t Dict::size() const { return entries_.size(); }
inline bool Dict::empty() const { return entries_.empty(); }
inline std::vector<Dict::Entry>::const_iterator Dict::begin() const { return entries_.begin(); }
inline std::vector<Dict::Entry>::const_iterator Dict::end() const { return entries_.end(); }

// Shortest decimal text that reads back as the same 32-bit float, never
// with an exponent, whole values without a fraction ("2", "0.5", "-3.25").
std::string format_float(float f);

// Appends the PDF text of a value. Streams are only written as indirect
// objects (write_indirect_object); inside another value they are an error
// of the caller and are written as null.
void write_value(Bytes& out, const Value& v);
void write_value(CountedBytes& out, const Value& v);
// "n g obj\n" value "\nendobj\n"; a stream gets /Length and its data.
void write_indirect_object(Bytes& out, ObjId id, const Value& v);
void write_indirect_object(CountedBytes& out, ObjId id, const Value& v);

// The bytes between the parentheses of a literal string: backslash and
// parentheses escaped, CR and LF as \r and \n, so no reader changes them.
std::string escape_literal_bytes(std::string_view bytes);

// A PDF string's bytes as UTF-8: FE FF marks UTF-16BE, else ISO 8859-1.
std::string pdf_string_to_utf8(std::string_view bytes);

}  // namespace vpc::pdf

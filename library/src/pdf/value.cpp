/*
 * Implements the ordered dictionary and turns values into PDF text. Writing recurses from
 * write_value_at through arrays and dictionaries, while write_indirect_object_to puts the object
 * frame around a value and is the one place where stream data is written. Both are templates, so
 * the two buffer types share one body behind the public overloads. The string helpers at the end
 * convert between raw PDF string bytes and their escaped or UTF-8 forms.
 */
#include "pdf/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace vpc::pdf {

std::string ObjId::text() const {
  std::string out = "(";
  out += std::to_string(num);
  out += ", ";
  out += std::to_string(gen);
  out += ")";
  return out;
}

// Linear search in insertion order. The pointer refers into the entry vector, so appending or
// removing an entry can invalidate it.
const Value* Dict::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dict::get(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// An existing key keeps its position, so changing a value does not reorder the written dictionary.
void Dict::set(std::string_view key, Value value) {
  if (Value* v = get(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

void Dict::set_last(std::string_view key, Value value) {
  remove(key);
  entries_.emplace_back(std::string(key), std::move(value));
}

bool Dict::remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

double Value::number() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_real()) return as_real().value;
  return 0;
}

const Dict* Value::dict() const {
  if (is_dict()) return &as_dict();
  if (is_stream()) return &as_stream().dict;
  return nullptr;
}

Dict* Value::dict() {
  if (is_dict()) return &as_dict();
  if (is_stream()) return &as_stream().dict;
  return nullptr;
}

// Works on the float, not on a double, to get the short form: 0.1f gives "0.1", while the same
// value as a double would need "0.10000000149011612".
std::string format_float(float f) {
  // PDF numbers have no notation for infinity or NaN.
  if (!std::isfinite(f)) return "0";
  if (f == 0) return "0";  // also turns -0 into 0
  // Ample for fixed notation: the largest float takes 39 digits, and the smallest ones need some
  // 45 places after the point.
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

namespace {

// Tells which bytes a name may hold as they are. Space, control and non-ASCII bytes fail the range
// test; delimiters would end the name, and "#" would start an escape.
bool is_regular_name_byte(uint8_t c) {
  if (c < 0x21 || c > 0x7e) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case '{': case '}': case '/': case '%': case '#':
      return false;
    default:
      return true;
  }
}

template <class Buffer>
void write_name(Buffer& out, std::string_view name) {
  out.push_back('/');
  static const char* hexd = "0123456789ABCDEF";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. As an example, the name
  // "A B" becomes /A#20B.
  for (unsigned char c : name) {
    if (is_regular_name_byte(c)) {
      out.push_back(c);
    } else if (c == 0) {
      // The reader's stand-in for a "#" that starts no escape (names as
      // before PDF 1.2): written as the "#" it was.
      append(out, "#23");
    } else {
      out.push_back('#');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
}

template <class Buffer>
void write_value_at(Buffer& out, const Value& v, int depth) {
  // Values are built by the library or copied with a depth cap; this guard
  // only keeps a programming error from running away.
  if (depth > 256) {
    // A null keeps the enclosing array or dictionary well formed.
    append(out, "null");
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Null:
      append(out, "null");
      break;
    case Value::Kind::Bool:
      append(out, v.as_bool() ? "true" : "false");
      break;
    case Value::Kind::Integer:
      append(out, std::to_string(v.as_int()));
      break;
    case Value::Kind::Real: {
      // A real read from input as "0.50" goes out as "0.50" again. One without text is narrowed to
      // float first, which undoes the widening in Value::real().
      const Real& r = v.as_real();
      if (!r.text.empty())
        append(out, r.text);
      else
        append(out, format_float(static_cast<float>(r.value)));
      break;
    }
    case Value::Kind::Name:
      write_name(out, v.as_name());
      break;
    case Value::Kind::String: {
      const String& s = v.as_string();
      if (s.hex) {
        static const char* hexd = "0123456789ABCDEF";
        out.reserve(out.size() + s.bytes.size() * 2 + 2);
        out.push_back('<');
        for (unsigned char c : s.bytes) {
          out.push_back(hexd[c >> 4]);
          out.push_back(hexd[c & 15]);
        }
        out.push_back('>');
      } else {
        out.push_back('(');
        append(out, escape_literal_bytes(s.bytes));
        out.push_back(')');
      }
      break;
    }
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        write_value_at(out, item, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Dict: {
      append(out, "<<");
      // Each entry brings its own leading space: one entry gives "<< /A 1 >>", and an empty
      // dictionary gives "<< >>".
      for (const auto& [key, item] : v.as_dict()) {
        out.push_back(' ');
        write_name(out, key);
        out.push_back(' ');
        write_value_at(out, item, depth + 1);
      }
      append(out, " >>");
      break;
    }
    case Value::Kind::Ref:
      append(out, std::to_string(v.as_ref().num) + " " + std::to_string(v.as_ref().gen) + " R");
      break;
    case Value::Kind::Stream:
      append(out, "null");
      break;
  }
}

template <class Buffer>
void write_indirect_object_to(Buffer& out, ObjId id, const Value& v) {
  append(out, std::to_string(id.num) + " " + std::to_string(id.gen) + " obj\n");
  if (v.is_stream()) {
    const Stream& s = v.as_stream();
    // Works on a copy so that the caller's stream stays unchanged. An existing /Length is replaced
    // in place, whatever it held; otherwise it goes last.
    Dict d = s.dict;
    d.set("Length", Value(static_cast<int64_t>(s.data.size())));
    write_value_at(out, Value(std::move(d)), 0);
    append(out, "\nstream\n");
    // The data is written exactly as stored, so /Filter in the dictionary has to describe these
    // bytes already.
    append(out, std::span<const uint8_t>(s.data));
    // The line break before "endstream" is not counted in /Length.
    append(out, "\nendstream");
  } else {
    write_value_at(out, v, 0);
  }
  append(out, "\nendobj\n");
}

}  // namespace

// A bare CR inside a literal string would be read back as LF, hence the escapes for line ends.
// Other bytes, zero and non-ASCII ones included, pass unchanged.
std::string escape_literal_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The casts matter where char is signed, since a plain char would not compare equal to 0xFE. The
// bytes FE FF 00 41 give "A": the mark is cut off before conversion.
std::string pdf_string_to_utf8(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
    return utf16be_to_utf8(bytes.substr(2));
  return latin1_to_utf8(bytes);
}

void write_value(Bytes& out, const Value& v) { write_value_at(out, v, 0); }
void write_value(CountedBytes& out, const Value& v) { write_value_at(out, v, 0); }

void write_indirect_object(Bytes& out, ObjId id, const Value& v) { write_indirect_object_to(out, id, v); }
void write_indirect_object(CountedBytes& out, ObjId id, const Value& v) { write_indirect_object_to(out, id, v); }

}  // namespace vpc::pdf

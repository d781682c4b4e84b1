#include "pdf/repair.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/diag.h"

namespace vpc::pdf {

namespace {

bool is_white(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_delim(uint8_t c) {
  return is_white(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  return as_text(hay).find(needle) != std::string_view::npos;
}

// Every same-line startxref patched in a private copy; nothing when none.
std::optional<CountedBytes> patch_same_line_startxref(std::span<const uint8_t> in) {
  static constexpr std::string_view key = "startxref";
  std::optional<CountedBytes> copy;
  std::string_view text = as_text(in);
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    size_t after = at + key.size();
    if (after >= text.size()) break;  // nothing follows the window
    size_t i = after;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i > after && i < text.size() && is_digit(static_cast<uint8_t>(text[i]))) {
      if (!copy) copy.emplace(in.begin(), in.end());
      (*copy)[after] = '\n';
    }
    at = after;
  }
  return copy;
}

struct Header {
  uint32_t num;
  size_t offset;
};

// Parses the object header ending with "obj" at `i`; the offset of the
// object number's first digit, or nothing.
std::optional<Header> header_at(std::span<const uint8_t> b, size_t i) {
  if (i == 0 || !is_white(b[i - 1])) return std::nullopt;
  if (i + 3 < b.size() && !is_delim(b[i + 3])) return std::nullopt;
  size_t k = i;
  auto skip_back = [&](auto pred) {
    size_t n = 0;
    while (k > 0 && pred(b[k - 1])) {
      --k;
      ++n;
    }
    return n;
  };
  if (skip_back(is_white) == 0) return std::nullopt;
  if (skip_back(is_digit) == 0) return std::nullopt;
  if (skip_back(is_white) == 0) return std::nullopt;
  size_t digits_end = k;
  if (skip_back(is_digit) == 0) return std::nullopt;
  if (k > 0 && !is_delim(b[k - 1])) return std::nullopt;
  uint64_t v = 0;
  for (size_t j = k; j < digits_end; ++j) {
    v = v * 10 + (b[j] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return Header{static_cast<uint32_t>(v), k};
}

// Object headers in file order; stream bodies are skipped so that bytes
// inside image or content data never pass for headers.
std::map<uint32_t, size_t> collect_headers(std::span<const uint8_t> b) {
  std::map<uint32_t, size_t> table;
  std::string_view text = as_text(b);
  size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] == 'o' && b[i + 1] == 'b' && b[i + 2] == 'j') {
      if (auto h = header_at(b, i)) table[h->num] = h->offset;
      i += 3;
      continue;
    }
    if (b[i] == 's' && text.compare(i, 6, "stream") == 0 && i > 0 && (is_white(b[i - 1]) || b[i - 1] == '>') &&
        i + 6 < b.size() && (b[i + 6] == '\r' || b[i + 6] == '\n')) {
      size_t end = text.find("endstream", i + 6);
      if (end == std::string_view::npos) break;
      i = end + 9;
      continue;
    }
    ++i;
  }
  return table;
}

struct Ref {
  uint64_t num;
  uint64_t gen;
};

// "N G R" at `i`, after white space; nothing when anything else stands there.
std::optional<Ref> ref_at(std::span<const uint8_t> b, size_t i) {
  auto skip_white = [&] {
    while (i < b.size() && is_white(b[i])) ++i;
  };
  auto number = [&]() -> std::optional<uint64_t> {
    size_t start = i;
    uint64_t v = 0;
    while (i < b.size() && is_digit(b[i])) {
      v = v * 10 + (b[i] - '0');
      if (v > UINT32_MAX) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    return v;
  };
  skip_white();
  auto num = number();
  if (!num) return std::nullopt;
  skip_white();
  auto gen = number();
  if (!gen) return std::nullopt;
  skip_white();
  if (i >= b.size() || b[i] != 'R') return std::nullopt;
  return Ref{*num, *gen};
}

std::optional<Ref> last_root(std::span<const uint8_t> b) {
  size_t at = as_text(b).rfind("/Root");
  if (at == std::string_view::npos) return std::nullopt;
  return ref_at(b, at + 5);
}

// The last occurrence of the name `key` (not a longer name it begins), or npos.
size_t last_name(std::string_view text, std::string_view key) {
  size_t at = text.size();
  while (at > 0 && (at = text.rfind(key, at - 1)) != std::string_view::npos) {
    size_t after = at + key.size();
    if (after >= text.size() || is_delim(static_cast<uint8_t>(text[after]))) return at;
  }
  return std::string_view::npos;
}

// The trailer entries an encrypted file cannot be read without: the last
// "/Encrypt N G R" and "/ID [...]" of the bytes, as text for the new
// trailer. Nothing when the last /Encrypt is a dictionary written in place,
// which cannot be told apart from its surroundings safely.
std::optional<std::string> encryption_entries(std::span<const uint8_t> b) {
  std::string_view text = as_text(b);
  std::string out;
  if (size_t at = last_name(text, "/Encrypt"); at != std::string_view::npos) {
    size_t i = at + 8;
    while (i < b.size() && is_white(b[i])) ++i;
    if (text.compare(i, 2, "<<") == 0) return std::nullopt;
    // Anything else than a reference is a mention, in a string for one.
    if (auto ref = ref_at(b, at + 8))
      out += " /Encrypt " + std::to_string(ref->num) + " " + std::to_string(ref->gen) + " R";
  }
  if (out.empty()) return out;
  if (size_t at = last_name(text, "/ID"); at != std::string_view::npos) {
    size_t i = at + 3;
    while (i < b.size() && is_white(b[i])) ++i;
    size_t close = i < b.size() && b[i] == '[' ? text.find(']', i) : std::string_view::npos;
    if (close != std::string_view::npos && close - i < 1024) out += " /ID " + std::string(text.substr(i, close + 1 - i));
  }
  return out;
}

// A file without any header gets one before its objects, so that the
// update's own header line is never taken for the file's.
bool has_header(std::span<const uint8_t> b) {
  return as_text(b.first(std::min<size_t>(b.size(), 1024))).find("%PDF-") != std::string_view::npos;
}

std::optional<CountedBytes> rebuilt_buffer(std::span<const uint8_t> in) {
  // Offsets count from the header, as the reader counts them.
  const size_t frame = header_offset(in);
  const std::string_view lead = has_header(in) ? "" : "%PDF-1.4\n";
  auto table = collect_headers(in);
  std::erase_if(table, [&](const auto& e) { return e.second < frame; });
  if (table.empty()) return std::nullopt;
  auto root = last_root(in);
  if (!root) return std::nullopt;
  auto encryption = encryption_entries(in);
  if (!encryption) return std::nullopt;
  std::string_view text = as_text(in);
  size_t endobj = text.rfind("endobj");
  size_t keep = endobj == std::string_view::npos ? in.size() : endobj + 6;

  std::string xref = "xref\n0 1\n0000000000 65535 f \n";
  for (auto it = table.begin(); it != table.end();) {
    auto run_end = it;
    uint32_t count = 0;
    while (run_end != table.end() && run_end->first == it->first + count) {
      ++run_end;
      ++count;
    }
    xref += std::to_string(it->first) + " " + std::to_string(count) + "\n";
    for (; it != run_end; ++it) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", it->second + lead.size() - frame);
      xref += line;
    }
  }
  CountedBytes out;
  out.reserve(lead.size() + keep + xref.size() + encryption->size() + 128);
  append(out, lead);
  out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(keep));
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  uint64_t xref_at = out.size() - frame;
  append(out, xref);
  append(out, "trailer\n<< /Size " + std::to_string(uint64_t{table.rbegin()->first} + 1) + " /Root " +
                  std::to_string(root->num) + " " + std::to_string(root->gen) + " R" + *encryption +
                  " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n");
  return out;
}

}  // namespace

std::variant<std::shared_ptr<Document>, LoadError> load_pdf_tolerant(ByteSource input,
                                                                     const std::optional<std::string>& password) {
  auto first = Document::open(input, password);
  if (first.index() == 0) return first;
  LoadError error = std::get<LoadError>(std::move(first));
  if (!error.startxref_unreadable) return error;
  auto patched = patch_same_line_startxref(input.bytes());
  if (!patched) return error;
  auto second = Document::open(input, ByteSource::own(std::move(*patched)), password);
  if (second.index() != 0) return error;
  diag_line(kSameLineNotice);
  return second;
}

namespace {
// An encrypted input opened without a password says so plainly; a wrong
// password keeps the reader's own words.
std::optional<LibraryError> password_failure(const LoadError& error, const std::optional<std::string>& password) {
  if (!error.password_refused || password) return std::nullopt;
  return LibraryError::pdf("PDF is encrypted but no usable password was provided (pdf_password is null)");
}

// What a failed load tells the caller: the plain text for a missing
// password, else the reader's own words.
LibraryError load_failure(const LoadError& error, const std::optional<std::string>& password) {
  if (auto e = password_failure(error, password)) return *e;
  return LibraryError::pdf("load PDF: " + error.text);
}
}  // namespace

Result<std::shared_ptr<Document>> load_pdf(ByteSource input, const std::optional<std::string>& password) {
  auto r = load_pdf_tolerant(std::move(input), password);
  if (r.index() != 0) return load_failure(std::get<LoadError>(r), password);
  return std::get<0>(std::move(r));
}

namespace {
// The rebuilt buffer, loaded; the reader's error when it was built but
// refused, and an empty error when it couldn't be built.
std::variant<std::shared_ptr<Document>, LoadError> open_rebuilt(std::span<const uint8_t> in,
                                                                const std::optional<std::string>& password) {
  auto rebuilt = rebuilt_buffer(in);
  if (!rebuilt) return LoadError{};
  return Document::open(ByteSource::own(std::move(*rebuilt)), password);
}

// A file without a header loads, but the update's own header line would
// be taken for the file's by some readers and none at all by others
// (MuPDF then repairs the file and misreads the byte range): an unsigned one
// is rebuilt with a header before its objects, a signed one refused.
Result<std::shared_ptr<Document>> add_header(std::span<const uint8_t> in, const std::optional<std::string>& password) {
  const LibraryError refused = LibraryError::pdf(std::string(kNoHeaderText));
  if (contains(in, "/ByteRange") || contains(in, "/DocTimeStamp") || contains(in, "/ObjStm")) return refused;
  auto doc = open_rebuilt(in, password);
  if (doc.index() != 0) return refused;
  diag_line(kHeaderAddedNotice);
  return std::get<0>(std::move(doc));
}
}  // namespace

Result<std::shared_ptr<Document>> rebuild_xref(ByteSource input, const std::optional<std::string>& password) {
  auto r = load_pdf_tolerant(input, password);
  if (r.index() == 0) {
    if (!has_header(input.bytes())) return add_header(input.bytes(), password);
    return std::get<0>(std::move(r));
  }
  const LoadError& error = std::get<LoadError>(r);
  if (auto e = password_failure(error, password)) return *e;
  if (!error.cross_reference) return LibraryError::pdf("load PDF: " + error.text);
  auto in = input.bytes();
  if (contains(in, "/ByteRange") || contains(in, "/DocTimeStamp"))
    return LibraryError::pdf("load PDF: " + error.text + std::string(kSignedSuffix));
  // Headers can't see objects inside object streams, and a rebuilt classic
  // table can't point into them.
  if (contains(in, "/ObjStm")) return LibraryError::pdf("load PDF: " + error.text + std::string(kObjectStreamSuffix));
  auto doc = open_rebuilt(in, password);
  if (doc.index() != 0) {
    // The table was mended; what stopped the reader then is the password,
    // said as for a file whose table was sound.
    const LoadError& again = std::get<LoadError>(doc);
    if (again.password_refused) return load_failure(again, password);
    return LibraryError::pdf("load PDF: " + error.text + std::string(kRepairFailedSuffix));
  }
  diag_line(kRebuiltNotice);
  return std::get<0>(std::move(doc));
}

}  // namespace vpc::pdf

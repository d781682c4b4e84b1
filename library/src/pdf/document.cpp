#include "pdf/document.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "base/diag.h"
#include "pdf/qpdf_model.h"

namespace vpc::pdf {

namespace {

bool is_white(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

LoadError classify(std::string text) {
  LoadError e;
  std::string l = lower_ascii(text);
  auto has = [&](const char* w) { return l.find(w) != std::string::npos; };
  e.startxref_unreadable = has("startxref") && !has("prev") && !has("xrefstm");
  e.cross_reference = has("xref") || has("trailer") || has("cross reference") || has("root dictionary");
  e.text = std::move(text);
  return e;
}

Value convert(QPDFObjectHandle h, bool with_stream_data, int depth) {
  if (depth > kMaxNesting) return Value();
  if (depth > 0 && h.isIndirect()) return Value(ObjId{static_cast<uint32_t>(h.getObjectID()), static_cast<uint16_t>(h.getGeneration())});
  switch (h.getTypeCode()) {
    case ::ot_boolean:
      return Value(h.getBoolValue());
    case ::ot_integer:
      return Value(static_cast<int64_t>(h.getIntValue()));
    case ::ot_real: {
      std::string t = h.getRealValue();
      return Value(Real{std::strtod(t.c_str(), nullptr), t});
    }
    case ::ot_name: {
      std::string n = h.getName();
      return Value(Name{n.empty() ? n : n.substr(1)});
    }
    case ::ot_string: {
      std::string s = h.getStringValue();
      bool binary = std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u > 0x7e;
      });
      return Value(String{std::move(s), binary});
    }
    case ::ot_array: {
      Array a;
      int n = h.getArrayNItems();
      a.reserve(static_cast<size_t>(std::max(n, 0)));
      for (int i = 0; i < n; ++i) a.push_back(convert(h.getArrayItem(i), with_stream_data, depth + 1));
      return Value(std::move(a));
    }
    case ::ot_dictionary: {
      Dict d;
      for (const auto& key : h.getKeys()) d.set(key.substr(1), convert(h.getKey(key), with_stream_data, depth + 1));
      return Value(std::move(d));
    }
    case ::ot_stream: {
      Stream s;
      s.dict = convert(h.getDict(), with_stream_data, depth + 1).as_dict();
      if (with_stream_data) {
        auto buf = h.getRawStreamData();
        if (buf) s.data.assign(buf->getBuffer(), buf->getBuffer() + buf->getSize());
      }
      return Value(std::move(s));
    }
    default:
      return Value();
  }
}

// Indirect objects that the signature reads or copies and that read as null:
// a damaged one of them (named by a warning) fails the load.
using ObjSet = std::set<QPDFObjGen>;

void note_if_null(QPDFObjectHandle h, ObjSet& nulls) {
  if (h.isIndirect() && h.isNull()) nulls.insert(h.getObjGen());
}

bool is_delimiter(uint8_t c) {
  return is_white(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

// Reads "num gen obj <<" at `at` and the top level of that dictionary,
// without the object model: true only for a plain page (/Type /Page, no
// /Kids). Anything unusual answers false and the object model decides.
bool looks_like_page(std::span<const uint8_t> b, size_t at, QPDFObjGen og) {
  static constexpr size_t kScanLimit = 1 << 16;
  const size_t end = std::min(b.size(), at + kScanLimit);
  size_t i = at;
  auto number = [&](int want) {
    size_t start = i;
    uint64_t v = 0;
    while (i < end && i - start < 10 && b[i] >= '0' && b[i] <= '9') v = v * 10 + (b[i++] - '0');
    return i > start && v == static_cast<uint64_t>(want);
  };
  auto blanks = [&] {
    size_t start = i;
    while (i < end && is_white(b[i])) ++i;
    return i > start;
  };
  auto skip = [&] {
    for (;;) {
      blanks();
      if (i < end && b[i] == '%') {
        while (i < end && b[i] != '\n' && b[i] != '\r') ++i;
        continue;
      }
      return;
    }
  };
  if (!number(og.getObj()) || !blanks() || !number(og.getGen()) || !blanks()) return false;
  if (end - i < 3 || as_text(b.subspan(i, 3)) != "obj") return false;
  i += 3;
  skip();
  if (end - i < 2 || b[i] != '<' || b[i + 1] != '<') return false;
  i += 2;
  int depth = 1;
  bool after_type = false, page = false, other_type = false, kids = false;
  while (depth > 0) {
    skip();
    if (i >= end) return false;
    const uint8_t c = b[i];
    const bool top = depth == 1;
    bool was_type = false;
    if (c == '<' && i + 1 < end && b[i + 1] == '<') {
      ++depth, i += 2;
    } else if (c == '>' && i + 1 < end && b[i + 1] == '>') {
      --depth, i += 2;
    } else if (c == '[') {
      ++depth, ++i;
    } else if (c == ']') {
      --depth, ++i;
    } else if (c == '(') {
      int parens = 0;
      for (; i < end; ++i) {
        if (b[i] == '\\') {
          ++i;
        } else if (b[i] == '(') {
          ++parens;
        } else if (b[i] == ')' && --parens == 0) {
          break;
        }
      }
      if (i >= end) return false;
      ++i;
    } else if (c == '<') {
      while (i < end && b[i] != '>') ++i;
      if (i >= end) return false;
      ++i;
    } else if (c == '/') {
      size_t start = i++;
      while (i < end && !is_delimiter(b[i])) ++i;
      std::string_view name = as_text(b.subspan(start, i - start));
      if (top && after_type) {
        (name == "/Page" ? page : other_type) = true;
      } else if (top) {
        was_type = name == "/Type";
        kids = kids || name == "/Kids";
      }
    } else if (c == ')' || c == '>' || c == '{' || c == '}') {
      return false;
    } else {
      while (i < end && !is_delimiter(b[i])) ++i;
      if (top && after_type) other_type = true;  // /Type through a reference, say
    }
    if (top) after_type = was_type;
  }
  return page && !other_type && !kids;
}

// Collects the pages in tree order without trusting the tree: every node is
// visited once and the walk stops at kMaxNesting levels. A page object that
// /Kids names again is a page again, as readers count it. The nodes go
// through the object model; a page whose bytes at its table offset show a
// plain page dictionary is taken without resolving it, so that a document
// of many pages is not read whole. Every other kid is resolved, so an
// unreadable page still fails the load.
class PageWalk {
 public:
  PageWalk(std::span<const uint8_t> bytes, uint64_t frame, const std::map<QPDFObjGen, QPDFXRefEntry>& xref,
           ObjSet& nulls)
      : bytes_(bytes), frame_(frame), xref_(xref), nulls_(nulls) {}

  // A direct kid or a page named again: its place in the page list, its
  // parent and its index there.
  struct Direct {
    size_t position;
    ObjId parent;
    uint32_t kid;
    bool repeat = false;
  };

  void node(QPDFObjectHandle node, int depth, std::vector<ObjId>& out, std::vector<Direct>& direct) {
    if (depth > kMaxNesting || !node.isIndirect()) return;
    note_if_null(node, nulls_);
    if (!node.isDictionary()) return;
    if (!seen_.insert(node.getObjGen()).second) return;
    if (!is_node(node)) {
      pages_.insert(node.getObjGen());
      out.push_back(id_of(node));
      return;
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return;
    uint32_t index = 0;
    for (auto& kid : kids.aitems()) {
      if (!kid.isIndirect()) {
        // A direct page dictionary, which readers take as a page.
        if (kid.isDictionary() && !is_node(kid)) {
          direct.push_back({out.size(), id_of(node), index});
          out.push_back(ObjId{});
        }
      } else if (pages_.count(kid.getObjGen())) {
        direct.push_back({out.size(), id_of(node), index, true});
        out.push_back(ObjId{});
      } else if (cheap_page(kid.getObjGen())) {
        seen_.insert(kid.getObjGen());
        pages_.insert(kid.getObjGen());
        out.push_back(id_of(kid));
      } else {
        this->node(kid, depth + 1, out, direct);
      }
      ++index;
    }
  }

 private:
  static bool is_node(QPDFObjectHandle h) {
    QPDFObjectHandle kids = h.getKey("/Kids");
    QPDFObjectHandle type = h.getKey("/Type");
    return type.isNameAndEquals("/Pages") || (kids.isArray() && !type.isNameAndEquals("/Page"));
  }
  static ObjId id_of(QPDFObjectHandle h) {
    return ObjId{static_cast<uint32_t>(h.getObjectID()), static_cast<uint16_t>(h.getGeneration())};
  }
  bool cheap_page(QPDFObjGen og) const {
    auto it = xref_.find(og);
    if (it == xref_.end() || it->second.getType() != 1) return false;
    uint64_t at = static_cast<uint64_t>(it->second.getOffset()) + frame_;
    return at < bytes_.size() && looks_like_page(bytes_, static_cast<size_t>(at), og);
  }

  std::span<const uint8_t> bytes_;
  uint64_t frame_;
  const std::map<QPDFObjGen, QPDFXRefEntry>& xref_;
  ObjSet& nulls_;
  ObjSet seen_;
  ObjSet pages_;
};

// The form's field tree, through /Fields and /Kids.
void walk_fields(QPDFObjectHandle list, int depth, ObjSet& seen, ObjSet& nulls) {
  if (depth > kMaxNesting || !list.isArray()) return;
  for (auto& item : list.aitems()) {
    if (!item.isIndirect()) continue;
    note_if_null(item, nulls);
    if (!item.isDictionary() || !seen.insert(item.getObjGen()).second) continue;
    QPDFObjectHandle kids = item.getKey("/Kids");
    note_if_null(kids, nulls);
    walk_fields(kids, depth + 1, seen, nulls);
  }
}

// Reads the objects besides the pages that a signature reads or copies: the
// form with its fields and the top of the structure tree.
void read_form_and_structure(QPDFObjectHandle root, ObjSet& nulls) {
  QPDFObjectHandle form = root.getKey("/AcroForm");
  note_if_null(form, nulls);
  if (form.isDictionary()) {
    QPDFObjectHandle fields = form.getKey("/Fields");
    note_if_null(fields, nulls);
    ObjSet seen;
    walk_fields(fields, 0, seen, nulls);
  }
  QPDFObjectHandle tree = root.getKey("/StructTreeRoot");
  note_if_null(tree, nulls);
  if (tree.isDictionary()) {
    note_if_null(tree.getKey("/ParentTree"), nulls);
    note_if_null(tree.getKey("/K"), nulls);
  }
}

// "object 12 0", as the reader names the object a message is about.
std::optional<QPDFObjGen> named_object(const QPDFExc& w) {
  const std::string& what = w.getObject();
  int num = 0, gen = 0;
  char tail = 0;
  if (std::sscanf(what.c_str(), "object %d %d%c", &num, &gen, &tail) != 2) return std::nullopt;
  return QPDFObjGen(num, gen);
}

// A value from the file made fit for one diagnostic line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (text.size() > 300) out += "...";
  return out;
}

// Caps the decoded size of a stream: decoding stops by exception at the limit.
class LimitedBuffer : public Pipeline {
 public:
  LimitedBuffer(size_t limit) : Pipeline("limited buffer", nullptr), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - std::min(limit_, bytes.size())) {
      over = true;
      throw std::length_error("decoded stream too large");
    }
    bytes.insert(bytes.end(), data, data + len);
  }
  void finish() override {}
  Bytes bytes;
  bool over = false;

 private:
  size_t limit_;
};

}  // namespace

Value value_from_model(QPDFObjectHandle h, bool with_stream_data) { return convert(h, with_stream_data, 0); }

std::optional<uint64_t> last_startxref_offset(std::span<const uint8_t> bytes) {
  static constexpr std::string_view key = "startxref";
  std::string_view text = as_text(bytes);
  size_t at = text.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + key.size();
  while (i < text.size() && is_white(static_cast<uint8_t>(text[i]))) ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return v;
}

size_t header_offset(std::span<const uint8_t> bytes) {
  // Where the reader looks for the header: the first 1024 bytes.
  size_t at = as_text(bytes.first(std::min<size_t>(bytes.size(), 1024))).find("%PDF-");
  return at == std::string_view::npos ? 0 : at;
}

Document::Document() = default;
Document::~Document() = default;

std::variant<std::shared_ptr<Document>, LoadError> Document::open(ByteSource bytes,
                                                                  const std::optional<std::string>& password) {
  ByteSource model = bytes;
  return open(std::move(bytes), std::move(model), password);
}

std::variant<std::shared_ptr<Document>, LoadError> Document::open(ByteSource bytes, ByteSource model_bytes,
                                                                  const std::optional<std::string>& password) {
  std::shared_ptr<Document> doc(new Document());
  doc->source_ = std::move(bytes);
  doc->model_source_ = std::move(model_bytes);
  // Until the cross-reference data is read, every damage the model reports
  // is damage to that data.
  bool reading_xref = true;
  try {
    doc->qpdf_ = std::make_unique<QPDF>();
    QPDF& q = *doc->qpdf_;
    q.setAttemptRecovery(false);
    q.setSuppressWarnings(true);
    auto data = doc->model_source_.bytes();
    q.processMemoryFile("input", reinterpret_cast<const char*>(data.data()), data.size(),
                        password ? password->c_str() : nullptr);
    reading_xref = false;
    QPDFObjectHandle trailer = q.getTrailer();
    // A document without a catalog is not loaded (the model's error).
    QPDFObjectHandle root = q.getRoot();
    auto base = doc->source_.bytes();
    doc->header_offset_ = vpc::pdf::header_offset(base);
    const std::map<QPDFObjGen, QPDFXRefEntry> xref = q.getXRefTable();
    for (const auto& [og, entry] : xref) {
      (void)entry;
      if (og.getObj() > 0) doc->highest_ = std::max(doc->highest_, static_cast<uint32_t>(og.getObj()));
    }
    Value t = convert(trailer, false, 0);
    if (t.is_dict()) doc->trailer_ = std::move(t.as_dict());
    if (const Value* size = doc->trailer_.get("Size"); size && size->is_int() && size->as_int() > 0)
      doc->previous_size_ = static_cast<uint64_t>(size->as_int());
    ObjSet nulls;
    std::vector<PageWalk::Direct> direct;
    PageWalk(data, doc->header_offset_, xref, nulls).node(root.getKey("/Pages"), 0, doc->pages_, direct);
    // Direct pages are numbered above everything the update would number
    // from, so that an update copying one writes it under that number.
    uint64_t next = std::max<uint64_t>(doc->highest_, doc->previous_size_ ? doc->previous_size_ - 1 : 0) + 1;
    for (const auto& d : direct) {
      if (next >= UINT32_MAX) throw std::length_error("too many objects");
      const auto num = static_cast<uint32_t>(next++);
      doc->pages_[d.position] = ObjId{num, 0};
      doc->direct_pages_[num] = DirectPage{d.parent, d.kid};
      if (d.repeat) doc->repeated_pages_.push_back(ObjId{num, 0});
      doc->highest_ = num;
    }
    read_form_and_structure(root, nulls);
    doc->encrypted_ = q.isEncrypted();
    if (auto off = last_startxref_offset(base)) {
      doc->previous_xref_ = *off;
      size_t i = *off >= base.size() ? base.size()
                                     : static_cast<size_t>(std::min<uint64_t>(*off + doc->header_offset_, base.size()));
      while (i < base.size() && is_white(base[i])) ++i;
      doc->xref_kind_ = as_text(base.subspan(i)).starts_with("xref") ? XrefKind::Table : XrefKind::Stream;
    }
    // Warnings alone do not fail the load (readers take such files), nor
    // lead to a repair; an object the signature needs that could not be
    // read does fail it, as a throw would.
    auto warnings = q.getWarnings();
    for (const auto& w : warnings) {
      auto og = named_object(w);
      if (!og || !nulls.count(*og)) continue;
      // Not readable where the table says it is: what a rebuilt table mends.
      LoadError error = classify(w.what());
      error.cross_reference = true;
      return error;
    }
    if (!warnings.empty())
      diag_line("PDF read with " + std::to_string(warnings.size()) + " warning(s) of the PDF reader; the first: " +
                printable(warnings.front().what()));
  } catch (const QPDFExc& e) {
    LoadError error = classify(e.what());
    error.password_refused = e.getErrorCode() == qpdf_e_password;
    // Reading the cross-reference data failed (a stream that doesn't
    // decode, say); trouble with the security handler is no such damage.
    if (reading_xref && !error.password_refused && lower_ascii(error.text).find("encrypt") == std::string::npos)
      error.cross_reference = true;
    return error;
  } catch (const std::exception& e) {
    return classify(e.what());
  }
  return doc;
}

std::optional<ObjId> Document::root_id() const {
  const Value* r = trailer_.get("Root");
  if (r && r->is_ref()) return r->as_ref();
  return std::nullopt;
}

std::optional<Document::DirectPage> Document::direct_page(ObjId id) const {
  auto it = direct_pages_.find(id.num);
  if (it == direct_pages_.end() || id.gen != 0) return std::nullopt;
  return it->second;
}

QPDFObjectHandle Document::page_handle(ObjId id) const {
  if (auto d = direct_page(id)) {
    QPDFObjectHandle kids = qpdf_->getObject(static_cast<int>(d->parent.num), d->parent.gen).getKey("/Kids");
    if (kids.isArray() && static_cast<int>(d->kid) < kids.getArrayNItems()) return kids.getArrayItem(static_cast<int>(d->kid));
    return QPDFObjectHandle::newNull();
  }
  return qpdf_->getObject(static_cast<int>(id.num), id.gen);
}

std::optional<Value> Document::object(ObjId id, bool with_stream_data) const {
  try {
    QPDFObjectHandle h = page_handle(id);
    if (h.isNull()) return std::nullopt;
    Value v = convert(h, with_stream_data, 0);
    // Its place in /Kids says whose kid it is: a page named again may
    // stand under another node than its /Parent says.
    if (auto d = direct_page(id); d && v.is_dict()) v.as_dict().set("Parent", Value::ref(d->parent));
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Value> Document::resolve(const Value& v) const {
  if (v.is_ref()) return object(v.as_ref());
  return v;
}

std::optional<Bytes> Document::decoded_stream(ObjId id, size_t limit) const {
  try {
    QPDFObjectHandle h = qpdf_->getObject(static_cast<int>(id.num), id.gen);
    if (!h.isStream()) return std::nullopt;
    LimitedBuffer sink(limit);
    bool ok = h.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false);
    if (!ok || sink.over) return std::nullopt;
    return std::move(sink.bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vpc::pdf

/*
 * Finds the first page that shows a wanted text and returns where its first character stands. For
 * each page in number order, the content streams are decoded and joined, the fonts are loaded, and
 * a tokenizer loop hands operators with their operands to a reader that tracks matrices and text
 * state. The reader appends characters to one string and a box per code point to a parallel list,
 * so a match at a byte offset can be turned into a box index. A page that can't be read is passed
 * over and the search goes on.
 */
#include "pdf/text_search.h"

#include "pdf/qpdf_headers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <variant>

#include "base/utf8.h"

namespace vpc::pdf {
namespace {

// Applies to a single decoded stream, to raw data used in its place, and to the joined content of
// a page.
constexpr size_t kMaxPageContent = 64u << 20;  // decoded bytes per page
constexpr size_t kMaxMapEntries = 1u << 17;    // ToUnicode entries per map
// Open arrays and open dictionaries are counted separately against this limit.
constexpr int kMaxNesting = 64;

// ---- UTF helpers -------------------------------------------------------

constexpr uint32_t kReplacement = 0xFFFD;

// Counts code points by skipping continuation bytes (10xxxxxx): the three bytes of "aé" give 2.
// The reader's boxes are counted the same way, which is what lets the search index them.
size_t utf8CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- ToUnicode ---------------------------------------------------------

struct CmapToken {
  enum Kind { Hex, ArrayOpen, ArrayClose, Directive } kind;
  std::string text;
};

// Reduces a CMap to hex strings, brackets and the six directives the parser acts on; other words,
// names and plain numbers vanish. A dictionary's "<<" yields a Hex token with non-hex text, which
// hexNumber later refuses.
std::vector<CmapToken> tokenizeCmap(std::string_view s) {
  static const std::array<std::string_view, 6> directives = {"begincodespacerange", "endcodespacerange",
                                                             "beginbfchar",         "endbfchar",
                                                             "beginbfrange",        "endbfrange"};
  std::vector<CmapToken> toks;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '<') {
      size_t end = s.find('>', i + 1);
      // An unclosed string takes the rest of the input, and the next index then lies past the end
      // and stops the loop.
      if (end == std::string_view::npos) end = s.size();
      toks.push_back({CmapToken::Hex, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '[') {
      toks.push_back({CmapToken::ArrayOpen, {}});
      ++i;
    } else if (c == ']') {
      toks.push_back({CmapToken::ArrayClose, {}});
      ++i;
    } else if (c < 0x80 && std::isalpha(c)) {
      // The whole word is consumed before the comparison, so a directive name inside a longer word
      // doesn't match.
      size_t j = i;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && std::isalnum(static_cast<unsigned char>(s[j])))
        ++j;
      std::string_view word = s.substr(i, j - i);
      if (std::find(directives.begin(), directives.end(), word) != directives.end()) {
        toks.push_back({CmapToken::Directive, std::string(word)});
      }
      i = j;
    } else {
      ++i;
    }
  }
  return toks;
}

// Gives nothing for empty text, for a character that isn't a hex digit (spaces included) and for
// values over 32 bits.
std::optional<uint32_t> hexNumber(const std::string& h) {
  if (h.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : h) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                       : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
    // Tested after every digit, so the 64-bit accumulator can't overflow however long the text is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Reads a bfchar or bfrange target as UTF-16BE, which may hold several characters: "00660069"
// becomes "fi". An odd number of digits or of resulting bytes is refused.
std::optional<std::string> hexUtf16Text(const std::string& h) {
  if (h.empty() || h.size() % 2) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < h.size(); i += 2) {
    if (auto b = hexNumber(h.substr(i, 2))) bytes.push_back(static_cast<char>(*b));
  }
  if (bytes.size() % 2) return std::nullopt;
  return utf16be_to_utf8(bytes);
}

// ---- content operands --------------------------------------------------

struct Operand {
  // Other stands for operands whose value isn't needed. They still take a place, so that checks on
  // the operand count hold.
  enum Kind { Number, Name, String, Array, Other } kind = Other;
  double number = 0;
  std::string text;  // name (with '/') or string bytes
  std::vector<Operand> items;
};

// ---- fonts -------------------------------------------------------------

struct PageFont {
  // Widths and heights are in thousandths of the font size. The defaults serve fonts that lack the
  // matching entries.
  uint32_t firstChar = 0;
  std::vector<float> widths;
  float ascent = 750;
  float descent = -220;
  std::optional<ToUnicodeMap> toUnicode;

  float width(uint32_t code) const {
    // The lower bound is tested first because the subtraction is unsigned and would wrap. With
    // firstChar 32 and three widths, codes 32 to 34 are found and others get 500.
    if (code >= firstChar && code - firstChar < widths.size()) return widths[code - firstChar];
    return 500;
  }
};

bool isNumber(QPDFObjectHandle o) { return o.isInteger() || o.isReal(); }

// Stops collecting past the cap, so a hostile stream can't exhaust memory.
class CappedSink : public Pipeline {
 public:
  explicit CappedSink(std::string& out) : Pipeline("capped", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (overflow) return;
    if (out_.size() + len > kMaxPageContent) {
      overflow = true;
      // Throwing ends the decoding at once instead of letting the filter run on with its output
      // ignored.
      throw std::length_error("decoded content exceeds the per-page limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool overflow = false;

 private:
  std::string& out_;
};

// Returns the decoded bytes. With rawOnFailure, a stream that fails to decode is returned as
// stored, which suits a ToUnicode map but not page content.
std::optional<std::string> decodedStream(QPDFObjectHandle stream, bool rawOnFailure) {
  std::string out;
  CappedSink sink(out);
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // Checked before the result, so that a stream over the limit counts as unreadable and isn't
  // retried as raw data.
  if (sink.overflow) return std::nullopt;
  if (ok) return out;
  if (!rawOnFailure) return std::nullopt;
  try {
    auto raw = stream.getRawStreamData();
    if (raw->getSize() > kMaxPageContent) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PageFont buildFont(QPDFObjectHandle font) {
  PageFont f;
  auto fc = font.getKey("/FirstChar");
  if (fc.isInteger()) {
    long long v = fc.getIntValue();
    // A negative or oversized first code falls back to 0.
    f.firstChar = v >= 0 && v <= 0xFFFFFFFFLL ? static_cast<uint32_t>(v) : 0;
  }
  auto widths = font.getKey("/Widths");
  if (widths.isArray()) {
    const int n = std::min(widths.getArrayNItems(), 1 << 17);
    for (int i = 0; i < n; ++i) {
      auto w = widths.getArrayItem(i);
      // An indirect element counts as 0, as a plain reader would see it.
      f.widths.push_back(!w.isIndirect() && isNumber(w) ? static_cast<float>(w.getNumericValue()) : 0.f);
    }
  }
  auto tu = font.getKey("/ToUnicode");
  if (tu.isStream()) {
    if (auto text = decodedStream(tu, true)) {
      ToUnicodeMap m = parse_to_unicode(*text);
      // A map without entries is dropped. Kept, it would make show() turn every code into the
      // replacement character instead of reading the bytes directly.
      if (!m.entries.empty()) f.toUnicode = std::move(m);
    }
  }
  auto desc = font.getKey("/FontDescriptor");
  // Composite fonts keep the descriptor on their descendant font, so the first descendant is asked
  // when the font has none itself.
  if (!desc.isDictionary()) {
    auto desc2 = font.getKey("/DescendantFonts");
    if (desc2.isArray() && desc2.getArrayNItems() > 0) {
      auto d0 = desc2.getArrayItem(0);
      if (d0.isDictionary()) desc = d0.getKey("/FontDescriptor");
    }
  }
  if (desc.isDictionary()) {
    auto positive = [&](const char* key) -> std::optional<float> {
      auto v = desc.getKey(key);
      if (isNumber(v) && v.getNumericValue() > 0) return static_cast<float>(v.getNumericValue());
      return std::nullopt;
    };
    auto bbox = desc.getKey("/FontBBox");
    auto bboxItem = [&](int i) -> std::optional<float> {
      if (!bbox.isArray() || bbox.getArrayNItems() <= i) return std::nullopt;
      auto v = bbox.getArrayItem(i);
      if (!isNumber(v)) return std::nullopt;
      return static_cast<float>(v.getNumericValue());
    };
    // The first positive value wins, in the order Ascent, CapHeight, top of the bounding box, 750.
    // The clamp then keeps the box height plausible: an Ascent of 0 is passed over, and one of
    // 1200 becomes 1000.
    std::optional<float> asc = positive("/Ascent");
    if (!asc) asc = positive("/CapHeight");
    if (!asc) {
      auto b = bboxItem(3);
      if (b && *b > 0) asc = b;
    }
    f.ascent = std::clamp(asc.value_or(750.f), 500.f, 1000.f);
    // Only negative values count as a descent. With Descent 220 and a box bottom of -210, the
    // result is -210.
    std::optional<float> des;
    auto d = desc.getKey("/Descent");
    if (isNumber(d) && d.getNumericValue() < 0) des = static_cast<float>(d.getNumericValue());
    if (!des) {
      auto b = bboxItem(1);
      if (b && *b < 0) des = b;
    }
    f.descent = std::clamp(des.value_or(-220.f), -500.f, -50.f);
  }
  return f;
}

// Keys keep their leading slash, as the name operands of Tf do. Without font resources the map is
// empty and text is read with default metrics.
std::map<std::string, PageFont> pageFonts(QPDFObjectHandle page) {
  std::map<std::string, PageFont> fonts;
  auto res = page.getKey("/Resources");
  if (!res.isDictionary()) return fonts;
  auto fontDict = res.getKey("/Font");
  if (!fontDict.isDictionary()) return fonts;
  for (const auto& key : fontDict.getKeys()) {
    auto f = fontDict.getKey(key);
    if (f.isDictionary()) fonts.emplace(key, buildFont(f));
  }
  return fonts;
}

// ---- interpretation ----------------------------------------------------

struct Matrix {
  // Starts as the identity. Points are row vectors, so e and f hold the translation.
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // this × other: this applies first.
  Matrix operator*(const Matrix& o) const {
    return {a * o.a + b * o.c,       a * o.b + b * o.d,       c * o.a + d * o.c,
            c * o.b + d * o.d,       e * o.a + f * o.c + o.e, e * o.b + f * o.d + o.f};
  }
  std::pair<float, float> apply(float x, float y) const { return {a * x + c * y + e, b * x + d * y + f}; }
};

Matrix translation(float tx, float ty) { return {1, 0, 0, 1, tx, ty}; }

// Thrown to give up a page whose matrix operands aren't numbers. It doesn't derive from
// std::exception, so the page loop has a handler of its own for it.
struct Abandon {};

// Interprets the operators that affect text position and ignores the others. The font map is held
// by reference and font_ points into it, so the map must outlive the reader.
class PageReader {
 public:
  explicit PageReader(const std::map<std::string, PageFont>& fonts) : fonts_(fonts) {}

  std::string text;
  // Holds one entry per code point of text, in the same order; addText() grows both together.
  std::vector<std::array<float, 4>> boxes;  // x, baseline, top, bottom

  void run(const std::string& op, std::vector<Operand>& ops) {
    // Reads the first n operands without a bounds check, so callers compare the count before. A
    // wrong count skips the operator, while a wrong kind abandons the page.
    auto nums = [&](size_t n, std::array<float, 6>& out) {
      for (size_t i = 0; i < n; ++i) {
        if (ops[i].kind != Operand::Number) throw Abandon{};
        out[i] = static_cast<float>(ops[i].number);
      }
    };
    auto firstNumber = [&]() -> std::optional<float> {
      if (!ops.empty() && ops[0].kind == Operand::Number) return static_cast<float>(ops[0].number);
      return std::nullopt;
    };
    std::array<float, 6> v{};
    if (op == "q") {
      // The depth limit bounds memory when content saves without restoring.
      if (stack_.size() < 4096) stack_.push_back(ctm_);
    } else if (op == "Q") {
      if (!stack_.empty()) {
        ctm_ = stack_.back();
        stack_.pop_back();
      }
    } else if (op == "cm") {
      if (ops.size() != 6) return;
      nums(6, v);
      // The new matrix goes on the left, so it acts on coordinates before the transformation
      // already in force.
      ctm_ = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]} * ctm_;
    } else if (op == "BT") {
      tm_ = Matrix{};
    } else if (op == "Tm") {
      if (ops.size() != 6) return;
      nums(6, v);
      tm_ = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (op == "Td" || op == "TD") {
      if (ops.size() != 2) return;
      nums(2, v);
      // TD also sets the leading: "0 -14 TD" stores 14, and a later T* moves down by 14 again.
      if (op == "TD") leading_ = -v[1];
      tm_ = translation(v[0], v[1]) * tm_;
    } else if (op == "T*") {
      nextLine();
    } else if (op == "TL") {
      if (auto n = firstNumber()) leading_ = *n;
    } else if (op == "Tc") {
      if (auto n = firstNumber()) charSpacing_ = *n;
    } else if (op == "Tw") {
      if (auto n = firstNumber()) wordSpacing_ = *n;
    } else if (op == "Tz") {
      // The operand is a percentage, so 100 gives a factor of 1.
      if (auto n = firstNumber()) hScale_ = *n / 100;
    } else if (op == "Tf") {
      if (ops.size() != 2) return;
      if (ops[0].kind == Operand::Name) {
        auto it = fonts_.find(ops[0].text);
        // An unknown name clears the font, and text is then measured with the 500 default instead
        // of the previous font's widths.
        font_ = it == fonts_.end() ? nullptr : &it->second;
      }
      if (ops[1].kind == Operand::Number) fontSize_ = static_cast<float>(ops[1].number);
    } else if (op == "Tj") {
      if (!ops.empty() && ops.back().kind == Operand::String) show(ops.back().text, 0);
    } else if (op == "'" || op == "\"") {
      nextLine();
      // The string is the last operand of both operators, although the double quote takes two
      // numbers before it.
      if (!ops.empty() && ops.back().kind == Operand::String) show(ops.back().text, 0);
    } else if (op == "TJ") {
      if (ops.empty() || ops[0].kind != Operand::Array) return;
      float pen = 0;
      for (const auto& item : ops[0].items) {
        if (item.kind == Operand::Number) {
          // Adjustments are thousandths of the font size, subtracted from the position: -250 at
          // size 12 and normal scaling moves the pen forward by 3.
          pen += -(static_cast<float>(item.number) / 1000) * fontSize_ * hScale_;
        } else if (item.kind == Operand::String) {
          // The pen is carried from string to string within the array, so later pieces start where
          // earlier ones ended.
          pen = show(item.text, pen);
        }
      }
    }
  }

 private:
  void nextLine() { tm_ = translation(0, -leading_) * tm_; }

  // Width 500 at size 12 with character spacing 0.5 gives 6.5. Horizontal scaling comes last
  // because it covers the spacing too. Word spacing is added for code 32 alone.
  float advance(uint32_t code) const {
    const float w = font_ ? font_->width(code) : 500.f;
    float adv = w / 1000 * fontSize_ + charSpacing_;
    if (code == 32) adv += wordSpacing_;
    return adv * hScale_;
  }

  void addChar(uint32_t cp, float pen) { addText(std::string(), cp, pen); }

  // Adds one glyph, given as mapped text or, when that is empty, as a code point. The pen is
  // already in text space, so it isn't multiplied by the font size again.
  void addText(const std::string& utf8, uint32_t cp, float pen) {
    const Matrix r = tm_ * ctm_;
    const float asc = font_ ? font_->ascent / 1000 : 0.75f;
    const float des = font_ ? font_->descent / 1000 : -0.22f;
    auto [x, y] = r.apply(pen, 0);
    const float top = r.apply(pen, asc * fontSize_).second;
    const float bottom = r.apply(pen, des * fontSize_).second;
    if (utf8.empty()) {
      append_utf8(text, cp);
      boxes.push_back({x, y, top, bottom});
    } else {
      text += utf8;
      // All characters of one glyph share its box: a ligature mapped to "ffi" adds three equal
      // boxes, which keeps the list in step with the text.
      for (size_t i = 0, n = utf8CharCount(utf8); i < n; ++i) boxes.push_back({x, y, top, bottom});
    }
  }

  // Shows a string from the given pen position and returns the position after it. The font's map
  // has priority, then a UTF-16 byte order mark; otherwise bytes are taken as code points, so 0xE9
  // reads as "é".
  float show(const std::string& s, float pen) {
    if (font_ && font_->toUnicode) {
      const ToUnicodeMap& m = *font_->toUnicode;
      const unsigned w = m.codeWidth;
      // Codes are codeWidth bytes long, high byte first: 00 41 is 0x41 at width 2. A trailing
      // partial code is ignored.
      for (size_t i = 0; i + w <= s.size(); i += w) {
        uint32_t code = 0;
        for (unsigned k = 0; k < w; ++k) code = code << 8 | static_cast<unsigned char>(s[i + k]);
        auto it = m.entries.find(code);
        if (it != m.entries.end()) {
          addText(it->second, 0, pen);
        } else {
          // An unmapped code still leaves a character, so the text on both sides of it doesn't
          // join into a false match.
          addChar(kReplacement, pen);
        }
        pen += advance(code);
      }
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFE && static_cast<unsigned char>(s[1]) == 0xFF) {
      for (char32_t cp : decode_utf8(utf16be_to_utf8(std::string_view(s).substr(2)))) {
        addChar(cp, pen);
        // Code 63 supplies the width for every character here, as the decoded code points aren't
        // font codes.
        pen += advance(63);
      }
    } else {
      for (unsigned char c : s) {
        addChar(c, pen);
        pen += advance(c);
      }
    }
    return pen;
  }

  const std::map<std::string, PageFont>& fonts_;
  Matrix ctm_, tm_;
  std::vector<Matrix> stack_;
  float leading_ = 0, charSpacing_ = 0, wordSpacing_ = 0, hScale_ = 1, fontSize_ = 0;
  const PageFont* font_ = nullptr;
};

// Reads content tokens and feeds operators with their operands; false when
// the content can't be parsed.
bool interpret(const std::string& content, PageReader& reader) {
  auto input = std::make_shared<BufferInputSource>("content", content);
  QPDFTokenizer tok;
  // Makes the end of the content arrive as a token, which is the loop's successful exit.
  tok.allowEOF();
  std::vector<Operand> operands;
  std::vector<Operand> arrays;  // open arrays, innermost last
  int dictDepth = 0;
  // Files an operand under the innermost open array, or else in the operator's list. Contents of
  // dictionaries are dropped, since the whole dictionary becomes one operand when it closes.
  auto push = [&](Operand o) {
    if (dictDepth > 0) return;
    if (!arrays.empty()) {
      arrays.back().items.push_back(std::move(o));
    } else {
      operands.push_back(std::move(o));
    }
  };
  for (;;) {
    // The last argument has malformed input returned as a bad token instead of thrown, and the
    // page is then given up.
    QPDFTokenizer::Token t = tok.readToken(input, "content", true);
    switch (t.getType()) {
      case QPDFTokenizer::tt_eof:
        return true;
      case QPDFTokenizer::tt_bad:
        return false;
      case QPDFTokenizer::tt_integer:
      case QPDFTokenizer::tt_real: {
        Operand o;
        o.kind = Operand::Number;
        const std::string& v = t.getValue();
        const char* first = v.data();
        // std::from_chars accepts a minus sign but no plus sign.
        if (!v.empty() && *first == '+') ++first;
        if (std::from_chars(first, v.data() + v.size(), o.number).ec != std::errc()) o.kind = Operand::Other;
        push(std::move(o));
        break;
      }
      case QPDFTokenizer::tt_name: {
        Operand o;
        o.kind = Operand::Name;
        o.text = t.getValue();
        push(std::move(o));
        break;
      }
      case QPDFTokenizer::tt_string: {
        Operand o;
        o.kind = Operand::String;
        o.text = t.getValue();
        push(std::move(o));
        break;
      }
      case QPDFTokenizer::tt_array_open:
        if (dictDepth > 0) break;
        // The limit also bounds the recursion when nested operands are copied or destroyed.
        if (arrays.size() >= kMaxNesting) return false;
        arrays.push_back(Operand{Operand::Array, 0, {}, {}});
        break;
      case QPDFTokenizer::tt_array_close:
        if (dictDepth > 0) break;
        if (arrays.empty()) return false;
        {
          // The finished array is taken off the stack before push(), which must see its parent as
          // the innermost one.
          Operand done = std::move(arrays.back());
          arrays.pop_back();
          push(std::move(done));
        }
        break;
      case QPDFTokenizer::tt_dict_open:
        if (++dictDepth > kMaxNesting) return false;
        break;
      case QPDFTokenizer::tt_dict_close:
        if (dictDepth == 0) return false;
        // Only the outermost close adds an operand, so "/Span <</MCID 0>> BDC" has two.
        if (--dictDepth == 0) push(Operand{});
        break;
      case QPDFTokenizer::tt_word:
        if (!arrays.empty() || dictDepth > 0) {
          push(Operand{});
          break;
        }
        if (t.getValue() == "ID") {
          // Must come before the next read: image data is binary and would otherwise be split into
          // meaningless tokens. The image's keys were collected as operands and are discarded.
          tok.expectInlineImage(input);
          QPDFTokenizer::Token img = tok.readToken(input, "content", true);
          if (img.getType() != QPDFTokenizer::tt_inline_image) return false;
          operands.clear();
          break;
        }
        reader.run(t.getValue(), operands);
        // Operands belong to one operator. Left in place, they would spoil the next one's count.
        operands.clear();
        break;
      default:  // booleans, null, braces
        push(Operand{});
        break;
    }
  }
}

}  // namespace

// Builds the map from character codes to UTF-8 text. Stray tokens are stepped over one at a time,
// so the parser finds its place again after malformed entries.
ToUnicodeMap parse_to_unicode(std::string_view cmap) {
  ToUnicodeMap m;
  const std::vector<CmapToken> toks = tokenizeCmap(cmap);
  auto enter = [&](uint32_t code, std::string text) {
    // A full map takes no new codes but still lets a later definition replace an existing one.
    if (m.entries.size() >= kMaxMapEntries && !m.entries.count(code)) return;
    m.entries[code] = std::move(text);
  };
  size_t i = 0;
  auto isDir = [&](size_t k, const char* name) {
    return k < toks.size() && toks[k].kind == CmapToken::Directive && toks[k].text == name;
  };
  auto isHex = [&](size_t k) { return k < toks.size() && toks[k].kind == CmapToken::Hex; };
  while (i < toks.size()) {
    if (isDir(i, "begincodespacerange")) {
      ++i;
      // The first string of the block sets the code length: "0000" means 2 bytes. The minimum of 1
      // keeps show() advancing.
      if (isHex(i)) m.codeWidth = std::max<unsigned>(1, static_cast<unsigned>(toks[i].text.size() / 2));
      while (i < toks.size() && !isDir(i, "endcodespacerange")) ++i;
      ++i;
    } else if (isDir(i, "beginbfchar")) {
      ++i;
      while (i < toks.size() && !isDir(i, "endbfchar")) {
        if (isHex(i) && isHex(i + 1)) {
          auto code = hexNumber(toks[i].text);
          auto text = hexUtf16Text(toks[i + 1].text);
          if (code && text) enter(*code, *text);
          i += 2;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (isDir(i, "beginbfrange")) {
      ++i;
      while (i < toks.size() && !isDir(i, "endbfrange")) {
        // Array form, one target per code: low 10 with [<0041> <0042>] maps 0x10 to A and 0x11 to
        // B. The array's length decides how many codes are entered; the high code isn't consulted.
        if (isHex(i) && isHex(i + 1) && i + 2 < toks.size() && toks[i + 2].kind == CmapToken::ArrayOpen) {
          const uint32_t low = hexNumber(toks[i].text).value_or(0);
          size_t k = i + 3;
          uint64_t n = 0;
          while (k < toks.size() && toks[k].kind != CmapToken::ArrayClose) {
            if (toks[k].kind == CmapToken::Hex) {
              if (auto text = hexUtf16Text(toks[k].text); text && low + n <= 0xFFFFFFFFu) {
                enter(static_cast<uint32_t>(low + n), *text);
              }
              // Counted even when the target was unusable, so the following ones keep their codes.
              ++n;
            } else if (toks[k].kind == CmapToken::Directive) {
              // An unclosed array ends at the next directive, which is left for the outer loop to
              // recognise.
              break;
            }
            ++k;
          }
          i = k < toks.size() && toks[k].kind == CmapToken::ArrayClose ? k + 1 : k;
        } else if (isHex(i) && isHex(i + 1) && isHex(i + 2)) {
          auto low = hexNumber(toks[i].text);
          auto high = hexNumber(toks[i + 1].text);
          auto dst = hexNumber(toks[i + 2].text);
          if (low && high && dst && *low <= *high) {
            // Bounded by what codes of this width can name and by the map cap.
            const uint64_t widthSpan = m.codeWidth >= 4 ? (1ull << 32) : (1ull << (8 * m.codeWidth));
            // Computed in 64 bits, because a range from 0 to 0xFFFFFFFF would wrap to 0 in 32.
            // Codes 20 to 22 give 3, so target 0041 yields A, B and C.
            const uint64_t count = std::min<uint64_t>({uint64_t(*high) - *low + 1, widthSpan, kMaxMapEntries});
            for (uint64_t c = 0; c < count; ++c) {
              const uint64_t cp = uint64_t(*dst) + c;
              if (cp > 0x10FFFF) break;
              // Surrogates aren't characters. Their codes stay unmapped, while the codes after
              // them keep their offset from the range's start.
              if (cp >= 0xD800 && cp <= 0xDFFF) continue;
              std::string s;
              append_utf8(s, static_cast<char32_t>(cp));
              enter(static_cast<uint32_t>(*low + c), std::move(s));
            }
          }
          i += 3;
        } else {
          ++i;
        }
      }
      ++i;
    } else {
      ++i;
    }
  }
  return m;
}

// Joins the page's content streams in order. One unreadable part makes the whole page unreadable,
// since operators after a gap would run with the wrong state.
std::optional<std::string> page_content(QPDFObjectHandle page) {
  auto contents = page.getKey("/Contents");
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) {
    streams.push_back(contents);
  } else if (contents.isArray()) {
    for (int i = 0; i < contents.getArrayNItems(); ++i) {
      auto s = contents.getArrayItem(i);
      if (!s.isStream()) return std::nullopt;
      streams.push_back(s);
    }
  } else {
    return std::nullopt;
  }
  std::string all;
  for (auto& s : streams) {
    auto part = decodedStream(s, false);
    if (!part || all.size() + part->size() + 1 > kMaxPageContent) return std::nullopt;
    all += *part;
    // Separates the streams, so that the last token of one doesn't merge with the first of the
    // next.
    all += '\n';
  }
  return all;
}

std::optional<TextHit> find_text_in_pages(std::vector<SearchPage> pages, std::string_view wanted) {
  // An empty text would match at position 0 of any page.
  if (wanted.empty()) return std::nullopt;
  // Callers may pass pages in any order. Pages with equal numbers keep theirs.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const SearchPage& a, const SearchPage& b) { return a.number < b.number; });
  for (const auto& page : pages) {
    try {
      auto content = page_content(page.dict);
      if (!content) continue;
      const auto fonts = pageFonts(page.dict);
      PageReader reader(fonts);
      try {
        // Text gathered before a parse failure is discarded with the page.
        if (!interpret(*content, reader)) continue;
      } catch (const Abandon&) {
        continue;
      }
      const size_t at = reader.text.find(wanted);
      if (at == std::string::npos) continue;
      // In "é42" the text "42" starts at byte 2 but is character 1, so box 1 is the right one.
      const size_t index = utf8CharCount(std::string_view(reader.text).substr(0, at));
      if (index >= reader.boxes.size()) continue;
      const auto& b = reader.boxes[index];
      return TextHit{page.number, b[0], b[1], b[2], b[3]};
    } catch (const std::exception&) {
      continue;  // whatever the reader can't read counts as absent
    }
  }
  return std::nullopt;
}

}  // namespace vpc::pdf

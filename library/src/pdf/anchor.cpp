/*
 * Finds a given text on the pages of a PDF and moves a signature widget next to it. The anchor
 * step loads the input, searches the pages in order, turns the hit into a rectangle of the
 * widget's size and copies that into the widget. Blank anchor text ends the work before the input
 * is parsed.
 */
#include "pdf/anchor.h"

#include "pdf/qpdf_model.h"
#include "pdf/repair.h"

namespace vpc::pdf {
namespace {

bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the UTF-8 character at `i`; its length goes to `len` (1 for a
// byte that doesn't start a valid sequence).
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  // A stray continuation byte (0x80 to 0xBF) gives 0. The 0xFFFD returned for malformed input is
  // not a space, so trimming stops there and keeps the byte.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits: E3 80 80 has n = 3, 0xE3 & 0x0F = 3, and ends as 0x3000, a
  // space.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    if (!isUnicodeSpace(decodeAt(s, start, len))) break;
    start += len;
  }
  // Scans forward because characters vary in length; for "a b " end moves to 1, then 3.
  size_t end = start;  // one past the last character that is not a space
  for (size_t i = start; i < s.size();) {
    size_t len = 0;
    const bool space = isUnicodeSpace(decodeAt(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

std::optional<TextHit> find_text_on_pages(const Document& doc, std::string_view wanted) {
  std::vector<SearchPage> pages;
  uint32_t number = 0;
  for (const ObjId& id : doc.pages()) {
    // Counted before the page is read, so a skipped page doesn't shift later numbers.
    ++number;
    try {
      pages.push_back({number, doc.page_handle(id)});
    } catch (const std::exception&) {
      // an unreadable page object has nothing to find
    }
  }
  return find_text_in_pages(std::move(pages), wanted);
}

std::optional<AnchorPlacement> find_anchor_rect(const Document& doc, const AnchorSpec& spec, float width,
                                                float height) {
  if (trim_unicode_space(spec.text).empty()) return std::nullopt;
  auto hit = find_text_on_pages(doc, spec.text);
  if (!hit) return std::nullopt;
  AnchorPlacement p;
  p.x = hit->x + spec.gap_x;
  // The box hangs below the chosen edge: bottom 700, gap_y -5 and height 50 give y 645.
  p.y = (spec.anchor_above != 0 ? hit->top : hit->bottom) + spec.gap_y - height;
  p.width = width;
  p.height = height;
  p.page = hit->page;
  return p;
}

AnchorOutcome apply_text_anchor(std::span<const uint8_t> input, const AnchorSpec& spec, WidgetSpec* widget) {
  if (!widget || spec.anchor_above == 2 || trim_unicode_space(spec.text).empty()) return AnchorOutcome::NoAnchor;
  auto loaded = load_pdf_tolerant(ByteSource::view(input), std::nullopt);
  // A failed load leaves the widget untouched, whereas a missing text resets its page to 1.
  if (!std::holds_alternative<std::shared_ptr<Document>>(loaded)) return AnchorOutcome::NotFound;
  const auto& doc = std::get<std::shared_ptr<Document>>(loaded);
  auto placement = find_anchor_rect(*doc, spec, widget->width, widget->height);
  if (!placement) {
    widget->page = 1;
    return AnchorOutcome::NotFound;
  }
  widget->x = placement->x;
  widget->y = placement->y;
  widget->width = placement->width;
  widget->height = placement->height;
  widget->page = placement->page;
  widget->rotation.reset();  // the anchor's page rotation applies
  return AnchorOutcome::Found;
}

}  // namespace vpc::pdf

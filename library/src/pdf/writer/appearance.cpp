/*
 * Builds the PDF objects that draw a visible signature widget: an RGB image, a gray soft mask when
 * there is alpha, a Helvetica font and the form XObject whose content stream uses them.
 * build_appearance splits the pixels, compresses the planes, adds the objects to the update and
 * then writes the drawing operators as text. Text passes through two lookups by code point: one
 * gives the width used to fit a line, the other the WinAnsi byte written into the string. The
 * helpers share no state; what they make ends up in the Update.
 */
#include "pdf/writer/appearance.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace vpc::pdf {

namespace {

// Advance width in thousandths of the font size. The table starts at the space, so 'A' (65) reads
// index 33 and gives 667. Some accented Latin-1 letters are handled by ranges, and everything left
// over, control characters included, counts as 556.
int helvetica_width(char32_t cp) {
  static const short ascii[95] = {
      278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // space../
      556, 556, 556, 556, 556, 556, 556, 556, 556, 556,                                // 0-9
      278, 278, 584, 584, 584, 556, 1015,                                              // :;<=>?@
      667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833,                 // A-M
      722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611,                 // N-Z
      278, 278, 278, 469, 556, 333,                                                    // [\]^_`
      556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833,                 // a-m
      556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500,                 // n-z
      334, 260, 334, 584};                                                             // {|}~
  if (cp >= 32 && cp <= 126) return ascii[cp - 32];
  if (cp == 161 || (cp >= 204 && cp <= 207)) return 278;
  if ((cp >= 192 && cp <= 197) || (cp >= 200 && cp <= 203)) return 667;
  if (cp == 199 || cp == 209 || (cp >= 217 && cp <= 220)) return 722;
  if (cp >= 210 && cp <= 214) return 778;
  if (cp == 231 || cp == 253 || cp == 255) return 500;
  if (cp >= 236 && cp <= 239) return 222;
  return 556;
}

// ASCII and 160 to 255 keep their value, the switch moves typographic characters into 128 to 159
// (the euro sign, 8364, becomes 128), and any other code point turns into a question mark, so a
// line is never refused for its characters.
int winansi_byte(char32_t cp) {
  if (cp < 128 || (cp >= 160 && cp <= 255)) return static_cast<int>(cp);
  switch (cp) {
    case 338: return 140; case 339: return 156; case 352: return 138; case 353: return 154;
    case 376: return 159; case 381: return 142; case 382: return 158; case 402: return 131;
    case 710: return 136; case 732: return 152; case 8211: return 150; case 8212: return 151;
    case 8216: return 145; case 8217: return 146; case 8218: return 130; case 8220: return 147;
    case 8221: return 148; case 8222: return 132; case 8224: return 134; case 8225: return 135;
    case 8226: return 149; case 8230: return 133; case 8240: return 137; case 8249: return 139;
    case 8250: return 155; case 8364: return 128; case 8482: return 153;
    default: return '?';
  }
}

// Compressed only when it pays: compressed length + 19 below the raw length.
Result<Stream> image_stream(Dict dict, Bytes data) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. The call then
  // overwrites bound with the real length, which is why the buffer is cut down afterwards.
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  Bytes packed(bound);
  int rc = compress2(packed.data(), &bound, data.data(), static_cast<uLong>(data.size()), 9);
  if (rc != Z_OK) return LibraryError::pdf(std::string("compress image: ") + zError(rc));
  packed.resize(bound);
  Stream s;
  s.dict = std::move(dict);
  // For 100 raw bytes, a packed length of 80 wins (99 < 100), while 81 keeps the raw data and
  // leaves /Filter out.
  if (packed.size() + 19 < data.size()) {
    s.dict.set("Filter", Value::name("FlateDecode"));
    s.data = std::move(packed);
  } else {
    s.data = std::move(data);
  }
  return s;
}

Dict image_dict(uint32_t w, uint32_t h, const char* space) {
  Dict d;
  d.set("Type", Value::name("XObject"));
  d.set("Subtype", Value::name("Image"));
  d.set("Width", Value(w));
  d.set("Height", Value(h));
  d.set("ColorSpace", Value::name(space));
  d.set("BitsPerComponent", Value(8));
  return d;
}

std::string num(float f) { return format_float(f); }

}  // namespace

Dict helvetica_font_dictionary() {
  Dict d;
  d.set("Type", Value::name("Font"));
  d.set("Subtype", Value::name("Type1"));
  d.set("BaseFont", Value::name("Helvetica"));
  d.set("Encoding", Value::name("WinAnsiEncoding"));
  return d;
}

// "Hi" gives 722 + 222 = 944, which is 9.44 points at size 10. Kerning is not counted.
float measure_helvetica(std::string_view utf8) {
  float sum = 0;
  for (char32_t cp : decode_utf8(utf8)) sum += static_cast<float>(helvetica_width(cp));
  return sum;
}

std::string escape_pdf_text(std::string_view utf8) {
  std::string out;
  for (char32_t cp : decode_utf8(utf8)) {
    int b = winansi_byte(cp);
    if (b == '(' || b == ')' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b >= 32 && b <= 126) {
      out.push_back(static_cast<char>(b));
    } else {
      char buf[8];
      // Always three octal digits, so that a digit following in the text cannot be read as part of
      // the escape. Byte 233 becomes \351.
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    }
  }
  return out;
}

Result<ObjId> build_appearance(Update& update, const WidgetSpec& widget, uint64_t rotation) {
  const AppearanceImage& img = widget.image;
  // One factor is widened first so that the product is not formed in 32 bits. A 2 x 3 RGBA image
  // must have exactly 24 bytes; split_rgba and the image dictionaries rely on this match.
  uint64_t expected = uint64_t{img.width} * img.height * (img.has_alpha ? 4 : 3);
  if (img.pixels.size() != expected) return LibraryError::pdf("image pixel buffer size mismatch");
  auto [rgb, alpha] = split_rgba(img);

  std::optional<Stream> mask;
  if (alpha) {
    VPC_TRY(m, image_stream(image_dict(img.width, img.height, "DeviceGray"), std::move(*alpha)));
    mask = std::move(m);
  }
  Dict idict = image_dict(img.width, img.height, "DeviceRGB");
  // Compress before adding anything, so that a failure leaves no objects.
  std::optional<ObjId> mask_id;
  // The empty dictionary comes back holding at most /Filter, which is merged into idict below once
  // /SMask is known.
  Result<Stream> image = image_stream(Dict{}, std::move(rgb));
  if (!image) return image.takeError();
  // The mask goes in before the image because the image dictionary needs its identifier.
  if (mask) mask_id = update.add(Value(std::move(*mask)));
  if (mask_id) idict.set("SMask", Value::ref(*mask_id));
  Stream istream = std::move(image.value());
  for (const auto& [k, v] : istream.dict) idict.set(k, v);  // /Filter after the fixed entries
  istream.dict = std::move(idict);
  ObjId image_id = update.add(Value(std::move(istream)));

  const float W = widget.width, H = widget.height;
  // The two matrices multiply to W by H, the size to which the image's unit square is stretched: a
  // 200 pixel wide image in a 100 point widget gives 0.5 * 200 = 100. The q and Q pair confines
  // the scaling, so the text that follows is placed in plain points.
  std::string content = "q " + num(W / static_cast<float>(img.width)) + " 0 0 " + num(H / static_cast<float>(img.height)) +
                        " 0 0 cm " + num(static_cast<float>(img.width)) + " 0 0 " + num(static_cast<float>(img.height)) +
                        " 0 0 cm /Im0 Do Q";
  if (!widget.lines.empty()) {
    std::vector<std::string> drawn;
    float y = H - 2;
    // Leaves 2 points on each side; the lower bound of 1 keeps a very narrow widget from giving a
    // zero or negative width.
    const float avail = std::max(W - 4, 1.0f);
    for (const auto& line : widget.lines) {
      float s = 10;
      if (line.font_size) {
        s = *line.font_size;
      } else {
        float m = measure_helvetica(line.text);
        // Shrinks an automatic line from 10 points just enough to fit, but not below 4, so a very
        // long line can still run past the edge. With 96 points available and a measure of 12000,
        // the line would be 120 wide and gets size 8. The test on m keeps an empty line from
        // dividing by zero.
        if (m > 0 && m * 10 / 1000 > avail) s = std::min(10.0f, std::max(4.0f, 1000 * avail / m));
      }
      y = y - s;
      // The first baseline below the bottom edge ends the text, dropping that line and the rest.
      // At height 30 and size 10 the baselines are 18 and 4.5; a third would be at -9 and is left
      // out.
      if (y < 0) break;
      drawn.push_back("BT /F0 " + num(s) + " Tf " + num(2) + " " + num(y) + " Td (" + escape_pdf_text(line.text) +
                      ") Tj ET");
      y = y - 0.35f * s;
    }
    std::string block;
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (i) block += "\n";
      block += drawn[i];
    }
    content += "\n" + block;
  }

  ObjId font_id = update.add(Value(helvetica_font_dictionary()));
  Dict fonts;
  fonts.set("F0", Value::ref(font_id));
  Dict xobjects;
  xobjects.set("Im0", Value::ref(image_id));
  Dict resources;
  resources.set("Font", Value(std::move(fonts)));
  resources.set("XObject", Value(std::move(xobjects)));
  resources.set("ProcSet", Value(Array{Value::name("PDF"), Value::name("ImageC"), Value::name("Text")}));

  Stream form;
  form.dict.set("Type", Value::name("XObject"));
  form.dict.set("Subtype", Value::name("Form"));
  form.dict.set("BBox", Value(Array{Value::real(0), Value::real(0), Value::real(W), Value::real(H)}));
  auto r = [](float f) { return Value::real(f); };
  // Each matrix turns the box and shifts it back so that it starts at the origin again. For 90, a
  // point (x, y) goes to (H - y, x), so the corner (W, 0) lands on (H, W). Rotation is in degrees
  // here, and a value other than these three writes no /Matrix, which means no turn.
  if (rotation == 90)
    form.dict.set("Matrix", Value(Array{r(0), r(1), r(-1), r(0), r(H), r(0)}));
  else if (rotation == 180)
    form.dict.set("Matrix", Value(Array{r(-1), r(0), r(0), r(-1), r(W), r(H)}));
  else if (rotation == 270)
    form.dict.set("Matrix", Value(Array{r(0), r(-1), r(1), r(0), r(0), r(W)}));
  form.dict.set("Resources", Value(std::move(resources)));
  form.data.assign(content.begin(), content.end());
  return update.add(Value(std::move(form)));
}

}  // namespace vpc::pdf

// Appearance pieces: number and text encodings, the content stream,
// widget input with its images (JPEG through the real decoder).

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "pdf/writer/appearance.h"
#include "pdf/writer/signature_dictionary.h"
#include "support/pdf_builder.h"

using namespace vpc::pdf;

namespace {

// A JPEG made by libjpeg from a pixel function (components 1, 3 or 4).
std::string makeJpeg(int w, int h, int components, uint8_t value) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error handler must be in place before jpeg_create_compress, which can already report
  // errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  // Four components are stored as CMYK, which gives the decoder test a well-formed JPEG in a
  // format it has to refuse.
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Every component gets the same value, so an RGB image made here is a uniform grey.
  std::vector<unsigned char> row(static_cast<size_t>(w * components), value);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The length is passed explicitly because JPEG data contains zero bytes; the copy lets buf be
  // freed before returning.
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

// PDF numbers have no exponent form, so 1e10 is written with all its digits and 1e-7 with its
// leading zeros. NaN, which PDF cannot express, becomes 0.
TEST(Numbers, ShortestFloatTextWithoutExponent) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{2.0f, "2"},   {0.5f, "0.5"},       {-3.25f, "-3.25"},      {0.1f, "0.1"},
               {-0.0f, "0"},  {1e-7f, "0.0000001"}, {1e10f, "10000000000"}, {612.0f / 7.0f, "87.42857"},
               {NAN, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.text);
    if (std::isfinite(c.v)) {
      // The short text must read back as the same float: 87.42857 is enough for 612/7. Adding 0.0f
      // turns -0 into +0, in line with the text "0". NaN is left out because it equals nothing.
      EXPECT_EQ(std::strtof(format_float(c.v).c_str(), nullptr), c.v + 0.0f);
    }
  }
}

// Text outside ASCII becomes big-endian UTF-16 behind the mark FE FF. U+1F600 needs a surrogate
// pair, D83D DE00, so "a" plus that character takes 2 + 2 + 4 = 8 bytes. The expected strings
// carry explicit lengths because they contain zero bytes, and the literal is split before "a"
// because a hex escape would absorb that letter as a digit.
TEST(TextStrings, AsciiStaysLiteralOtherTextIsUtf16) {
  struct Case {
    std::string in;
    std::string bytes;
  } cases[] = {
      {"Reason", "Reason"},
      {"", ""},
      {"\xC3\xB3", std::string("\xFE\xFF\x00\xF3", 4)},
      {"a\xF0\x9F\x98\x80", std::string("\xFE\xFF\x00" "a\xD8\x3D\xDE\x00", 8)},
  };
  for (const auto& c : cases) {
    Value v = text_string(c.in);
    ASSERT_TRUE(v.is_string());
    EXPECT_FALSE(v.as_string().hex);
    EXPECT_EQ(v.as_string().bytes, c.bytes);
  }
}

// The cases sit on calendar edges: the epoch, the last second of a year, 29 February in 2024 and
// in 2000 (a leap year, being divisible by 400), and the year 2100, whose seconds no longer fit a
// signed 32-bit integer.
TEST(Dates, CivilCalendarAndPdfDates) {
  struct Case {
    uint64_t seconds;
    const char* date;
  } cases[] = {{0, "D:19700101000000Z"},
               {1767605407, "D:20260105093007Z"},
               {1767225599, "D:20251231235959Z"},
               {1709208000, "D:20240229120000Z"},
               {951782400, "D:20000229000000Z"},
               {4102444800, "D:21000101000000Z"}};
  for (const auto& c : cases) EXPECT_EQ(pdf_date_text(c.seconds), c.date);
  CivilTime t = civil_from_unix(1767605407);
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 1u);
  EXPECT_EQ(t.second, 7u);
}

TEST(SignatureDictionary, EntriesInOrderAndPlaceholders) {
  // kNoDocMdp leaves out /Reference, and the missing name argument makes /Name fall back to a
  // fixed default.
  Dict d = signature_dictionary("why", std::nullopt, 8192, kNoDocMdp);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  // keys follows the dictionary's iteration order, so this fixes the order of the entries as well
  // as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"Type", "Filter", "SubFilter", "Name", "Reason", "M", "Prop_Build",
                                            "ByteRange", "Contents"}));
  EXPECT_EQ(d.get("Name")->as_string().bytes, "Velmora");
  Bytes out;
  write_value(out, *d.get("Contents"));
  // Each reserved byte takes two hex digits, plus the angle brackets: 2 * 8192 + 2 = 16386.
  EXPECT_EQ(out.size(), 16384u + 2);
  out.clear();
  write_value(out, *d.get("ByteRange"));
  // The three ten-digit numbers reserve the width that real offsets and lengths need, so filling
  // them in does not have to move any byte.
  EXPECT_EQ(pdftest::text(out), "[0 9999999999 9999999999 9999999999]");
  out.clear();
  write_value(out, *d.get("Prop_Build"));
  EXPECT_EQ(pdftest::text(out), "<< /App << /Name /VelmoraPadesCore /REx (0.1.13 \\(CAPI\\)) >> >>");
  // The last argument is one less than the /P value written: 2 gives /P 3. An empty reason still
  // produces a /Reason entry.
  Dict c = signature_dictionary("", std::string("me"), 1, 2);
  EXPECT_EQ(c.get("Reason")->as_string().bytes, "");
  out.clear();
  write_value(out, *c.get("Reference"));
  EXPECT_EQ(pdftest::text(out),
            "[<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams /P 3 /V /1.2 >> >>]");
}

// UTF-8 goes in and single-byte WinAnsi codes come out, as octal escapes outside printable ASCII:
// the euro sign is 0x80, hence \200. A character without a code becomes "?". That includes U+0080,
// which must not pass through as 0x80 and turn into a euro sign.
TEST(Helvetica, EscapesAndWidths) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"a(b)c\\", "a\\(b\\)c\\\\"},
               {"\xC3\xA9", "\\351"},
               {"\xE2\x82\xAC", "\\200"},
               {"\xE4\xB8\xAD", "?"},
               {"\xC2\x80", "?"},
               {"\t", "\\011"},
               {"\xC5\x93", "\\234"}};
  for (const auto& c : cases) EXPECT_EQ(escape_pdf_text(c.in), c.out) << c.in;
  EXPECT_EQ(measure_helvetica(""), 0);
  // Widths are in thousandths of the font size, summed per character without kerning.
  EXPECT_EQ(measure_helvetica("AW i"), 667 + 944 + 278 + 222);
  // The Chinese character counts with the 556 of the "?" that is drawn in its place, so measured
  // and drawn widths agree.
  EXPECT_EQ(measure_helvetica("\xC3\x89\xE4\xB8\xAD"), 667 + 556);
}

// Copies of what build_appearance stored, because the Update and the document it works on end with
// build.
struct Built {
  std::string content;
  Dict form;
  size_t objects = 0;
  bool mask = false;
};

Built build(const WidgetSpec& w, uint64_t rotation = 0) {
  auto doc = load_pdf(pdftest::source(testsupport::simplePdf()), std::nullopt);
  EXPECT_TRUE(doc.ok());
  Update u(*doc);
  auto id = build_appearance(u, w, rotation);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().detail);
  Built b;
  if (!id.ok()) return b;
  const Stream& s = u.find(*id)->as_stream();
  // The stream data is compared as plain text, so the tests rely on the content being stored
  // without compression.
  b.content = pdftest::text(s.data);
  b.form = s.dict;
  b.objects = u.objects().size();
  // The soft mask is recognised as a stream in DeviceGray; the other images in these tests are
  // RGB.
  for (const auto& [oid, v] : u.objects())
    if (v.is_stream() && v.as_stream().dict.get("ColorSpace") && v.as_stream().dict.get("ColorSpace")->is_name("DeviceGray"))
      b.mask = true;
  return b;
}

TEST(Appearance, ContentStreamLayout) {
  WidgetSpec w;
  w.width = 200;
  w.height = 50;
  std::string long_text(60, 'W');  // 60 * 944 / 100 = 566 points at size 10
  w.lines = {AppearanceTextLine("Hola (mundo)"), AppearanceTextLine(long_text), AppearanceTextLine("big", 30),
             AppearanceTextLine("never drawn")};
  Built b = build(w);
  // Line 1 at 10 points: baseline 50 - 2 - 10 = 38. Line 2 shrinks to
  // 1000 * 196 / 56640 = 3.46 -> floor 4: baseline 38 - 3.5 - 4 = 30.5.
  // Line 3 at 30 falls below 0 and ends the block.
  EXPECT_EQ(b.content,
            "q 200 0 0 50 0 0 cm 1 0 0 1 0 0 cm /Im0 Do Q\n"
            "BT /F0 10 Tf 2 38 Td (Hola \\(mundo\\)) Tj ET\n"
            "BT /F0 4 Tf 2 30.5 Td (" + long_text + ") Tj ET");
  EXPECT_TRUE(b.mask) << "the transparent pixel brings its soft mask";
  // One object more than the opaque image in ImagesAndErrors produces, namely the mask.
  EXPECT_EQ(b.objects, 4u);
  EXPECT_FALSE(b.form.has("Matrix"));

  WidgetSpec tiny;
  tiny.width = 100;
  tiny.height = 5;
  // The first baseline would be 5 - 2 - 10 = -7, below the box, so the line is dropped.
  tiny.lines = {AppearanceTextLine("x")};
  EXPECT_TRUE(build(tiny).content.ends_with("/Im0 Do Q\n")) << "no line fits: only the separator";

  // A line exactly as wide as W - 4 at 10 points keeps 10; wider shrinks.
  WidgetSpec fit;
  fit.width = 4 + 55.6f;  // ten zeros: 10 * 556 / 100 = 55.6
  fit.height = 40;
  fit.lines = {AppearanceTextLine("0000000000"), AppearanceTextLine("00000000000")};
  std::string c = build(fit).content;
  size_t first = c.find("BT /F0 ");
  // Searching from first + 1 finds the second text block instead of the first one again.
  size_t second = c.find("BT /F0 ", first + 1);
  ASSERT_NE(second, std::string::npos) << c;
  EXPECT_EQ(c.substr(first, 13), "BT /F0 10 Tf ");
  // Skips the seven characters of "BT /F0 " to reach the size. Eleven zeros are 6116 units wide,
  // so it comes to about 1000 * 55.6 / 6116 = 9.09.
  float shrunk = std::strtof(c.c_str() + second + 7, nullptr);
  EXPECT_LT(shrunk, 10);
  EXPECT_GT(shrunk, 9);
}

TEST(Appearance, ImagesAndErrors) {
  WidgetSpec rgb;
  rgb.width = rgb.height = 10;
  rgb.image = AppearanceImage{Bytes(2 * 3 * 3, 0x80), 2, 3, false};
  Built b = build(rgb);
  EXPECT_FALSE(b.mask);
  EXPECT_EQ(b.objects, 3u);
  // The two matrices multiply to the widget size: 5 * 2 = 10 across and 3.3333333 * 3 = 10 up, the
  // second one holding the pixel counts.
  EXPECT_TRUE(b.content.starts_with("q 5 0 0 3.3333333 0 0 cm 2 0 0 3 0 0 cm /Im0 Do Q")) << b.content;

  auto doc = load_pdf(pdftest::source(testsupport::simplePdf()), std::nullopt);
  ASSERT_TRUE(doc.ok());
  Update u(*doc);
  WidgetSpec bad = rgb;
  // Leaves 17 bytes where 2 x 3 RGB pixels need 18.
  bad.image.pixels.pop_back();
  auto r = build_appearance(u, bad, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "image pixel buffer size mismatch");
  // The failed call must leave the update untouched, so the size has to be checked before any
  // object is added.
  EXPECT_TRUE(u.objects().empty());

  struct Rot {
    uint64_t degrees;
    bool matrix;
  } rots[] = {{0, false}, {90, true}, {180, true}, {270, true}, {45, false}, {360, false}};
  // Only the three real quarter turns bring a /Matrix; 45 and 360 are handled like 0.
  for (const auto& rc : rots) EXPECT_EQ(build(rgb, rc.degrees).form.has("Matrix"), rc.matrix) << rc.degrees;
}

TEST(WidgetInput, ReadsTheRequestBlock) {
  // Twelve bytes are exactly 3 x 1 RGBA pixels but three more than the RGB case needs, so that
  // case also shows that a longer buffer is accepted.
  uint8_t px[12] = {};
  WidgetInput in;
  in.visible = true;
  in.x = 1;
  in.page = 2;
  // Kind 0 and the unknown kind 7 ignore the supplied bytes and size and yield the single
  // transparent pixel, hence width 1 instead of 3. An empty error means success; otherwise it is a
  // prefix, since the decoder adds its own text.
  struct Case {
    uint32_t kind;
    const uint8_t* data;
    uint64_t len;
    std::string error;
    uint32_t width;
    bool alpha;
  } cases[] = {
      {0, px, 12, "", 1, true},
      {7, px, 12, "", 1, true},
      {1, nullptr, 5, "image_kind=JPEG but image bytes are empty", 0, false},
      {2, px, 0, "image_kind=RGBA8 but image bytes are empty", 0, false},
      {3, nullptr, 0, "image_kind=RGB8 but image bytes are empty", 0, false},
      {2, px, 12, "", 3, true},
      {3, px, 12, "", 3, false},
      {1, px, 12, "JPEG decode: ", 0, false},
  };
  for (const auto& c : cases) {
    in.image_kind = c.kind;
    in.image_data = c.data;
    in.image_len = c.len;
    in.image_width = 3;
    in.image_height = 1;
    auto r = read_widget(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.kind;
      EXPECT_EQ(r.error().kind, vpc::ErrorKind::InvalidArgument);
      EXPECT_TRUE(r.error().detail.starts_with(c.error)) << r.error().detail;
      continue;
    }
    ASSERT_TRUE(r.ok() && r->has_value()) << c.kind;
    EXPECT_EQ((*r)->image.width, c.width);
    EXPECT_EQ((*r)->image.has_alpha, c.alpha);
    EXPECT_EQ((*r)->page, 2u);
  }
  WidgetInput hidden;
  hidden.image_kind = 1;  // empty JPEG bytes, but nothing is read
  auto h = read_widget(hidden);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->has_value());

  WidgetInput lines;
  lines.visible = true;
  // A null pointer and invalid UTF-8 both become empty text, and a negative or NaN size becomes no
  // size. The lines themselves stay, so the positions of later lines do not shift.
  lines.lines = {{nullptr, 12.5f}, {"\xFF\xFE", 0}, {"ok", -3}, {"nan", NAN}, {"", 2}};
  for (int rot : {-1, 0, 3, 4}) {
    lines.rotation = rot;
    auto r = read_widget(lines);
    ASSERT_TRUE(r.ok());
    const WidgetSpec& w = **r;
    ASSERT_EQ(w.lines.size(), 5u);
    EXPECT_EQ(w.lines[0].text, "");
    EXPECT_EQ(w.lines[0].font_size, 12.5f);
    EXPECT_EQ(w.lines[1].text, "");
    EXPECT_EQ(w.lines[2].text, "ok");
    EXPECT_FALSE(w.lines[2].font_size);
    EXPECT_FALSE(w.lines[3].font_size);
    // Only quarter turns 0 to 3 count; -1 and 4 are read as no rotation given, without an error.
    EXPECT_EQ(w.rotation.has_value(), rot == 0 || rot == 3);
  }
}

TEST(WidgetInput, HugeImagesAreRefusedBeforeAnyAllocation) {
  uint8_t px[4] = {};
  WidgetInput in;
  in.visible = true;
  in.image_kind = 2;
  in.image_data = px;
  in.image_len = 4;
  // 20000 x 20000 is 400 megapixels. The four-byte buffer is wrong as well, so the expected
  // message shows that the pixel limit is tested first.
  in.image_width = 20000;
  in.image_height = 20000;
  auto r = read_widget(in);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail.find("100 megapixels"), std::string::npos);
  // A JPEG header that claims 60000 x 60000 pixels.
  std::string jpeg = makeJpeg(8, 8, 3, 10);
  // FF C0 starts the frame header: two marker bytes, two length bytes and one precision byte, then
  // height at offset 5 and width at offset 7, high byte first. 0xEA60 is 60000.
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(0xEA);
  jpeg[sof + 6] = static_cast<char>(0x60);
  jpeg[sof + 7] = static_cast<char>(0xEA);
  jpeg[sof + 8] = static_cast<char>(0x60);
  auto j = decode_jpeg(as_bytes(jpeg));
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().detail.find("100 megapixels"), std::string::npos) << j.error().detail;
}

TEST(Jpeg, DecodesAndKeysOutNearWhite) {
  // The near-white limit lies somewhere between 200, which stays opaque, and 225, which turns
  // transparent.
  struct Case {
    int components;
    uint8_t value;
    uint8_t alpha;
  } cases[] = {{3, 255, 0}, {3, 225, 0}, {3, 200, 255}, {1, 255, 0}, {1, 40, 255}};
  for (const auto& c : cases) {
    auto img = decode_jpeg(as_bytes(makeJpeg(16, 8, c.components, c.value)));
    ASSERT_TRUE(img.ok()) << img.error().detail;
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    EXPECT_TRUE(img->has_alpha);
    // Grey input is expanded too, so the result has four bytes per pixel whatever the component
    // count: 16 * 8 * 4 = 512.
    ASSERT_EQ(img->pixels.size(), 16u * 8 * 4);
    EXPECT_EQ(img->pixels[3], c.alpha) << int(c.value);
    EXPECT_EQ(img->pixels[0], img->pixels[1]);
    EXPECT_EQ(img->pixels[1], img->pixels[2]);
    // JPEG is lossy even at quality 100, hence the tolerance.
    EXPECT_NEAR(img->pixels[0], c.value, 2);
  }
  auto cmyk = decode_jpeg(as_bytes(makeJpeg(8, 8, 4, 0)));
  ASSERT_FALSE(cmyk.ok());
  EXPECT_EQ(cmyk.error().detail, "unsupported JPEG pixel format: CMYK32");
  // Begins with genuine JPEG markers and then breaks off into text, so the failure arises while
  // the decoder parses.
  auto junk = decode_jpeg(as_bytes(std::string("\xFF\xD8\xFF\xE0 not really", 15)));
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().detail.starts_with("JPEG decode: ")) << junk.error().detail;
}

TEST(Images, SplitRgba) {
  auto split = split_rgba(AppearanceImage{Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, true});
  EXPECT_EQ(split.first, (Bytes{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(*split.second, (Bytes{4, 8}));
  // Without alpha the pixels have no fourth byte to split off, and the second part stays unset.
  auto plain = split_rgba(AppearanceImage{Bytes{1, 2, 3}, 1, 1, false});
  EXPECT_FALSE(plain.second);
}

}  // namespace

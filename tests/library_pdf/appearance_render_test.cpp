// Visible signatures rendered by poppler (pdftoppm) on pages turned by
// 0, 90, 180 and 270 degrees: the image and the text stand upright in the
// rectangle given in displayed-page coordinates.

#include <gtest/gtest.h>

#include <sstream>

#include <jpeglib.h>

#include "library_pdf/pdf_test_util.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

using namespace testsupport;
using namespace vpc::pdf;

namespace {

// Signs a generated page with a visible widget, rasterizes the result with pdftoppm and judges the
// pixels. signVisible yields the signed PDF bytes, render turns one page into a Raster, and the
// tests probe it through colour checks or a count of dark pixels. Widget rectangles are measured
// in points from the bottom left of the displayed page while Raster rows run from the top, so the
// tests convert with r.height - y. The Rotations tests run once per page angle; the JPEG test uses
// an unturned page.
struct Raster {
  int width = 0, height = 0;
  std::string rgb;
  // (x, y) from the top left of the displayed page.
  std::array<int, 3> at(int x, int y) const {
    // Pixels are packed row after row, three bytes each: at(2, 1) on a 500-wide page starts at (1
    // * 500 + 2) * 3 = 1506. Callers must keep x below width and y below height.
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    // Plain char may be signed; without the cast a 255 would come out as -1 and miss every colour
    // threshold.
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

// One page at 72 dpi, so one pixel is one point.
Raster render(const std::string& pdf, int page) {
  TempDir dir;
  writeFile(dir / "in.pdf", pdf);
  // -singlefile keeps the page number out of the output name, so the result is exactly out.ppm,
  // the name read back below.
  auto r = runProcess({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page), "-singlefile",
                       (dir / "in.pdf").string(), (dir / "out").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string ppm = readFile(dir / "out.ppm");
  std::istringstream in(ppm);
  std::string magic;
  int maxval = 0;
  Raster out;
  in >> magic >> out.width >> out.height >> maxval;
  // One whitespace byte separates maxval from the pixels. Taking just that byte leaves tellg at
  // the first sample; a further >> could swallow samples that look like whitespace.
  in.get();
  EXPECT_EQ(magic, "P6");
  out.rgb = ppm.substr(static_cast<size_t>(in.tellg()));
  EXPECT_EQ(out.rgb.size(), static_cast<size_t>(out.width * out.height * 3));
  return out;
}

// The thresholds leave slack for resampling, yet no colour can pass more than one of the three
// checks.
bool reddish(std::array<int, 3> p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
bool bluish(std::array<int, 3> p) { return p[2] > 200 && p[0] < 60 && p[1] < 60; }
bool white(std::array<int, 3> p) { return p[0] > 240 && p[1] > 240 && p[2] > 240; }

// 8 x 4 pixels: left half red, right half blue.
AppearanceImage redBlue() {
  AppearanceImage img;
  img.width = 8;
  img.height = 4;
  img.has_alpha = false;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      bool left = x < 4;
      img.pixels.push_back(left ? 255 : 0);
      img.pixels.push_back(0);
      img.pixels.push_back(left ? 0 : 255);
    }
  return img;
}

// Gives an empty string when a step fails, which callers catch with ASSERT_FALSE(pdf.empty()); a
// function that returns a value cannot use ASSERT itself.
std::string signVisible(int rotate, WidgetSpec w) {
  SimplePdfOptions o;
  o.rotate = {rotate};
  // Size before turning: at 90 or 270 degrees the displayed page is 700 x 500.
  o.width = 500;
  o.height = 700;
  SignatureFieldRequest req;
  req.input = pdftest::source(simplePdf(o));
  req.reason = "r";
  req.widget = std::move(w);
  auto prepared = prepare_signature_field(std::move(req));
  EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error().detail);
  if (!prepared.ok()) return {};
  auto bytes = embed_cms(std::move(prepared.value()), pdftest::dummyCms());
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? pdftest::text(*bytes) : std::string();
}

// The parameter is the page's rotation in degrees; the fixture holds no state of its own.
class Rotations : public ::testing::TestWithParam<int> {};

TEST_P(Rotations, ImageStandsUprightInTheDisplayedRectangle) {
  const int rotate = GetParam();
  WidgetSpec w;
  w.image = redBlue();
  w.x = 100;
  w.y = 150;
  w.width = 200;
  w.height = 80;
  std::string pdf = signVisible(rotate, w);
  ASSERT_FALSE(pdf.empty());
  std::string report;
  EXPECT_TRUE(qpdfCheck(pdf, &report)) << report;
  Raster r = render(pdf, 1);
  const bool sideways = rotate == 90 || rotate == 270;
  ASSERT_EQ(r.width, sideways ? 700 : 500);
  ASSERT_EQ(r.height, sideways ? 500 : 700);
  // Rectangle rows from the top: bottom edge y=150, top edge y=230.
  int top = r.height - 230, bottom = r.height - 150, mid = (top + bottom) / 2;
  EXPECT_TRUE(reddish(r.at(130, mid))) << "left half of the image";
  EXPECT_TRUE(bluish(r.at(270, mid))) << "right half of the image";
  // Samples close to two opposite corners show that the image is stretched over the whole
  // rectangle. Kept at its 2:1 shape and centred, it would be 160 wide, from 120 to 280, and both
  // points would be white.
  EXPECT_TRUE(reddish(r.at(105, top + 5)));
  EXPECT_TRUE(bluish(r.at(295, bottom - 5)));
  EXPECT_TRUE(white(r.at(90, mid))) << "nothing left of the rectangle";
  EXPECT_TRUE(white(r.at(310, mid))) << "nothing right of the rectangle";
  EXPECT_TRUE(white(r.at(200, top - 10))) << "nothing above";
  EXPECT_TRUE(white(r.at(200, bottom + 10))) << "nothing below";
}

TEST_P(Rotations, TextLinesStartAtTheTopLeftOfTheRectangle) {
  const int rotate = GetParam();
  WidgetSpec w;  // the transparent pixel: only the text shows
  // Twelve W at 14 points measure 12 * 944 * 14 / 1000 = 158.6, less than the 196 available, so
  // the lines keep their size.
  w.lines = {AppearanceTextLine("MMMMMMMMMMMM", 14), AppearanceTextLine("WWWWWWWWWWWW", 14)};
  w.x = 100;
  w.y = 150;
  w.width = 200;
  w.height = 80;
  std::string pdf = signVisible(rotate, w);
  ASSERT_FALSE(pdf.empty());
  Raster r = render(pdf, 1);
  int top = r.height - 230, bottom = r.height - 150;
  // Counts pixels that are dark in all three channels; x1 and y1 are exclusive.
  auto dark_in = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        auto p = r.at(x, y);
        if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++n;
      }
    return n;
  };
  // Two 14-point lines fill the upper ~40 points; the lower part stays empty.
  EXPECT_GT(dark_in(102, 200, top + 2, top + 18), 40) << "first line at the top left";
  EXPECT_GT(dark_in(102, 200, top + 20, top + 38), 40) << "second line below it";
  EXPECT_EQ(dark_in(100, 300, top + 45, bottom), 0) << "nothing below the two lines";
  EXPECT_EQ(dark_in(0, r.width, 0, top - 2), 0) << "nothing above the rectangle";
}

// A uniform JPEG made by libjpeg.
std::string jpegOf(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // With buf null libjpeg allocates the output itself. buf and len are final only after
  // jpeg_finish_compress, and the caller has to free buf.
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that must be set first; the quality call then
  // overrides part of them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row;
  for (int x = 0; x < w; ++x) row.insert(row.end(), {r, g, b});
  while (c.next_scanline < c.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

TEST(JpegAppearance, NearWhiteIsTransparentOverThePage) {
  // The page draws a grey box at 20..80; a white JPEG over it lets it
  // show, a dark one covers it.
  struct Case {
    uint8_t value;
    bool grey_shows;
  } cases[] = {{255, true}, {30, false}};
  for (const auto& c : cases) {
    std::string jpeg = jpegOf(16, 16, c.value, c.value, c.value);
    WidgetInput in;
    in.visible = true;
    in.image_kind = 1;
    // Points into jpeg, which therefore has to outlive the read_widget call.
    in.image_data = reinterpret_cast<const uint8_t*>(jpeg.data());
    in.image_len = jpeg.size();
    in.x = 10;
    in.y = 10;
    in.width = 100;
    in.height = 100;
    in.page = 1;
    auto w = read_widget(in);
    ASSERT_TRUE(w.ok() && w->has_value());
    std::string pdf = signVisible(0, **w);
    ASSERT_FALSE(pdf.empty());
    Raster r = render(pdf, 1);
    // The point (50, 50) from the bottom left lies inside both the grey box and the widget, which
    // spans 10 to 110.
    auto p = r.at(50, r.height - 50);
    if (c.grey_shows) {
      EXPECT_NEAR(p[0], 204, 3);
    } else {
      EXPECT_LT(p[0], 40);
    }
    EXPECT_TRUE(white(r.at(115, r.height - 50))) << "nothing right of the rectangle";
  }
}

INSTANTIATE_TEST_SUITE_P(Page, Rotations, ::testing::Values(0, 90, 180, 270),
                         [](const auto& info) { return "rotate" + std::to_string(info.param); });

}  // namespace

// Writes what the DTU view shows as PNG files, for a person to look at:
// a rendered page with its bar, the bar alone, and signature mode with an
// overlay. TAVORA_DTU_PNG_DIR names the folder (default: a temporary one,
// removed afterwards).

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"
#include "view_fixture.h"

using namespace dtutest;

TEST_F(ViewTest, WritesPicturesOfPageBarAndSignatureMode) {
  testsupport::TempDir temp;
  const char* env = std::getenv("TAVORA_DTU_PNG_DIR");
  const std::filesystem::path dir = env && *env ? std::filesystem::path(env) : temp.path();
  std::filesystem::create_directories(dir);

  ASSERT_TRUE(show(pdf(3), pngBase64(800, 480)));
  // The last page scrolled to its bottom, where the page's grey box is;
  // "next" and "last" show their hatch.
  ASSERT_TRUE(view->GoToLastPage());
  ASSERT_TRUE(view->RenderFromCache(0, view->maxOffsetY()));
  ASSERT_TRUE(host.window.writePng(dir / "dtu-page.png"));

  tavora::platform::DrawSurface strip = tavora::platform::DrawSurface::white(1920, 94);
  ASSERT_TRUE(view->DrawButtonBar(&strip));
  cairo_surface_t* png = cairoView(strip);
  EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_write_to_png(png, (dir / "dtu-bar.png").c_str()));
  cairo_surface_destroy(png);

  ASSERT_TRUE(view->StartSignatureMode());
  view->NotifySignatureModeChange(true);
  ASSERT_TRUE(host.window.writePng(dir / "dtu-signature.png"));

  for (const char* name : {"dtu-page.png", "dtu-bar.png", "dtu-signature.png"}) {
    const auto path = dir / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << name;
    cairo_surface_t* back = cairo_image_surface_create_from_png(path.c_str());
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(back)) << name;
    EXPECT_EQ(1920, cairo_image_surface_get_width(back)) << name;
    cairo_surface_destroy(back);
  }
}

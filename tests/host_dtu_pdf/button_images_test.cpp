#include "host/assets/button_images.h"

#include "host/platform/media/image_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace tavora;

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Grey level of pixel (x, y), y counted from the top.
int level(const ButtonImage& img, int x, int y) {
  const uint8_t byte = img.data[118 + (127 - y) * 64 + x / 2];
  return x % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

}  // namespace

TEST(ButtonImages, TableOrderAndLookup) {
  const char* names[] = {"Ofirma",     "Oup",  "ODown",   "Oinicio", "Oanterior",
                         "Osiguiente", "Ofin", "OZoomIn", "OZoomOut"};
  const auto& table = buttonImages();
  for (size_t i = 0; i < kButtonImageCount; ++i) {
    EXPECT_STREQ(names[i], table[i].name);
    EXPECT_EQ(&table[i], findButtonImage(names[i])) << names[i];
  }
  for (const char* miss : {"ofirma", "", "OZoom", "OZoomOut ", "oup"}) EXPECT_EQ(nullptr, findButtonImage(miss)) << miss;
  EXPECT_EQ(nullptr, findButtonImage(nullptr));
}

TEST(ButtonImages, EachIsAFourBitGreyBmpOfTheFixedLayout) {
  std::set<std::string> distinct;
  for (const auto& img : buttonImages()) {
    SCOPED_TRACE(img.name);
    ASSERT_EQ(8312u, img.size);
    const uint8_t* p = img.data;
    EXPECT_EQ('B', p[0]);
    EXPECT_EQ('M', p[1]);
    EXPECT_EQ(8312u, le32(p + 2));
    EXPECT_EQ(118u, le32(p + 10));
    EXPECT_EQ(40u, le32(p + 14));
    EXPECT_EQ(128u, le32(p + 18));
    EXPECT_EQ(128u, le32(p + 22));  // positive: bottom-up
    EXPECT_EQ(1, le16(p + 26));
    EXPECT_EQ(4, le16(p + 28));
    EXPECT_EQ(0u, le32(p + 30));
    for (int i = 0; i < 16; ++i) {
      const uint8_t* e = p + 54 + i * 4;
      EXPECT_EQ(i * 0x11, e[0]);
      EXPECT_EQ(e[0], e[1]);
      EXPECT_EQ(e[0], e[2]);
    }
    // Line art: a black background with some full white.
    int white = 0;
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x) white += level(img, x, y) == 15;
    EXPECT_EQ(0, level(img, 0, 0));
    EXPECT_EQ(0, level(img, 127, 127));
    EXPECT_GT(white, 400);
    EXPECT_LT(white, 128 * 128 / 2);
    distinct.insert(std::string(reinterpret_cast<const char*>(p), img.size));
  }
  EXPECT_EQ(kButtonImageCount, distinct.size());
}

TEST(ButtonImages, PicturesPointTheWayTheirNamesSay) {
  auto columnMass = [](const char* name, int x0, int x1) {
    const ButtonImage* img = findButtonImage(name);
    int sum = 0;
    for (int y = 0; y < 128; ++y)
      for (int x = x0; x < x1; ++x) sum += level(*img, x, y);
    return sum;
  };
  // A triangle pointing left is thin at its left tip and wide at its base:
  // the mass near the tip column is smaller than near the base column.
  EXPECT_LT(columnMass("Oanterior", 26, 34), columnMass("Oanterior", 54, 62));
  EXPECT_LT(columnMass("Osiguiente", 94, 102), columnMass("Osiguiente", 66, 74));
  // First and last page carry their bar at the outer side.
  EXPECT_GT(columnMass("Oinicio", 22, 32), columnMass("Ofin", 22, 32));
  EXPECT_GT(columnMass("Ofin", 96, 106), columnMass("Oinicio", 96, 106));
  // Up: the chevron's apex is above its arms; down is its mirror.
  const ButtonImage* up = findButtonImage("Oup");
  const ButtonImage* down = findButtonImage("ODown");
  EXPECT_EQ(15, level(*up, 64, 46));
  EXPECT_EQ(0, level(*up, 64, 82));
  EXPECT_EQ(15, level(*down, 64, 128 - 46));
  // Zoom in differs from zoom out only by the vertical bar of the plus.
  EXPECT_EQ(15, level(*findButtonImage("OZoomIn"), 54, 44));
  EXPECT_EQ(0, level(*findButtonImage("OZoomOut"), 54, 44));
}

TEST(ButtonImages, TheImageDecoderReadsThemWithTheirGreys) {
  for (const auto& img : buttonImages()) {
    SCOPED_TRACE(img.name);
    const auto decoded = tavora::platform::decodeImage(std::span<const uint8_t>(img.data, img.size));
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    EXPECT_EQ(tavora::platform::ImageFormat::bmp, decoded.format);
    ASSERT_EQ(128, decoded.image.width);
    ASSERT_EQ(128, decoded.image.height);
    int mismatches = 0;
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x) {
        const uint32_t g = static_cast<uint32_t>(level(img, x, y) * 0x11);
        mismatches += (decoded.image.at(x, y) & 0xFFFFFF) != (g << 16 | g << 8 | g);
      }
    EXPECT_EQ(0, mismatches);
  }
}

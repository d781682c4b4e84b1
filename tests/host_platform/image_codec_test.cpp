#include "host/platform/media/image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/platform/media/image_header.h"

using namespace tavora::platform;

namespace {

using Bytes = std::vector<uint8_t>;

// Four solid quadrants (red, green, blue, white) with a little noise, so
// compressed files are long enough to cut inside their pixel data.
Image testPicture(int32_t w = 64, int32_t h = 48) {
  const uint32_t quadrant[4] = {0xFFE01010, 0xFF10E010, 0xFF1010E0, 0xFFE0E0E0};
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t noise = (seed >> 16) & 0x070707;
      img.pixels[static_cast<size_t>(y) * w + x] = quadrant[(y >= h / 2) * 2 + (x >= w / 2)] + noise;
    }
  return img;
}

Bytes jpegOf(const Image& img) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, img.width, img.height);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const uint32_t v = img.at(x, y);
      guint8* p = px + y * stride + x * 3;
      p[0] = v >> 16;
      p[1] = v >> 8;
      p[2] = v;
    }
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &size, "jpeg", nullptr, "quality", "100", nullptr));
  Bytes out(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

void le16(Bytes& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}

// A GIF of four colours (black, red, green, blue), pixel values given per
// pixel, its one frame at left, top of a picture of screenW x screenH (the
// frame's own size when 0). Each pixel code follows a clear code, so every
// code stays 3 bits wide and no string table is needed.
Bytes gifOf(int w, int h, const std::vector<uint8_t>& indexes, int screenW = 0, int screenH = 0, int left = 0,
            int top = 0) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  le16(b, screenW ? screenW : w);
  le16(b, screenH ? screenH : h);
  b.insert(b.end(), {0x81, 0, 0});  // global table of 4 entries
  b.insert(b.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  b.push_back(0x2C);
  le16(b, left);
  le16(b, top);
  le16(b, w);
  le16(b, h);
  b.push_back(0);
  b.push_back(2);  // minimum code size
  Bytes data;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t code) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  };
  for (uint8_t i : indexes) {
    put(4);
    put(i);
  }
  put(5);
  if (bits) data.push_back(acc & 0xFF);
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), data.begin() + at, data.begin() + at + n);
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

uint32_t crc32Of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((v >> s) & 0xFF);
}

// Headers only, claiming w x h: the decoders learn the size and nothing more.
Bytes pngHeader(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  be32(chunk, w);
  be32(chunk, h);
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  be32(b, 13);
  b.insert(b.end(), chunk.begin(), chunk.end());
  be32(b, crc32Of(chunk.data(), chunk.size()));
  // The decoder reports the size when the pixel data begins.
  const Bytes idat = {'I', 'D', 'A', 'T', 0x78, 0x9C, 0x62, 0x60};
  be32(b, 4);
  b.insert(b.end(), idat.begin(), idat.end());
  be32(b, crc32Of(idat.data(), idat.size()));
  return b;
}

Bytes bmpHeader(uint32_t w, uint32_t h) {
  Bytes b = {'B', 'M'};
  auto le32 = [&](uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
  };
  le32(54 + w * h * 3);
  le32(0);
  le32(54);
  le32(40);
  le32(w);
  le32(h);
  le16(b, 1);
  le16(b, 24);
  for (int i = 0; i < 6; ++i) le32(0);
  b.resize(b.size() + 4096, 0);  // the start of the rows
  return b;
}

Bytes gifHeader(uint32_t w, uint32_t h) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  le16(b, w);
  le16(b, h);
  b.insert(b.end(), {0x81, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0});
  b.push_back(0x2C);
  le16(b, 0);
  le16(b, 0);
  le16(b, w);
  le16(b, h);
  b.insert(b.end(), {0, 2, 2, 0x44, 0x01});  // a few codes of data
  return b;
}

Bytes jpegHeader(uint32_t w, uint32_t h) {
  // A real file's markers with the frame size rewritten.
  Bytes b = jpegOf(testPicture(16, 16));
  for (size_t i = 2; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      b[i + 5] = h >> 8;
      b[i + 6] = h & 0xFF;
      b[i + 7] = w >> 8;
      b[i + 8] = w & 0xFF;
      break;
    }
  }
  return b;
}

TEST(ImageCodec, DetectsEachFormatByItsMagic) {
  struct Case {
    Bytes bytes;
    ImageFormat format;
  } cases[] = {
      {pngHeader(1, 1), ImageFormat::png},
      {{0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::jpeg},
      {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::gif},
      {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::gif},
      {{'B', 'M', 0, 0}, ImageFormat::bmp},
      {{'G', 'I', 'F', '9', '0', 'a'}, ImageFormat::unknown},
      {{0x89, 'P', 'N', 'G'}, ImageFormat::unknown},  // too short to be sure
      {{'<', 's', 'v', 'g'}, ImageFormat::unknown},
      {{}, ImageFormat::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(detectImageFormat(c.bytes), c.format) << c.bytes.size();
  // A file no decoder of ours takes is refused without trying any other.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
  DecodedImage d = decodeImage({reinterpret_cast<const uint8_t*>(svg.data()), svg.size()});
  EXPECT_EQ(d.error, ImageError::unknownFormat);
  EXPECT_TRUE(d.image.empty());
}

TEST(ImageCodec, DecodesEveryFormat) {
  const Image pic = testPicture();
  const Image flat = flattenOver(pic, 0xFFFFFF);
  struct Case {
    const char* name;
    Bytes bytes;
    ImageFormat format;
    int tolerance;  // per channel; JPEG is lossy
  } cases[] = {
      {"png", encodePng(pic), ImageFormat::png, 0},
      {"bmp", encodeBmp(flat), ImageFormat::bmp, 0},
      {"jpeg", jpegOf(flat), ImageFormat::jpeg, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage d = decodeImage(c.bytes);
    ASSERT_TRUE(d.ok()) << d.message;
    EXPECT_EQ(d.format, c.format);
    ASSERT_EQ(d.image.width, pic.width);
    ASSERT_EQ(d.image.height, pic.height);
    for (auto [x, y] : {std::pair{8, 8}, {pic.width - 9, 8}, {8, pic.height - 9}, {pic.width - 9, pic.height - 9}}) {
      const uint32_t want = flat.at(x, y), got = d.image.at(x, y);
      EXPECT_EQ(got >> 24, 0xFFu);
      for (int s = 0; s < 24; s += 8)
        EXPECT_LE(std::abs(int((want >> s) & 0xFF) - int((got >> s) & 0xFF)), c.tolerance) << x << "," << y;
    }
    if (c.tolerance == 0) {
      EXPECT_EQ(d.image.pixels, flat.pixels);
    }
  }
  // GIF: indexes into black, red, green, blue.
  DecodedImage g = decodeImage(gifOf(3, 2, {1, 2, 3, 0, 1, 2}));
  ASSERT_TRUE(g.ok()) << g.message;
  EXPECT_EQ(g.format, ImageFormat::gif);
  ASSERT_EQ(g.image.width, 3);
  ASSERT_EQ(g.image.height, 2);
  EXPECT_EQ(g.image.pixels,
            (std::vector<uint32_t>{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF000000, 0xFFFF0000, 0xFF00FF00}));
  // A first frame that covers only part of the picture is still whole.
  DecodedImage part = decodeImage(gifOf(2, 2, {3, 3, 3, 3}, 6, 5, 2, 1));
  ASSERT_TRUE(part.ok()) << part.message;
  EXPECT_EQ(part.image.width, 6);
  EXPECT_EQ(part.image.height, 5);
  EXPECT_EQ(part.image.at(2, 1), 0xFF0000FFu);
}

TEST(ImageCodec, AlphaSurvivesPngAndFlattensOverTheBackground) {
  Image img;
  img.width = 2;
  img.height = 1;
  img.pixels = {0x00FF0000, 0x80000000};  // transparent red, half-transparent black
  DecodedImage d = decodeImage(encodePng(img));
  ASSERT_TRUE(d.ok()) << d.message;
  EXPECT_EQ(d.image.pixels[1], 0x80000000u);
  const Image flat = flattenOver(d.image, 0xFFFFFF);
  EXPECT_EQ(flat.pixels[0], 0xFFFFFFFFu);  // fully transparent shows the background
  EXPECT_EQ(flat.pixels[1], 0xFF7F7F7Fu);
}

TEST(ImageCodec, PixelCapRefusedFromTheHeader) {
  struct Case {
    const char* name;
    Bytes (*header)(uint32_t, uint32_t);
    bool incompleteAtCap;  // the JPEG fixture is whole, so it is not tried at the cap
  } cases[] = {{"png", pngHeader, true}, {"bmp", bmpHeader, true}, {"gif", gifHeader, true},
               {"jpeg", jpegHeader, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage big = decodeImage(c.header(5000, 5000));
    EXPECT_EQ(big.error, ImageError::tooLarge) << big.message;
    EXPECT_NE(big.message.find("5000x5000"), std::string::npos) << big.message;
    EXPECT_TRUE(big.image.empty());
    // One row over the cap is refused; exactly the cap is not refused for
    // its size (these headers then end early and are incomplete).
    EXPECT_EQ(decodeImage(c.header(4096, 4097)).error, ImageError::tooLarge);
    if (c.incompleteAtCap) {
      DecodedImage atCap = decodeImage(c.header(4096, 4096));
      EXPECT_EQ(atCap.error, ImageError::invalid) << atCap.message;
    }
  }
}

void le32(Bytes& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// A BMP of 173 bytes: a w x h picture whose info header size and data
// offset are the given ones (a 12-byte header reads w as two 16-bit sizes).
Bytes bmpFields(uint32_t infoSize, uint32_t dataOffset, int32_t w = 1, int32_t h = 1) {
  Bytes b = {'B', 'M'};
  le32(b, 173);
  le32(b, 0);
  le32(b, dataOffset);
  le32(b, infoSize);
  le32(b, static_cast<uint32_t>(w));
  le32(b, static_cast<uint32_t>(h));
  le16(b, 1);
  le16(b, 24);
  b.resize(173, 0);
  return b;
}

Bytes firstBytes(Bytes b, size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

// Runs fn in a child process given 512 MiB of address space beyond what it
// holds, so a decoder that reserves gigabytes fails there and nowhere else.
// The child's exit code: 0 when fn held.
int underAddressLimit(const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    uint64_t kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) kb = std::stoull(line.substr(7));
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = (kb + 512 * 1024) * 1024;
    if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Header fields the decoders reserve memory from are judged before any
// decoder sees the bytes: a file of 173 bytes must not cost gigabytes.
TEST(ImageCodec, HeaderFieldsThatReserveMemoryAreRefused) {
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"info header of 3 GB", bmpFields(0xC81E0AC8, 54), "cabecera BMP no admitida"},
      {"info header past the bytes", firstBytes(bmpFields(124, 54), 100),
       "cabecera de imagen incompleta"},
      {"data offset of 3 GB", bmpFields(40, 0xC81E0AD6), "datos de la imagen BMP fuera del archivo"},
      {"data offset past the bytes", bmpFields(40, 174), "datos de la imagen BMP fuera del archivo"},
      {"info header of an unknown size", bmpFields(41, 54), "cabecera BMP no admitida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = underAddressLimit([&] {
      const DecodedImage d = decodeImage(c.file);
      return d.error == ImageError::invalid && d.message == c.message && d.image.empty();
    });
    EXPECT_EQ(code, 0);
  }
  // The same small picture with sound fields is no header fault.
  for (uint32_t infoSize : {40u, 52u, 56u, 64u, 108u}) {
    const ImageHeaderCheck ok = checkImageHeader(ImageFormat::bmp, bmpFields(infoSize, 14 + infoSize));
    EXPECT_EQ(ok.error, ImageError::none) << infoSize << ": " << ok.message;
    EXPECT_EQ(ok.width, 1);
  }
  // A top-down BMP counts its rows all the same; INT32_MIN rows are too many.
  EXPECT_EQ(checkImageHeader(ImageFormat::bmp, bmpFields(40, 54, 4096, -4097)).error, ImageError::tooLarge);
  EXPECT_EQ(checkImageHeader(ImageFormat::bmp, bmpFields(40, 54, 1, INT32_MIN)).height, 2147483648LL);
  EXPECT_EQ(checkImageHeader(ImageFormat::bmp, bmpFields(40, 54, 0, 5)).error, ImageError::tooLarge);
}

// The size each format announces, read from its own header.
TEST(ImageCodec, HeaderReaderTakesEachFormatsSize) {
  const struct {
    const char* name;
    ImageFormat format;
    Bytes bytes;
    ImageError error;
    int64_t width, height;
  } cases[] = {
      {"png", ImageFormat::png, pngHeader(300, 200), ImageError::none, 300, 200},
      {"png of 2^31 rows", ImageFormat::png, pngHeader(1, 0x80000000u), ImageError::tooLarge, 1, 2147483648LL},
      {"png cut in its IHDR", ImageFormat::png, firstBytes(pngHeader(1, 1), 20),
       ImageError::invalid, 0, 0},
      {"jpeg", ImageFormat::jpeg, jpegHeader(640, 480), ImageError::none, 640, 480},
      {"jpeg without a frame", ImageFormat::jpeg, Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, ImageError::invalid, 0, 0},
      {"gif", ImageFormat::gif, gifHeader(20, 10), ImageError::none, 20, 10},
      {"gif frame past the cap", ImageFormat::gif, gifOf(65535, 65535, {}, 10, 10), ImageError::tooLarge, 65535,
       65535},
      {"bmp core header", ImageFormat::bmp, bmpFields(12, 26, 0x00050007, 0), ImageError::none, 7, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageHeaderCheck h = checkImageHeader(c.format, c.bytes);
    EXPECT_EQ(h.error, c.error) << h.message;
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
  }
}

TEST(ImageCodec, TruncatedOrDamagedFilesAreErrors) {
  const Image pic = testPicture();
  struct Case {
    const char* name;
    Bytes whole;
  } cases[] = {
      {"png", encodePng(pic)},
      {"bmp", encodeBmp(pic)},
      {"jpeg", jpegOf(pic)},
      {"gif", gifOf(8, 8, std::vector<uint8_t>(64, 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(decodeImage(c.whole).ok());
    for (size_t keep : {c.whole.size() / 2, c.whole.size() * 9 / 10, size_t{12}}) {
      Bytes cut(c.whole.begin(), c.whole.begin() + keep);
      DecodedImage d = decodeImage(cut);
      EXPECT_EQ(d.error, ImageError::invalid) << keep << " of " << c.whole.size();
      EXPECT_FALSE(d.message.empty());
      EXPECT_TRUE(d.image.empty());
    }
  }
  // The right magic over garbage.
  Bytes junk = pngHeader(8, 8);
  junk.resize(200, 0xA5);
  EXPECT_EQ(decodeImage(junk).error, ImageError::invalid);
}

TEST(ImageCodec, ScaleToExactSize) {
  Image img;
  img.width = 2;
  img.height = 2;
  img.pixels = {0xFFFF0000, 0xFFFF0000, 0xFF0000FF, 0xFF0000FF};  // red over blue
  const Image big = scaleImage(img, 10, 6);
  ASSERT_EQ(big.width, 10);
  ASSERT_EQ(big.height, 6);
  EXPECT_EQ(big.at(0, 0), 0xFFFF0000u);
  EXPECT_EQ(big.at(9, 5), 0xFF0000FFu);
  EXPECT_EQ(scaleImage(img, 2, 2).pixels, img.pixels);
  for (auto [w, h] : {std::pair{0, 5}, {5, -1}, {4097, 4096}}) EXPECT_TRUE(scaleImage(img, w, h).empty()) << w;
  EXPECT_TRUE(scaleImage(Image{}, 4, 4).empty());
}

TEST(ImageCodec, BmpLayout) {
  Image img;
  img.width = 3;  // rows of 9 bytes padded to 12
  img.height = 2;
  img.pixels = {0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C, 0xFF0D0E0F, 0xFF101112};
  const Bytes b = encodeBmp(img);
  ASSERT_EQ(b.size(), 54u + 24u);
  auto le32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
  EXPECT_EQ(le32(2), 78u);
  EXPECT_EQ(le32(10), 54u);
  EXPECT_EQ(le32(18), 3u);
  EXPECT_EQ(le32(22), 2u);
  // The bottom row comes first, blue-green-red.
  EXPECT_EQ((Bytes(b.begin() + 54, b.begin() + 57)), (Bytes{0x0C, 0x0B, 0x0A}));
  EXPECT_EQ((Bytes(b.begin() + 66, b.begin() + 69)), (Bytes{0x03, 0x02, 0x01}));
  EXPECT_TRUE(encodeBmp(Image{}).empty());
  EXPECT_TRUE(encodePng(Image{}).empty());
}

}  // namespace

/*
 * Draws the button icons at run time: each is a list of shapes, sampled into 16 grey levels and
 * packed into a complete BMP in memory. Some icons are reflections of others, so only one of each
 * pair is described by hand. The first lookup that needs the table builds all of it in a
 * function-local static, and the pointers handed out refer to buffers owned by that table.
 */
#include "host/assets/button_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavora {
namespace {

// The pictures are described as a few strokes and filled shapes on a
// 128 x 128 grid and rasterised with 4 x 4 supersampling, so the edges get
// the grey steps of the palette instead of jagged stairs.
struct Point {
  double x, y;
};

// The kind decides what the points mean: the ends of a stroke, the corners of a triangle, the
// centre of a ring in a, or the top left and bottom right of a box in a and b.
struct Shape {
  enum class Kind { Stroke, Triangle, Ring, Box } kind;
  Point a{}, b{}, c{};
  double r = 0;  // stroke half width; ring radius
  double w = 0;  // ring half width
};

Shape stroke(Point a, Point b, double halfWidth) { return {Shape::Kind::Stroke, a, b, {}, halfWidth, 0}; }
Shape triangle(Point a, Point b, Point c) { return {Shape::Kind::Triangle, a, b, c, 0, 0}; }
Shape ring(Point centre, double radius, double halfWidth) {
  return {Shape::Kind::Ring, centre, {}, {}, radius, halfWidth};
}
Shape box(Point topLeft, Point bottomRight) { return {Shape::Kind::Box, topLeft, bottomRight, {}, 0, 0}; }

// Projects p onto the line through a and b, then clamps to the segment, which gives strokes round
// ends. When a and b coincide, t is 0 and the result is the distance to that point.
double segmentDistance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool inside(const Shape& s, Point p) {
  switch (s.kind) {
    case Shape::Kind::Stroke:
      return segmentDistance(p, s.a, s.b) <= s.r;
    case Shape::Kind::Triangle: {
      const double d1 = cross(s.a, s.b, p), d2 = cross(s.b, s.c, p), d3 = cross(s.c, s.a, p);
      // The point is outside only when the signs disagree. This works for either corner order,
      // which matters because a reflection reverses it; points on an edge count as inside.
      const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
      return !(neg && pos);
    }
    case Shape::Kind::Ring: {
      const double d = std::hypot(p.x - s.a.x, p.y - s.a.y);
      // A ring of radius 30 and half width 6 covers distances 24 to 36 from its centre.
      return std::abs(d - s.r) <= s.w;
    }
    case Shape::Kind::Box:
      return p.x >= s.a.x && p.x <= s.b.x && p.y >= s.a.y && p.y <= s.b.y;
  }
  return false;
}

Shape mirrored(const Shape& s) {
  Shape m = s;
  // The grid runs from 0 to 128, so the reflection uses 128, not 127: a sample at 0.125 lands on
  // 127.875, again a sample position.
  auto flip = [](Point p) { return Point{128.0 - p.x, p.y}; };
  m.a = flip(s.a);
  m.b = flip(s.b);
  m.c = flip(s.c);
  // Reflection swaps left and right, but the box test needs a.x <= b.x. A box from 22 to 32
  // becomes 106 to 96, and the swap restores 96 to 106.
  if (s.kind == Shape::Kind::Box) std::swap(m.a.x, m.b.x);
  return m;
}

Shape flippedVertically(const Shape& s) {
  Shape m = s;
  auto flip = [](Point p) { return Point{p.x, 128.0 - p.y}; };
  m.a = flip(s.a);
  m.b = flip(s.b);
  m.c = flip(s.c);
  if (s.kind == Shape::Kind::Box) std::swap(m.a.y, m.b.y);
  return m;
}

std::vector<Shape> mirrorAll(const std::vector<Shape>& shapes, Shape (*f)(const Shape&)) {
  std::vector<Shape> out;
  for (const auto& s : shapes) out.push_back(f(s));
  return out;
}

std::vector<Shape> signIcon() {
  return {
      // pen body running down to the left, its nib resting above the line
      stroke({96, 20}, {62, 62}, 9),
      triangle({53, 55}, {69, 71}, {44, 84}),
      stroke({18, 100}, {110, 100}, 3.5),
      // the little cross that marks where to sign
      stroke({20, 80}, {32, 92}, 2.5),
      stroke({32, 80}, {20, 92}, 2.5),
  };
}

std::vector<Shape> upIcon() { return {stroke({28, 82}, {64, 46}, 7.5), stroke({64, 46}, {100, 82}, 7.5)}; }

std::vector<Shape> previousIcon() {
  return {triangle({24, 64}, {62, 34}, {62, 94}), triangle({62, 64}, {100, 34}, {100, 94})};
}

std::vector<Shape> firstIcon() {
  return {box({22, 34}, {32, 94}), triangle({36, 64}, {68, 36}, {68, 92}), triangle({68, 64}, {100, 36}, {100, 92})};
}

std::vector<Shape> zoomOutIcon() {
  return {ring({54, 54}, 30, 6), stroke({78, 78}, {106, 106}, 9), stroke({40, 54}, {68, 54}, 5)};
}

std::vector<Shape> zoomInIcon() {
  auto shapes = zoomOutIcon();
  shapes.push_back(stroke({54, 40}, {54, 68}, 5));
  return shapes;
}

void writeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> encodeBmp(const std::vector<Shape>& shapes) {
  constexpr int kSide = kButtonImageSide;
  constexpr uint32_t kPixelOffset = 14 + 40 + 16 * 4;  // 118
  // Two pixels share a byte, giving 64 bytes per row. That is already a multiple of four, as BMP
  // rows must be, so no padding is needed.
  constexpr uint32_t kRowBytes = kSide / 2;
  std::vector<uint8_t> bmp(kButtonImageBytes, 0);
  uint8_t* p = bmp.data();
  p[0] = 'B';
  p[1] = 'M';
  writeLe32(p + 2, static_cast<uint32_t>(kButtonImageBytes));
  writeLe32(p + 10, kPixelOffset);
  uint8_t* info = p + 14;
  writeLe32(info + 0, 40);
  writeLe32(info + 4, kSide);
  writeLe32(info + 8, kSide);  // positive height: bottom-up rows
  writeLe16(info + 12, 1);
  writeLe16(info + 14, 4);
  writeLe32(info + 16, 0);  // BI_RGB
  writeLe32(info + 20, kRowBytes * kSide);
  writeLe32(info + 24, 2835);
  writeLe32(info + 28, 2835);
  writeLe32(info + 32, 16);
  writeLe32(info + 36, 16);
  uint8_t* palette = info + 40;
  for (int i = 0; i < 16; ++i) {
    // Spreads the 16 levels evenly from 0 to 255, as 15 * 17 = 255.
    const uint8_t g = static_cast<uint8_t>(i * 0x11);
    palette[i * 4 + 0] = g;
    palette[i * 4 + 1] = g;
    palette[i * 4 + 2] = g;
    palette[i * 4 + 3] = 0;
  }
  uint8_t* pixels = p + kPixelOffset;
  for (int y = 0; y < kSide; ++y) {
    // Rows are stored bottom-up, so y = 0 goes into the last row of the file.
    uint8_t* row = pixels + static_cast<size_t>(kSide - 1 - y) * kRowBytes;
    for (int x = 0; x < kSide; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const Point sample{x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0};
          for (const auto& s : shapes)
            if (inside(s, sample)) {
              ++hits;
              // One hit per sample is enough: overlapping shapes merge and do not add brightness.
              break;
            }
        }
      // Sixteen samples give 17 possible counts for 16 levels, so 15 and 16 hits both become full
      // white.
      const uint8_t level = static_cast<uint8_t>(hits == 16 ? 15 : hits);
      if (x % 2 == 0)
        row[x / 2] = static_cast<uint8_t>(level << 4);
      else
        row[x / 2] |= level;
    }
  }
  // The last two bytes of the 8,312-byte file stay zero after the pixels.
  return bmp;
}

// The entries point into the vectors in data. Moving a Table keeps those buffers in place, but the
// entries of a copy would still point into the source's buffers.
struct Table {
  std::array<std::vector<uint8_t>, kButtonImageCount> data;
  std::array<ButtonImage, kButtonImageCount> entries;
};

const Table& table() {
  // Initialised once even when several threads arrive together; the others wait until it is
  // complete.
  static const Table t = [] {
    Table out;
    // The order must match the names below, since both are read with the same index.
    const std::vector<Shape> shapes[kButtonImageCount] = {
        signIcon(),
        upIcon(),
        mirrorAll(upIcon(), flippedVertically),
        firstIcon(),
        previousIcon(),
        mirrorAll(previousIcon(), mirrored),
        mirrorAll(firstIcon(), mirrored),
        zoomInIcon(),
        zoomOutIcon(),
    };
    static const char* const names[kButtonImageCount] = {"Ofirma",     "Oup",  "ODown",   "Oinicio", "Oanterior",
                                                          "Osiguiente", "Ofin", "OZoomIn", "OZoomOut"};
    for (size_t i = 0; i < kButtonImageCount; ++i) {
      out.data[i] = encodeBmp(shapes[i]);
      // The pointer is taken once the pixels are in their final vector, which is not changed
      // afterwards.
      out.entries[i] = ButtonImage{out.data[i].data(), out.data[i].size(), names[i]};
    }
    return out;
  }();
  return t;
}

}  // namespace

const std::array<ButtonImage, kButtonImageCount>& buttonImages() { return table().entries; }

const ButtonImage* findButtonImage(const char* name) {
  // strcmp must not be given null, so this test comes first; it also answers without drawing
  // anything.
  if (name == nullptr) return nullptr;
  for (const auto& entry : buttonImages())
    if (std::strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

}  // namespace tavora

#pragma once
// A picture in memory with its own drawing state: what the DTU view draws
// its pages, button bar and overlay on. Pixels are 32-bit words 0xXXRRGGBB
// (the high byte unused: always opaque), top row first. Colours are given
// as 0x00BBGGRR, like COLORREF. A DrawSurface is a handle: copies share one
// picture, which lives while any copy does. Used on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace tavora::platform {

struct TextExtents {
  double xBearing = 0;
  double yBearing = 0;
  double width = 0;
  double height = 0;
  double xAdvance = 0;
};

struct FontExtents {
  double ascent = 0;
  double height = 0;
};

struct ClipBox {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
};

class DrawSurface {
 public:
  DrawSurface() = default;  // no picture
  // Opaque and white; none for a side below 1 or when memory runs out.
  static DrawSurface white(int32_t width, int32_t height);

  explicit operator bool() const { return state_ != nullptr; }
  // Copies of one picture compare equal.
  bool operator==(const DrawSurface& other) const { return state_ == other.state_; }
  // How many handles hold this picture (0 for none).
  long shares() const { return state_.use_count(); }

  int32_t width() const;
  int32_t height() const;
  // Raw pixel rows for reading and writing; after writing, call
  // pixelsChanged() before drawing again.
  uint8_t* pixels() const;
  int32_t stride() const;
  void pixelsChanged();

  // Drawing state, kept across calls until restore().
  void save();
  void restore();
  void setColour(uint32_t colour);
  void setLineWidth(double width);
  void setAntialias(bool on);
  void setRoundLines();  // round caps and joins
  void setFont(const char* family, bool bold, double size);

  // Paths, stroked in the current colour.
  void rectangle(double x, double y, double w, double h);
  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void stroke();

  // Opaque fill of a rectangle, whatever the state.
  void fillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
  // Thin diagonal lines crossing every 8 pixels over what is there.
  void fillCrossHatch(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
  // Copies the block (sx, sy, w, h) of src to (dx, dy), cut to the source's
  // own extent so nothing outside it is drawn.
  void blit(const DrawSurface& src, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t sx, int32_t sy);
  // A new white picture of the given size with this one scaled smoothly
  // onto it; none when it cannot be made.
  DrawSurface scaledTo(int32_t width, int32_t height) const;

  // Text in the current font and colour, x at the origin, y on the baseline.
  TextExtents textExtents(const std::string& text);
  FontExtents fontExtents();
  void showText(double x, double y, const std::string& text);

  ClipBox clipBox();

 private:
  struct State;
  explicit DrawSurface(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavora::platform

#pragma once
// The nine navigation icons drawn on pen displays and pads: the signotec
// pad's bottom bar and the DTU view's button bar show the same pictures.
// Each is a complete 128 x 128, 4-bit grey BMP file, white line art on black.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavora {

struct ButtonImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
  const char* name = nullptr;
};

inline constexpr size_t kButtonImageCount = 9;
inline constexpr size_t kButtonImageBytes = 8312;
inline constexpr int kButtonImageSide = 128;

// Ofirma, Oup, ODown, Oinicio, Oanterior, Osiguiente, Ofin, OZoomIn,
// OZoomOut, in that order. Drawn on first use; the data lives for the
// whole process.
const std::array<ButtonImage, kButtonImageCount>& buttonImages();

// Exact, case-sensitive name match; null for an unknown name or null text.
const ButtonImage* findButtonImage(const char* name);

}  // namespace tavora

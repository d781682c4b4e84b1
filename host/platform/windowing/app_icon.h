#pragma once
// The program's icon, drawn in code at the sizes the desktop asks for
// (16, 22, 32 and 48 pixels): the window's icon, the tray item's picture
// and the docked tray icon all come from here.

#include <cstdint>
#include <vector>

namespace tavora::platform {

inline constexpr int kAppIconSizes[] = {16, 22, 32, 48};

// size x size pixels, row by row, as 0xAARRGGBB without premultiplied alpha.
std::vector<uint32_t> appIconPixels(int size);

}  // namespace tavora::platform

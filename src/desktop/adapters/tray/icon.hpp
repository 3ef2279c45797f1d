// The tray icon, drawn in code at any square size from a few signed-distance shapes on a 72-unit
// grid: a dark rounded tile with an amber square, a pale green bar and a teal U-shaped band.
// No image file ships with the program and nothing caches the result.
#pragma once

#include <cstdint>
#include <vector>

namespace holvane_desktop::adapters::tray::icon {

// size × size pixels, rows from the top, four bytes per pixel: red, green, blue and straight
// (not premultiplied) alpha. Alpha comes from the tile alone. `size` must not be 0.
std::vector<uint8_t> tray_icon_rgba(uint32_t size);

}  // namespace holvane_desktop::adapters::tray::icon

// QR codes for the window: a text encoded at level M and drawn one pixel per module with a quiet
// zone of four modules. Pure; runs on the calling thread.
#pragma once

#include <QImage>

#include <string_view>

namespace holvane_desktop::adapters::qr {

inline constexpr QRgb kLight = 0xFFE5EBE6;  // light modules and the quiet zone
inline constexpr QRgb kDark = 0xFF141816;   // dark modules

// An RGB888 image of side 17 + 4 × version + 8. The text must fit a version-40 symbol at level M
// (at most 2,331 bytes); a longer one is a caller's error and panics.
QImage qr_image(std::string_view text);

}  // namespace holvane_desktop::adapters::qr

/*
 * Encodes a text as a QR symbol and paints its dark modules over an image already filled with the
 * light colour. The kind of segment depends on whether the text holds a NUL byte, and a text too
 * long for the largest version ends in a panic.
 */
#include "desktop/adapters/qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/panic.hpp"

namespace holvane_desktop::adapters::qr {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

QImage qr_image(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // A numeric or alphanumeric text gets its compact mode, any other one a byte segment.
  std::vector<QrSegment> segments;
  // makeSegments takes a C string and would stop at the first NUL, so such a text goes in whole as
  // bytes.
  if (!has_nul(text)) {
    segments = QrSegment::makeSegments(std::string(text).c_str());
  } else {
    segments.push_back(QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
  }
  std::optional<QrCode> code;
  try {
    // Level M stays M: boosting off.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    holvane_base::panic("the text fits into a QR code");
  }
  const int modules = code->getSize();
  // Four light modules on each side: a version 1 symbol has 21 modules and gives a side of 29.
  const int side = modules + 8;
  QImage image(side, side, QImage::Format_RGB888);
  image.fill(QColor::fromRgb(kLight));
  for (int y = 0; y < modules; ++y) {
    // Each row is fetched anew because QImage pads rows to four bytes: 29 pixels take 87 bytes but
    // occupy 88.
    uchar* line = image.scanLine(y + 4);
    for (int x = 0; x < modules; ++x) {
      if (!code->getModule(x, y)) continue;
      uchar* pixel = line + static_cast<ptrdiff_t>(x + 4) * 3;
      pixel[0] = qRed(kDark);
      pixel[1] = qGreen(kDark);
      pixel[2] = qBlue(kDark);
    }
  }
  return image;
}

}  // namespace holvane_desktop::adapters::qr

/*
 * Paints a small QR image enlarged by a whole factor, so that its modules stay equally wide and
 * sharp. The factor is computed from the item's size and the image on each call, never stored, so
 * changes to either emit scale_factor_changed.
 */
#include "desktop/ui/qr_item.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "desktop/ui/guard.hpp"

namespace holvane_desktop::ui {

QrItem::QrItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
  connect(this, &QQuickItem::widthChanged, this, &QrItem::scale_factor_changed);
  connect(this, &QQuickItem::heightChanged, this, &QrItem::scale_factor_changed);
}

void QrItem::set_image(const QImage& image) {
  if (image_ == image) return;
  image_ = image;
  Q_EMIT image_changed();
  Q_EMIT scale_factor_changed();
  update();
}

void QrItem::set_image_variant(const QVariant& value) {
  // Anything that cannot convert to an image clears the current one.
  set_image(value.canConvert<QImage>() ? value.value<QImage>() : QImage());
}

int QrItem::scale_factor() const {
  if (image_.isNull()) return 0;
  const double room = std::min(width(), height());
  // A 29-pixel image in a 200 × 220 item gives floor(200 / 29) = 6. An item smaller than the image
  // gives 0, and paint then draws nothing.
  return static_cast<int>(std::floor(room / std::max(image_.width(), image_.height())));
}

void QrItem::paint(QPainter* painter) {
  guarded("qr paint", [&] {
    const int factor = scale_factor();
    if (factor <= 0) return;
    const int w = image_.width() * factor;
    const int h = image_.height() * factor;
    // Rounds down to a whole coordinate: 174 wide in 200 starts at 13.
    const int x = static_cast<int>(std::floor((width() - w) / 2));
    const int y = static_cast<int>(std::floor((height() - h) / 2));
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRect(x, y, w, h), image_);
  });
}

}  // namespace holvane_desktop::ui

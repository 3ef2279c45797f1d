/*
 * Turns an SVG resource into a tinted image and serves it to QML. The provider splits the id into
 * name and colour and settles the size, then icon_image draws the shape and recolours it. An
 * unusable name or file gives a null image.
 */
#include "desktop/ui/icons.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "desktop/ui/guard.hpp"

namespace holvane_desktop::ui {

QImage icon_image(const QString& name, QSize size, const QColor& tint) {
  QFile file(QStringLiteral(":/Holvane/Ui/icons/%1.svg").arg(name));
  // A slash is refused, so a name cannot point into another resource folder.
  if (name.isEmpty() || name.contains(u'/') || !file.open(QIODevice::ReadOnly)) return {};
  QSvgRenderer renderer(file.readAll());
  if (!renderer.isValid() || size.isEmpty()) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  // The stored black only gives coverage: every drawn pixel takes the tint.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), tint);
  painter.end();
  return image;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requested_size) {
  QImage image;
  guarded("icon", [&] {
    // "x/FF8800" gives the name "x" and an opaque tint; with eight digits the first two are alpha.
    // Without a slash, left(-1) keeps the whole id as the name and the tint stays black.
    const qsizetype slash = id.lastIndexOf(u'/');
    const QString name = id.left(slash);
    const QString hex = slash < 0 ? QString() : id.mid(slash + 1);
    QColor tint(Qt::black);
    bool ok = false;
    const uint value = hex.toUInt(&ok, 16);
    if (ok && hex.size() == 6) tint = QColor::fromRgb(0xFF000000U | value);
    if (ok && hex.size() == 8) tint = QColor::fromRgba(value);
    const QSize wanted(requested_size.width() > 0 ? requested_size.width() : 24,
                       requested_size.height() > 0 ? requested_size.height() : 24);
    image = icon_image(name, wanted, tint);
  });
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace holvane_desktop::ui

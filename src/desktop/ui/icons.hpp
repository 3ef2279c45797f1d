// The icon set: 22 outline icons on a 24 × 24 grid, carried as SVG resources and drawn as masks in
// the size and tint the using element asks for. QML names them "image://icons/<name>/<rrggbb>".
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

namespace holvane_desktop::ui {

// The icon drawn at `size` with every pixel's coverage in `tint`; a null image for an unknown name.
QImage icon_image(const QString& name, QSize size, const QColor& tint);

class IconProvider final : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

  // `id` is "<name>/<rrggbb>" or "<name>/<aarrggbb>" (QML's colour text without "#"); the size
  // defaults to 24 × 24.
  QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;
};

}  // namespace holvane_desktop::ui

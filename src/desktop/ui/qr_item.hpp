// Draws a QR image magnified by the largest whole factor that fits the item, nearest-neighbour,
// centred. The only way the window shows a QR code.
#pragma once

#include <QImage>
#include <QVariant>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace holvane_desktop::ui {

class QrItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A variant, so that an unset binding (undefined) reads as no image.
  Q_PROPERTY(QVariant image READ image_variant WRITE set_image_variant NOTIFY image_changed)
  Q_PROPERTY(int scale_factor READ scale_factor NOTIFY scale_factor_changed)
  Q_PROPERTY(int source_width READ source_width NOTIFY image_changed)
  Q_PROPERTY(int source_height READ source_height NOTIFY image_changed)

 public:
  explicit QrItem(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void set_image(const QImage& image);
  QVariant image_variant() const { return QVariant::fromValue(image_); }
  void set_image_variant(const QVariant& value);
  // The whole magnification in use; 0 while there is no image or no room.
  int scale_factor() const;
  int source_width() const { return image_.width(); }
  int source_height() const { return image_.height(); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void image_changed();
  void scale_factor_changed();

 private:
  QImage image_;
};

}  // namespace holvane_desktop::ui

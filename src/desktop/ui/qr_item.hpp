// Draws a QR image magnified by the largest whole factor that fits the item, nearest-neighbour,
// centred. The only way the window shows a QR code.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace holvane_desktop::ui {

class QrItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
  Q_PROPERTY(int scale_factor READ scale_factor NOTIFY scale_factor_changed)

 public:
  explicit QrItem(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void set_image(const QImage& image);
  // The whole magnification in use; 0 while there is no image or no room.
  int scale_factor() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void image_changed();
  void scale_factor_changed();

 private:
  QImage image_;
};

}  // namespace holvane_desktop::ui

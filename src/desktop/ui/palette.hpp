// The style palette of one window: the few colours that follow the desktop's colour scheme and
// accent (the tooltip and the search field's selection). Every other colour of the window is fixed.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace holvane_desktop::ui {

class Palette : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor tooltip_background READ tooltip_background NOTIFY changed)
  Q_PROPERTY(QColor tooltip_border READ tooltip_border NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accent_foreground READ accent_foreground NOTIFY changed)

 public:
  explicit Palette(QObject* parent = nullptr);

  bool dark() const { return dark_; }
  QColor tooltip_background() const;
  QColor tooltip_border() const;
  QColor foreground() const;
  QColor accent() const { return accent_; }
  QColor accent_foreground() const;

  // Takes the scheme and the desktop's accent (an invalid or transparent one gives the default).
  void set_scheme(bool dark, const QColor& desktop_accent);

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_desktop();
  bool dark_ = false;
  QColor accent_;
};

// The lightness of #0078D4 with the chroma and hue of `desktop` in OKLCH, clamped to sRGB;
// #0078D4 itself for an invalid or fully transparent colour.
QColor accent_colour(const QColor& desktop);

}  // namespace holvane_desktop::ui

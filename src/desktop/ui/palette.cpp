/*
 * Derives a window's desktop-dependent colours from the application palette. The constructor reads
 * that palette once and then filters application events, so each later palette change runs
 * follow_desktop again, which passes the scheme and highlight to set_scheme. The accent is
 * computed in Oklab, and one changed signal covers all properties, since the other colours are
 * derived from dark_ on each read.
 */
#include "desktop/ui/palette.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace holvane_desktop::ui {

namespace {

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Negative input, which from_oklab can produce for colours outside sRGB, takes the linear branch
// and so never reaches pow with a fractional exponent.
double to_srgb(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

struct Lab {
  double l, a, b;
};

// Converts to linear light first, because the matrix mixes light intensities, not encoded sRGB
// values. The cube roots are undone by the third powers in from_oklab.
Lab oklab(const QColor& colour) {
  const double r = to_linear(colour.redF()), g = to_linear(colour.greenF()), b = to_linear(colour.blueF());
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

QColor from_oklab(const Lab& lab) {
  const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
  const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
  const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
  const double rgb[3] = {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                         -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                         -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
  int out[3];
  // Clamping comes before rounding, so a channel outside sRGB lands on 0 or 255: an encoded 1.1
  // would be 280.5 and becomes 255.
  for (int i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(std::clamp(to_srgb(rgb[i]) * 255.0, 0.0, 255.0)));
  return QColor(out[0], out[1], out[2]);
}

const QColor kDefaultAccent(0x00, 0x78, 0xD4);

}  // namespace

QColor accent_colour(const QColor& desktop) {
  if (!desktop.isValid() || desktop.alpha() == 0) return kDefaultAccent;
  const Lab target = oklab(kDefaultAccent);
  const Lab own = oklab(desktop);
  // Chroma and hue live in a and b, so only the lightness is replaced. A grey highlight has both
  // near 0 and gives a grey of the default's lightness.
  return from_oklab({target.l, own.a, own.b});
}

Palette::Palette(QObject* parent) : QObject(parent) {
  follow_desktop();
  if (qGuiApp != nullptr) qGuiApp->installEventFilter(this);
}

QColor Palette::tooltip_background() const { return dark_ ? QColor(0x2C, 0x2C, 0x2C) : QColor(0xF0, 0xF0, 0xF0); }
// The fourth value is alpha: 0x14 is about 8 % white, 0x73 about 45 % black.
QColor Palette::tooltip_border() const { return dark_ ? QColor(0xFF, 0xFF, 0xFF, 0x14) : QColor(0, 0, 0, 0x73); }
QColor Palette::foreground() const { return dark_ ? QColor(0xFF, 0xFF, 0xFF) : QColor(0, 0, 0, 0xE6); }
QColor Palette::accent_foreground() const { return dark_ ? QColor(0, 0, 0) : QColor(0xFF, 0xFF, 0xFF); }

void Palette::set_scheme(bool dark, const QColor& desktop_accent) {
  const QColor accent = accent_colour(desktop_accent);
  // accent_ starts out invalid, so the first call always gets past this check.
  if (dark == dark_ && accent == accent_) return;
  dark_ = dark;
  accent_ = accent;
  Q_EMIT changed();
}

// Qt 6.4 reports no colour scheme of its own: a desktop palette whose window is darker than its
// text counts as the dark scheme; its highlight is the desktop's accent.
void Palette::follow_desktop() {
  const QPalette desktop = QGuiApplication::palette();
  // Equal lightness counts as light.
  const bool dark = desktop.color(QPalette::Window).lightness() < desktop.color(QPalette::WindowText).lightness();
  set_scheme(dark, desktop.color(QPalette::Highlight));
  if (!accent_.isValid()) accent_ = kDefaultAccent;
}

// A filter on the application object sees events for other objects too, hence the check on
// watched. Returning false lets every event continue to its receiver.
bool Palette::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) follow_desktop();
  return false;
}

}  // namespace holvane_desktop::ui

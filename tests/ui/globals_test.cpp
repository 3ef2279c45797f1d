// The fixed texts and the palette of a window.
#include "support.hpp"

#include <QMetaProperty>
#include <QSignalSpy>

#include "desktop/ui/app.hpp"

#include "desktop/ui/palette.hpp"

namespace holvane_ui_test {
namespace {

using holvane_desktop::ui::accent_colour;
using holvane_desktop::ui::App;
using holvane_desktop::ui::Strings;

// Walks the texts through the meta-object, so a new one is checked without being named here.
// Starting at propertyOffset() skips what QObject declares, such as objectName. The count of 42
// must be raised with each added text, here and in the sum of the property test below.
TEST_F(WindowTest, TextsStartEmptyAndFillFromTheCatalogue) {
  const QMetaObject* meta = window->strings().metaObject();
  ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), 42);
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    EXPECT_TRUE(meta->property(i).read(&window->strings()).toString().isEmpty()) << meta->property(i).name();
  }
  window->set_texts(holvane_core::i18n::Lang::En);
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    EXPECT_FALSE(meta->property(i).read(&window->strings()).toString().isEmpty()) << meta->property(i).name();
  }
  EXPECT_EQ(window->strings().ok_label(), QStringLiteral("OK"));
  EXPECT_EQ(window->strings().quit_title(), QStringLiteral("Quit Holvane?"));
  // The hyphen in "Wi‑Fi" is the non-breaking U+2011; a plain one in the catalogue would fail this
  // comparison.
  EXPECT_EQ(window->strings().about_blurb(), QStringLiteral("Receives files from your phones over the local Wi\u2011Fi."));
  EXPECT_EQ(window->strings().too_long_title(), QStringLiteral("Paths too long"));
  // A second call has to replace texts that are already set, not just fill empty ones.
  window->set_texts(holvane_core::i18n::Lang::ZhHans);
  EXPECT_NE(window->strings().ok_label(), QStringLiteral("OK"));
}

// What QML relies on of every property of App and Strings: a written value reads back and is
// announced once; writing it again announces nothing. The row models are read-only for QML.
TEST(WindowSurface, EveryPropertyNotifiesOnceForEachChange) {
  App app;
  Strings strings;
  int writable = 0;
  for (QObject* object : {static_cast<QObject*>(&app), static_cast<QObject*>(&strings)}) {
    const QMetaObject* meta = object->metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      ASSERT_TRUE(property.hasNotifySignal()) << property.name();
      // Row models are checked and skipped before the counter, so they are not part of the 40
      // properties expected of App.
      if (property.metaType() == QMetaType::fromType<QAbstractItemModel*>()) {
        EXPECT_FALSE(property.isWritable()) << property.name();
        continue;
      }
      ASSERT_TRUE(property.isWritable()) << property.name();
      ++writable;
      QVariant value;
      // Each value must differ from what the property starts with, or the first write would be no
      // change and announce nothing. That is why the cases use a non-empty string, true, 0.5 and a
      // real image.
      switch (property.metaType().id()) {
        case QMetaType::QString: value = QStringLiteral("x"); break;
        case QMetaType::Bool: value = true; break;
        case QMetaType::Float: value = 0.5F; break;
        case QMetaType::QImage: value = QImage(1, 1, QImage::Format_RGB32); break;
        // The `continue` belongs to the loop, not the switch: a property of an unknown type is
        // reported and the next one is tried.
        default: ADD_FAILURE() << property.name() << " has an unexpected type " << property.typeName(); continue;
      }
      // Created before the first write and read after the second, so a count of 1 covers both
      // rules: the change is announced and the repeat is not.
      QSignalSpy spy(object, property.notifySignal());
      ASSERT_TRUE(property.write(object, value)) << property.name();
      EXPECT_EQ(property.read(object), value) << property.name();
      ASSERT_TRUE(property.write(object, value)) << property.name();
      EXPECT_EQ(spy.count(), 1) << property.name();
    }
  }
  EXPECT_EQ(writable, 40 + 42);
}

// Fills the texts of one window while another is open; strings shared between windows would show
// up in the second one.
TEST_F(WindowTest, EachWindowHasItsOwnTexts) {
  auto other = MainWindow::create(nullptr);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(&(*other)->strings(), &window->strings());
  EXPECT_NE(&(*other)->app(), &window->app());
  window->set_texts(holvane_core::i18n::Lang::En);
  EXPECT_TRUE((*other)->strings().ok_label().isEmpty());
}

// The L of the Oklab colour space, from about 0 for black to 1 for white; alpha is ignored. The
// weights in each of the first three sums add up to 1, so white gives l = m = s = 1 and a result
// of about 1.
double oklab_lightness(const QColor& c) {
  // Undoes the sRGB transfer curve, which is linear up to 0.04045 and a power curve above; the
  // matrices below need linear light.
  const auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double r = lin(c.redF()), g = lin(c.greenF()), b = lin(c.blueF());
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

TEST(Palette, AccentKeepsTheDefaultLightness) {
  const QColor fallback(0x00, 0x78, 0xD4);
  EXPECT_EQ(accent_colour(QColor()), fallback);
  // This red is a valid colour but fully transparent, so it has to fall back just as the invalid
  // one does.
  EXPECT_EQ(accent_colour(QColor(255, 0, 0, 0)), fallback);
  EXPECT_EQ(accent_colour(fallback), fallback);
  const QColor red = accent_colour(QColor(255, 0, 0));
  // Unchanged, pure red has a lightness of about 0.63 against 0.57 for the default, which is
  // outside the 0.02 allowed. The check therefore passes only if the accent was really adjusted.
  EXPECT_NEAR(oklab_lightness(red), oklab_lightness(fallback), 0.02);
  EXPECT_GT(red.red(), red.blue());
  EXPECT_EQ(red.alpha(), 255);

  holvane_desktop::ui::Palette palette;
  palette.set_scheme(false, QColor());
  EXPECT_EQ(palette.tooltip_background(), QColor(0xF0, 0xF0, 0xF0));
  EXPECT_EQ(palette.foreground(), QColor(0, 0, 0, 0xE6));
  EXPECT_EQ(palette.accent_foreground(), QColor(0xFF, 0xFF, 0xFF));
  // Reuses the same palette, so the dark colours must replace the light ones: the tooltip
  // background goes from 0xF0 to 0x2C. The invalid accent again gives the default.
  palette.set_scheme(true, QColor());
  EXPECT_EQ(palette.tooltip_background(), QColor(0x2C, 0x2C, 0x2C));
  EXPECT_EQ(palette.tooltip_border(), QColor(0xFF, 0xFF, 0xFF, 0x14));
  EXPECT_EQ(palette.accent(), fallback);
}

// Opens and closes the menu, dialogs and screens by rendering views alone. State set this way must
// not come back as if the user had acted, so the fixture's records have to stay empty.
TEST_F(WindowTest, ScriptedRendersRaiseNoCallback) {
  window->set_texts(holvane_core::i18n::Lang::En);
  show();
  holvane_core::app::ViewModel view = pairing_view();
  window->render(view);
  view.menu = holvane_core::app::LanguageMenuView{"", "English", "Languages", "11 languages", {}, "", false, true};
  window->render(view);
  view.screen = holvane_core::app::Screen::Devices;
  view.quit_open = true;
  view.notice = holvane_core::app::NoticeView{"Cannot open the folder", "It was removed."};
  window->render(view);
  // Closes the menu while the quit question and the notice stay open, and adds the pairing
  // question on top of them.
  view.menu.reset();
  view.pair_confirm = holvane_core::app::PairConfirmView{"P", "Allow P?", "body", "123 456", std::nullopt};
  window->render(view);
  view.quit_open = false;
  view.notice.reset();
  view.screen = holvane_core::app::Screen::Pairing;
  window->render(view);
  // Lets pending events run before the check, so that a callback arriving late is still caught.
  settle();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(close_requests, 0);
}

}  // namespace
}  // namespace holvane_ui_test

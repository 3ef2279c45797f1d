// Saves PNGs of the window for people to look at; nothing is compared with them.
#include "support.hpp"

#include "desktop/adapters/fonts.hpp"

namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, SavesScreenshotsOfThePairingScreen) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  window->set_texts(holvane_core::i18n::Lang::En);
  window->render(pairing_view());
  show();
  const QString dir = qEnvironmentVariable("HOLVANE_BUILD_DIR", QStringLiteral("."));
  for (const QSize size : {QSize(720, 480), QSize(1280, 800)}) {
    window->window().resize(size);
    const QImage frame = grab();
    ASSERT_EQ(frame.size(), size);
    ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-pairing-%2x%3.png").arg(dir).arg(size.width()).arg(size.height())));
  }
}

}  // namespace
}  // namespace holvane_ui_test

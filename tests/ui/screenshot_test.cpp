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
  const QString dir = output_dir();
  for (const QSize size : {QSize(720, 480), QSize(1280, 800)}) {
    window->window().resize(size);
    const QImage frame = grab();
    // grabWindow() returns an image in device pixels, so the two sizes agree only at a device
    // pixel ratio of 1. The check ends the test before a picture is saved under a size it does not
    // have.
    ASSERT_EQ(frame.size(), size);
    ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-pairing-%2x%3.png").arg(dir).arg(size.width()).arg(size.height())));
  }
}

}  // namespace
}  // namespace holvane_ui_test

namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, SavesScreenshotOfThePairDialogOverTheDevicesScreen) {
  window->set_texts(holvane_core::i18n::Lang::En);
  holvane_core::app::ViewModel view = pairing_view();
  // pairing_view() sets neither the screen nor the devices summary nor a dialog, so this test adds
  // the three to the same view; the pairing texts stay in it while another screen is shown.
  view.screen = holvane_core::app::Screen::Devices;
  view.devices.summary = "1 device, 1 online";
  view.pair_confirm = holvane_core::app::PairConfirmView{
      "Pixel 8", "Allow Pixel 8?", "Pixel 8 · Android 14. Allow it only if your phone shows this code.", "042 117",
      std::string("Another device named Pixel 8 is already paired.")};
  window->render(view);
  show();
  const QString dir = output_dir();
  ASSERT_TRUE(grab().save(dir + QStringLiteral("/ui-pair-dialog-1280x800.png")));
}

}  // namespace
}  // namespace holvane_ui_test

// Saves PNGs of the devices screen for people to look at; nothing is compared with them.
#include "devices_view.hpp"


namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, SavesScreenshotsOfTheDevicesScreen) {
  show();
  const QString dir = output_dir();
  for (const auto& [lang, tag] : {std::pair{i18n::Lang::En, "en"}, std::pair{i18n::Lang::De, "de"}}) {
    window->set_texts(lang);
    for (const int count : {1, 3, 8}) {
      window->render(devices_view(lang, count, count == 3));
      for (const QSize size : {QSize(1280, 800), QSize(720, 480), QSize(1280, 1700)}) {
        // The tall size shows every card of the longest list at once.
        if (size.height() == 1700 && count != 8) continue;
        window->window().resize(size);
        const QImage frame = grab();
        ASSERT_EQ(frame.size(), size);
        ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-devices-%2-%3-%4x%5.png")
                                   .arg(dir, QString::fromLatin1(tag))
                                   .arg(count)
                                   .arg(size.width())
                                   .arg(size.height())));
      }
    }
  }
}

}  // namespace
}  // namespace holvane_ui_test

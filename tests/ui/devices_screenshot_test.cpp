// Saves PNGs of the devices screen for people to look at; nothing is compared with them.
#include "devices_view.hpp"

#include "core/i18n/languages.hpp"
#include "desktop/adapters/fonts.hpp"

namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, SavesScreenshotsOfTheDevicesScreen) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  show();
  const QString dir = output_dir();
  for (const auto& [lang, tag] :
       {std::pair{i18n::Lang::En, "en"}, std::pair{i18n::Lang::De, "de"}, std::pair{i18n::Lang::ZhHans, "zh"}}) {
    window->set_texts(lang);
    // 1, 3 and 8 devices, the 3 under every banner; and one device under the paths banners alone,
    // which then stand at the top of the column.
    holvane_core::app::ViewModel paths = devices_view(lang, 1, false);
    paths.devices.too_long = devices_view(lang, 1, true).devices.too_long;
    std::pair<QString, holvane_core::app::ViewModel> views[] = {{QStringLiteral("1"), devices_view(lang, 1, false)},
                                                                {QStringLiteral("3"), devices_view(lang, 3, true)},
                                                                {QStringLiteral("8"), devices_view(lang, 8, false)},
                                                                {QStringLiteral("paths"), paths}};
    for (auto& [name, view] : views) {
      view.language_name = std::string(i18n::native_name(lang));
      window->render(view);
      for (const QSize size : {QSize(1280, 800), QSize(720, 480), QSize(1280, 1700)}) {
        // The tall size shows every card of the longest list at once.
        if (size.height() == 1700 && name != QStringLiteral("8")) continue;
        window->window().resize(size);
        const QImage frame = grab();
        ASSERT_EQ(frame.size(), size);
        ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-devices-%2-%3-%4x%5.png")
                                   .arg(dir, QString::fromLatin1(tag), name)
                                   .arg(size.width())
                                   .arg(size.height())));
      }
    }
  }
}

}  // namespace
}  // namespace holvane_ui_test

// Texts beyond the Latin script on screen: a phone's right-to-left name, worded by the real core,
// keeps every line that shows it starting at the line's left edge.
#include "support.hpp"

#include <functional>

#include "../core/app_fixture.hpp"

namespace holvane_ui_test {
namespace {

namespace i18n = holvane_core::i18n;
using app_test::AppCore;

// "Ahmed's phone" in Arabic, then the model in Latin letters.
constexpr const char* kRtlName = "\u0647\u0627\u062A\u0641 \u0623\u062D\u0645\u062F Galaxy A54";

AppCore core_with(std::vector<holvane_core::registry::Device> devices, i18n::Lang lang) {
  return app_test::started({.devices = std::move(devices), .language = lang});
}

TEST_F(WindowTest, RightToLeftNamesStartAtTheLeftEdgeOfTheirLines) {
  using namespace holvane_core::app;
  const auto phone = [] { return app_test::device('1', kRtlName, 1); };
  struct Case {
    const char* what;
    std::function<AppCore(i18n::Lang)> core;
    const char* container;
    const char* text;
    QRgb background;
  };
  const Case cases[] = {
      {"card name", [&](i18n::Lang l) { return core_with({phone()}, l); }, "device_card", "name_line", 0xFF1B201D},
      {"pair dialog title",
       [](i18n::Lang l) {
         AppCore core = core_with({}, l);
         core.handle(event::PairAttempt{app_test::pair_request(kRtlName, app_test::tok(1)), app_test::fp(0x42),
                                        app_test::at(app_test::kStart + 1), app_test::tok(2), app_test::id_of('e'), 1});
         return core;
       },
       "pair_dialog", "title", 0xFF2A302D},
      {"remove dialog title",
       [&](i18n::Lang l) {
         AppCore core = core_with({phone()}, l);
         core.handle(event::AskRemove{app_test::id_of('1')});
         return core;
       },
       "remove_dialog", "title", 0xFF2A302D},
      {"folder notice",
       [&](i18n::Lang l) {
         AppCore core = core_with({phone()}, l);
         core.handle(event::FolderChecked{app_test::id_of('1'), "/home/u/\u0635\u0648\u0631", 0});
         return core;
       },
       "notice_dialog", "body", 0xFF2A302D},
  };
  show();
  // English puts the name after a word of its own in most of these texts, German before it.
  for (const i18n::Lang lang : {i18n::Lang::En, i18n::Lang::De}) {
    window->set_texts(lang);
    for (const Case& c : cases) {
      window->render(c.core(lang).view());
      const QImage frame = grab();
      QQuickItem* text = find_item(item(c.container), c.text);
      ASSERT_NE(text, nullptr) << c.what;
      const QRect drawn = ink(frame, text, c.background);
      ASSERT_FALSE(drawn.isEmpty()) << c.what;
      EXPECT_LE(drawn.left() - text->mapToScene({0, 0}).x(), 2) << c.what << " in " << i18n::tag(lang);
    }
  }
}

}  // namespace
}  // namespace holvane_ui_test

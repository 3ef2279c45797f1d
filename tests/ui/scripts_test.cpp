// Texts beyond the Latin script on screen: a phone's right-to-left name, worded by the real core,
// keeps every line that shows it starting at the line's left edge; Devanagari captions sit
// centred in their buttons; emoji in a name are drawn by the desktop's emoji font, not as boxes.
#include "support.hpp"

#include <QGlyphRun>
#include <QTextLayout>

#include <functional>
#include <set>

#include "../core/app_fixture.hpp"
#include "support/child_process.hpp"
#include "core/i18n/languages.hpp"
#include "desktop/adapters/fonts.hpp"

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

// A Devanagari caption's ink centre is its button's centre to within a pixel; Latin captions stay
// where the toolkit puts them. These Devanagari captions have no vowel sign below the line,
// which would pull their ink's centre down.
TEST_F(WindowTest, DevanagariCaptionsSitCentredInTheirButtons) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  show();
  const auto hi = [](size_t entry) { return QString::fromUtf8(i18n::text(i18n::Lang::Hi, entry).data()); };
  const struct {
    const char* type;
    QString text;
    QRgb background;
    bool latin;
  } cases[] = {
      {"FilledButton", hi(i18n::entry::remove_label), 0xFF9DCFB4, false},
      {"TextButton", hi(i18n::entry::copy_code_label), 0xFF141816, false},
      {"LanguagePill", QString::fromUtf8(i18n::native_name(i18n::Lang::Hi).data()), 0xFF141816, false},
      {"FilledButton", QStringLiteral("Remove"), 0xFF9DCFB4, true},
      {"TextButton", QStringLiteral("Copy code"), 0xFF141816, true},
      {"LanguagePill", QStringLiteral("English"), 0xFF141816, true},
  };
  for (const auto& c : cases) {
    QQuickItem* button = load("import Holvane.Ui\n" + QByteArray(c.type) + " { x: 20; y: 37; text: \"" + c.text.toUtf8() + "\" }");
    ASSERT_NE(button, nullptr) << c.type;
    QQuickItem* caption = find_item(button, c.type == std::string_view("LanguagePill") ? "pill_text" : "caption");
    ASSERT_NE(caption, nullptr) << c.type;
    // The caption's columns of the button, clear of its rounded ends and edges (the caption is
    // only moved up or down).
    const QPointF top_left(caption->mapToScene({0, 0}).x(), button->mapToScene({0, 3}).y());
    const QRect drawn = ink(grab(), QRectF(top_left, QSizeF(caption->width(), button->height() - 6)).toAlignedRect(), c.background);
    ASSERT_FALSE(drawn.isEmpty()) << c.type << " " << c.text.toStdString();
    const double centre = button->mapToScene({0, button->height() / 2}).y();
    if (c.latin) {
      EXPECT_EQ(caption->property("baseline_shift").toDouble(), 0) << c.type << " " << c.text.toStdString();
    } else {
      EXPECT_LE(std::abs((drawn.top() + drawn.bottom() + 1) / 2.0 - centre), 1.0) << c.type << " " << c.text.toStdString();
    }
    button->setVisible(false);
  }
}

// Run in a child that keeps the desktop's fonts (scripts/install-deps installs a colour emoji
// font): the bundled faces leave emoji to it, so they are drawn in colour, not as boxes. The child
// also saves screenshots of the two names on the devices screen and in the pair dialog.
TEST_F(WindowTest, EmojiInANameAreDrawnByTheDesktopsEmojiFont) {
  constexpr const char* kChild = "HOLVANE_UI_DESKTOP_FONTS";
  // Emoji that the usual text faces (DejaVu Sans) do not carry either.
  constexpr const char* kEmojiName = "Ana \U0001F389 \U0001F4F1";
  if (qEnvironmentVariableIsSet(kChild)) {
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    window->set_texts(i18n::Lang::En);
    AppCore core = core_with({app_test::device('1', kRtlName, 1), app_test::device('2', kEmojiName, 2)}, i18n::Lang::En);
    window->render(core.view());
    show();
    window->window().resize(1280, 800);
    const QImage frame = grab();
    ASSERT_TRUE(frame.save(output_dir() + QStringLiteral("/ui-names-devices.png")));
    QQuickItem* line = nullptr;
    for (QQuickItem* card : item("device_list")->childItems()) {
      QQuickItem* name = find_item(card, "name_line");
      if (name != nullptr && name->property("text").toString() == QString::fromUtf8(kEmojiName)) line = name;
    }
    ASSERT_NE(line, nullptr);
    QTextLayout layout(line->property("text").toString(), line->property("font").value<QFont>());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::set<std::string> families;
    for (const QGlyphRun& run : layout.glyphRuns()) {
      families.insert(run.rawFont().familyName().toStdString());
      for (const quint32 glyph : run.glyphIndexes()) {
        EXPECT_NE(glyph, 0U) << "a box from " << run.rawFont().familyName().toStdString()
                             << " (scripts/install-deps installs fonts-noto-color-emoji)";
      }
    }
    EXPECT_TRUE(families.contains("Noto Color Emoji")) << "no glyph from the emoji font";
    int coloured = 0;
    const QRect area = QRectF(line->mapToScene({0, 0}), line->size()).toAlignedRect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QRgb p = frame.pixel(x, y);
        coloured += std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)}) > 80;
      }
    }
    EXPECT_GT(coloured, 100) << "the emoji are not drawn in colour";

    core.handle(holvane_core::app::event::AddDevice{app_test::at(app_test::kStart + 1), app_test::tok(2)});
    core.handle(holvane_core::app::event::PairAttempt{app_test::pair_request(kRtlName, app_test::tok(2)), app_test::fp(0x42),
                                                      app_test::at(app_test::kStart + 2), app_test::tok(3), app_test::id_of('e'), 1});
    for (const i18n::Lang lang : {i18n::Lang::En, i18n::Lang::De}) {
      core.set_language(lang);
      window->set_texts(lang);
      window->render(core.view());
      const QString tag = QString::fromLatin1(i18n::tag(lang).data(), static_cast<qsizetype>(i18n::tag(lang).size()));
      ASSERT_TRUE(grab().save(output_dir() + QStringLiteral("/ui-names-pair_dialog-%1.png").arg(tag)));
    }
    return;
  }
  // Without FONTCONFIG_FILE, the tests' own setup, which lists no fonts.
  const test_support::ChildRun run = test_support::run_test_in_child({{kChild, "1"}}, std::chrono::seconds(60), {"FONTCONFIG_FILE"});
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(*run.status, 0) << run.output;
}

}  // namespace
}  // namespace holvane_ui_test

// The window's callbacks as the shell receives them: one event each, dispatched at once.
#include "support.hpp"

#include <QSignalSpy>

namespace holvane_ui_test {
namespace {

namespace event = holvane_core::app::event;

// Calls the window's callbacks, by name or as C++ functions, and checks the events the fixture
// gathers in `events`. The table tests clear `events` before a call, so what is found afterwards
// belongs to that call alone. The last test closes the window instead and follows the request
// through the fixture's counter and hide flag. kId is 32 times the digit 7, which passes as a
// device id.
const QString kId(32, u'7');

TEST_F(WindowTest, EveryCallbackDispatchesItsEvent) {
  struct Case {
    const char* callback;
    bool with_text;
    // Position of the expected alternative in the event variant; inserting or moving an
    // alternative there shifts these numbers.
    size_t event_index;
  };
  const Case cases[] = {
      {"add_device", false, 4},          {"allow_pair", false, 19},        {"ask_remove", true, 6},
      {"back_to_devices", false, 5},     {"cancel_quit", false, 39},       {"cancel_remove", false, 7},
      {"check_disk_again", false, 34},   {"choose_folder", true, 11},      {"clear_language_query", false, 48},
      {"close_language_menu", false, 46}, {"confirm_quit", false, 40},     {"confirm_remove", false, 8},
      {"copy_code", false, 3},           {"deny_pair", false, 20},         {"dismiss_folder_error", false, 14},
      {"dismiss_too_long", true, 30},    {"language_query_changed", true, 47}, {"open_about", false, 50},
      {"open_folder", true, 12},         {"open_play_store", false, 10},   {"renew_now", false, 2},
      {"toggle_language_menu", false, 45}, {"toggle_too_long", true, 29},
  };
  for (const Case& c : cases) {
    events.clear();
    // invokeMethod looks the callback up at run time and returns false when no name and argument
    // list match, so a renamed callback fails here and not at compile time.
    const bool called = c.with_text ? QMetaObject::invokeMethod(&app(), c.callback, Q_ARG(QString, kId))
                                    : QMetaObject::invokeMethod(&app(), c.callback);
    ASSERT_TRUE(called) << c.callback;
    ASSERT_EQ(events.size(), 1U) << c.callback;
    EXPECT_EQ(events[0].index(), c.event_index) << c.callback;
  }
}

TEST_F(WindowTest, CallbackPayloadsAreCopiedAndDrawnPerClick) {
  app().ask_remove(kId);
  app().language_query_changed(QStringLiteral("  fr "));
  app().renew_now();
  app().renew_now();
  app().ask_remove(QStringLiteral("not a device id"));  // names no device: nothing to dispatch
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(std::get<event::AskRemove>(events[0]).device_id.str(), kId.toStdString());
  EXPECT_EQ(std::get<event::LanguageQueryChanged>(events[1]).text, "  fr ");
  const auto& first = std::get<event::RenewNow>(events[2]);
  const auto& second = std::get<event::RenewNow>(events[3]);
  EXPECT_NE(first.token, second.token);
  // The two clicks follow each other at once, so this holds only if a click reads a time whose
  // seconds differ from the last one.
  EXPECT_NE(first.now.secs, second.now.secs);
}

TEST_F(WindowTest, LanguageTagsMapToLanguageBytes) {
  // A byte of 255 marks the event that carries no language, and nullopt marks a tag that
  // dispatches nothing. Tags match whole and by case: "fr" gives 5, while "FR" and the bare "pt"
  // and "zh" give no event.
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"", 255}, {"en", 0}, {"zh-Hans", 2}, {"fr", 5}, {"pt-PT", 10}, {"FR", std::nullopt}, {"pt", std::nullopt}, {"zh", std::nullopt},
  };
  for (const auto& [tag, byte] : cases) {
    events.clear();
    app().choose_language(QString::fromLatin1(tag));
    // This tests whether a byte is present, not its value: "en" has byte 0 and still goes on to
    // the checks below.
    if (!byte) {
      EXPECT_TRUE(events.empty()) << tag;
      continue;
    }
    ASSERT_EQ(events.size(), 1U) << tag;
    const auto& chosen = std::get<event::ChooseLanguage>(events[0]);
    if (*byte == 255) {
      EXPECT_FALSE(chosen.language.has_value());
    } else {
      ASSERT_TRUE(chosen.language.has_value()) << tag;
      EXPECT_EQ(static_cast<uint8_t>(*chosen.language), *byte) << tag;
    }
  }
}

TEST_F(WindowTest, CloseRequestHidesOrKeepsTheWindow) {
  show();
  hide_on_close = false;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(window->window().isVisible());
  hide_on_close = true;
  window->window().close();
  settle();
  EXPECT_EQ(close_requests, 2);
  EXPECT_FALSE(window->window().isVisible());
  window->show();
  EXPECT_TRUE(window->window().isVisible());
}

}  // namespace
}  // namespace holvane_ui_test

// Which screen and dialogs the window shows for which App values, their stacking, input and focus.
#include "support.hpp"

#include <QSignalSpy>

namespace holvane_ui_test {
namespace {

// Sets the App's values directly and checks which screens and dialogs exist, where they lie, which
// item has the focus and which one gets a click. Items come and go with those values, so the tests
// call settle() after a change and look them up by name again; comparing an old pointer with a new
// lookup shows whether an item was kept. A Shown holds one flag for each screen or dialog, so that
// one comparison covers the whole window. The fixture's `calls` has to stay empty while values are
// merely set, which separates state changes from user actions.
struct Shown {
  bool pairing, devices, notice, pair, quit;
  friend bool operator==(const Shown&, const Shown&) = default;
};

TEST_F(WindowTest, ConditionsDecideWhichChildrenExist) {
  struct Case {
    const char* screen;
    const char* notice_title;
    const char* pair_title;
    bool quit;
    Shown expected;
  };
  // The rows run on one window, so they also test the change from one state to the next. The
  // screen name must match exactly: "Pairing" and "pairing " show no screen. A dialog needs a
  // title that is not empty, and a single space is enough, as the pair title " " shows.
  const Case cases[] = {
      {"", "", "", false, {false, false, false, false, false}},
      {"pairing", "", "", false, {true, false, false, false, false}},
      {"devices", "", "", false, {false, true, false, false, false}},
      {"Pairing", "", "", false, {false, false, false, false, false}},
      {"pairing ", "", "", false, {false, false, false, false, false}},
      {"other", "Cannot open the folder", "", false, {false, false, true, false, false}},
      {"devices", "", " ", false, {false, true, false, true, false}},
      {"pairing", "x", "y", true, {true, false, true, true, true}},
      {"", "", "", true, {false, false, false, false, true}},
  };
  show();
  for (const Case& c : cases) {
    // The body is set in the rows without a notice too, which shows that the title alone opens the
    // dialog.
    app().set_notice_body(QStringLiteral("body"));
    app().set_screen(QString::fromLatin1(c.screen));
    app().set_notice_title(QString::fromLatin1(c.notice_title));
    app().set_pair_title(QString::fromLatin1(c.pair_title));
    app().set_quit_open(c.quit);
    settle();
    // The values must stand in the order of Shown's fields, since they are all bool and a swap
    // would still compile.
    const Shown shown{item("pairing_screen") != nullptr, item("devices_screen") != nullptr, item("notice_dialog") != nullptr,
                      item("pair_dialog") != nullptr, item("quit_dialog") != nullptr};
    EXPECT_EQ(shown, c.expected) << "screen '" << c.screen << "' notice '" << c.notice_title << "' pair '" << c.pair_title
                                 << "' quit " << c.quit;
    for (const char* name : {"pairing_screen", "devices_screen", "notice_dialog", "pair_dialog", "quit_dialog"}) {
      if (QQuickItem* child = item(name)) {
        EXPECT_EQ(child->mapToScene(QPointF(0, 0)), QPointF(0, 0)) << name;
        EXPECT_EQ(child->size(), QSizeF(1280, 800)) << name;
      }
    }
  }
  EXPECT_TRUE(calls.empty());
}

QQuickItem* focused(QQuickWindow& window) { return window.activeFocusItem(); }

TEST_F(WindowTest, TopmostDialogTakesTheFocus) {
  show();
  // Both orders of opening are tried, because the quit dialog must end up on top even when the
  // pair dialog is asked for last.
  for (const bool quit_first : {false, true}) {
    // Closing both dialogs and settling makes the second round start with new ones, so the focus
    // it checks is not left over from the first.
    app().set_pair_title(QString());
    app().set_quit_open(false);
    settle();
    if (quit_first) {
      app().set_quit_open(true);
      app().set_pair_title(QStringLiteral("Allow Pixel?"));
    } else {
      app().set_pair_title(QStringLiteral("Allow Pixel?"));
      app().set_quit_open(true);
    }
    settle();
    QQuickItem* quit = item("quit_dialog");
    ASSERT_NE(quit, nullptr);
    ASSERT_NE(item("pair_dialog"), nullptr);
    EXPECT_EQ(focused(window->window()), find_item(quit, "cancel_button")) << "quit first: " << quit_first;
    EXPECT_TRUE(find_item(find_item(quit, "cancel_button"), "focus_ring")->isVisible());
  }
  // The quit dialog goes; the pair dialog, now the topmost, gets the focus back. A new quit dialog
  // focuses its Cancel button again.
  app().set_quit_open(false);
  settle();
  EXPECT_EQ(item("quit_dialog"), nullptr);
  QQuickItem* pair = item("pair_dialog");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(focused(window->window()), find_item(pair, "deny_button"));
  app().set_quit_open(true);
  settle();
  EXPECT_EQ(focused(window->window()), find_item(item("quit_dialog"), "cancel_button"));
  // A dialog created in a later pass beneath the topmost takes no focus; one over it does.
  app().set_notice_title(QStringLiteral("Cannot open the folder"));
  settle();
  EXPECT_EQ(focused(window->window()), find_item(item("quit_dialog"), "cancel_button"));
  // With the quit and pair dialogs gone in one pass, the notice is the only dialog left, so its OK
  // button gets the focus it could not take while it was created beneath.
  app().set_quit_open(false);
  app().set_pair_title(QString());
  settle();
  EXPECT_EQ(focused(window->window()), find_item(item("notice_dialog"), "ok_button"));
  // The pair dialog opens over the notice and takes the focus from it. From bottom to top the
  // order is therefore notice, pair, quit.
  app().set_pair_title(QStringLiteral("Allow Pixel?"));
  settle();
  EXPECT_EQ(focused(window->window()), find_item(item("pair_dialog"), "deny_button"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(WindowTest, OnlyTheTopmostDialogTakesPointerInput) {
  window->set_texts(holvane_core::i18n::Lang::En);
  show();
  app().set_screen(QStringLiteral("devices"));
  app().set_pair_title(QStringLiteral("Allow Pixel?"));
  settle();
  QQuickItem* pair = item("pair_dialog");
  ASSERT_NE(pair, nullptr);
  // Over the screen's add button, under the pair dialog's scrim: nothing reaches the button.
  QQuickItem* add = item("add_button");
  ASSERT_NE(add, nullptr);
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(add, QPointF(10, 10)));
  settle();
  EXPECT_TRUE(calls.empty());
  // The scrim darkens the window: #00000099 over #141816.
  const QImage frame = grab();
  // 0x99 of 255 is 60 percent black, so 40 percent of each channel is left: 0x14, which is 20,
  // becomes 8. The distance of 1 allows for rounding.
  EXPECT_LE(channel_distance(frame.pixel(2, 790), blend(0xFF141816, 0xFF000000, 0x99)), 1);
  // Two stacked scrims darken each other.
  app().set_quit_open(true);
  const QImage stacked = grab();
  // The second scrim takes 60 percent of what the first left, so 16 percent remains and a channel
  // of 20 ends near 3.
  EXPECT_LE(channel_distance(stacked.pixel(2, 790), blend(blend(0xFF141816, 0xFF000000, 0x99), 0xFF000000, 0x99)), 1);
  // Clicks anywhere reach only the quit dialog: not the pair dialog's buttons beneath it.
  for (const char* name : {"deny_button", "allow_button"}) {
    QQuickItem* button = find_item(pair, name);
    QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(button, QPointF(button->width() / 2, 20)));
  }
  settle();
  // Just the pair dialog's callbacks are ruled out, since the same points may lie over the quit
  // dialog's own buttons. For that reason `calls` is cleared before the click on Cancel is
  // counted.
  EXPECT_EQ(raised("deny_pair"), 0U);
  EXPECT_EQ(raised("allow_pair"), 0U);
  calls.clear();
  QQuickItem* cancel = find_item(item("quit_dialog"), "cancel_button");
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(cancel, QPointF(cancel->width() / 2, 20)));
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"cancel_quit"});
}

TEST_F(WindowTest, LanguageChangeRelabelsTheOpenQuitDialogInPlace) {
  window->set_texts(holvane_core::i18n::Lang::En);
  show();
  app().set_quit_open(true);
  settle();
  QQuickItem* dialog = item("quit_dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(find_item(dialog, "title")->property("text").toString(), QStringLiteral("Quit Holvane?"));
  QQuickItem* had_focus = focused(window->window());
  window->set_texts(holvane_core::i18n::Lang::De);
  settle();
  EXPECT_EQ(item("quit_dialog"), dialog);
  // The German text is not spelled out; it is enough that the title differs from the English one
  // while the dialog is the same instance.
  EXPECT_NE(find_item(dialog, "title")->property("text").toString(), QStringLiteral("Quit Holvane?"));
  EXPECT_EQ(focused(window->window()), had_focus);
}

// Also where no window manager holds it there, as on this platform: a smaller size is asked back
// up to the minimum, and the screen is laid out at that size.
TEST_F(WindowTest, WindowCannotShrinkBelowItsMinimum) {
  show();
  app().set_screen(QStringLiteral("pairing"));
  // expandedTo takes the larger value for width and height separately: 500x300 becomes 720x480,
  // 1000x300 becomes 1000x480 and 500x700 becomes 720x700.
  for (const QSize smaller : {QSize(500, 300), QSize(1000, 300), QSize(500, 700)}) {
    window->window().resize(smaller);
    settle();
    EXPECT_EQ(window->window().minimumSize(), QSize(720, 480));
    EXPECT_EQ(window->window().size(), smaller.expandedTo(QSize(720, 480)));
    EXPECT_EQ(item("pairing_screen")->size(), QSizeF(smaller.expandedTo(QSize(720, 480))));
  }
  window->window().resize(1600, 1000);
  settle();
  EXPECT_EQ(item("pairing_screen")->size(), QSizeF(1600, 1000));
}

}  // namespace
}  // namespace holvane_ui_test

namespace holvane_ui_test {
namespace {

TEST_F(WindowTest, MenuQueryIsSharedBothWaysWithEachScreen) {
  show();
  for (const char* screen : {"pairing", "devices"}) {
    app().set_screen(QString::fromLatin1(screen));
    settle();
    // The std::string makes this compare the characters; two const char pointers would be compared
    // by address.
    QQuickItem* shown = item(screen == std::string("pairing") ? "pairing_screen" : "devices_screen");
    ASSERT_NE(shown, nullptr);
    app().set_menu_query(QStringLiteral("de"));
    EXPECT_EQ(shown->property("menu_query").toString(), QStringLiteral("de"));
    // The screen writes its own property here, which would drop a plain one-way QML binding. The
    // value set by the shell two lines below must still arrive, so the link has to survive writes
    // from either side.
    shown->setProperty("menu_query", QStringLiteral("deu"));  // the screen's search field
    EXPECT_EQ(app().menu_query(), QStringLiteral("deu"));
    app().set_menu_query(QStringLiteral("fr"));  // the shell again, after the screen wrote
    EXPECT_EQ(shown->property("menu_query").toString(), QStringLiteral("fr"));
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace holvane_ui_test

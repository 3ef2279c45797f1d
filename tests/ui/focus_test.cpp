// The keyboard focus in the main window as a keyboard user meets it: every control that takes it
// is in view with its ring, the open language menu keeps it, and after an action it lands where
// the action was, on the card of a device just paired, or on the first control of a new screen.
#include "devices_view.hpp"

#include <QPointer>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/i18n/languages.hpp"
#include "desktop/adapters/fonts.hpp"

namespace holvane_ui_test {
namespace {

QRectF scene_rect(const QQuickItem* item) { return QRectF(item->mapToScene({0, 0}), item->size()); }

bool inside(const QQuickItem* item, const QQuickItem* root) {
  for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
    if (up == root) return true;
  }
  return false;
}

// Whether `inner` lies in `outer`, give or take the quarter pixel of a centred half-pixel edge.
bool within(const QRectF& inner, const QRectF& outer) {
  return inner.left() >= outer.left() - 0.25 && inner.top() >= outer.top() - 0.25 && inner.right() <= outer.right() + 0.25 &&
         inner.bottom() <= outer.bottom() + 0.25;
}

// The controls Tab can reach below `root`, in tree order.
void stops_below(QQuickItem* root, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : root->childItems()) {
    if (!child->isVisible() || !child->isEnabled()) continue;
    if (child->activeFocusOnTab()) out.push_back(child);
    stops_below(child, out);
  }
}

// Every item named `name` below `root`, in tree order.
void named_below(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) out.push_back(child);
    named_below(child, name, out);
  }
}

// The section of the devices screen's column that holds `control`: its banner (or the banner's
// slot), its card, or "Add device"; null outside the column.
QQuickItem* section_of(QQuickItem* control) {
  for (QQuickItem* it = control; it != nullptr && it->parentItem() != nullptr; it = it->parentItem()) {
    const QString up = it->parentItem()->objectName();
    if (up == QLatin1String("content_column") || up == QLatin1String("paths_banners") || up == QLatin1String("device_list")) return it;
  }
  return nullptr;
}

// The menu with `query` and one row for each language of `langs`, named by its own name over its tag.
holvane_core::app::LanguageMenuView menu_view(std::string query, const std::vector<i18n::Lang>& langs) {
  holvane_core::app::LanguageMenuView menu;
  menu.query = std::move(query);
  menu.heading = "All languages";
  menu.count_text = std::to_string(langs.size());
  menu.system_name = "English";
  for (const i18n::Lang lang : langs) {
    holvane_core::app::LanguageRow row;
    row.native = {std::string(i18n::native_name(lang)), "", ""};
    row.english = {std::string(i18n::tag(lang)), "", ""};
    row.language = lang;
    menu.rows.push_back(row);
  }
  return menu;
}

// Three rows under a query.
holvane_core::app::LanguageMenuView menu_view() { return menu_view("e", {i18n::Lang::De, i18n::Lang::En, i18n::Lang::Fr}); }

// Every language, as the menu lists them with no query.
holvane_core::app::LanguageMenuView all_languages_view() {
  return menu_view("", {i18n::kAllLangs.begin(), i18n::kAllLangs.end()});
}

class FocusTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    window->set_texts(i18n::Lang::En);
    show();
    window->window().resize(720, 480);
    settle();
  }

  void render(const holvane_core::app::ViewModel& view) {
    window->render(view);
    settle();
    // Removed delegates go on deferred deletion; run it so lookups see the window as drawn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
  }

  QQuickItem* focused() const { return window->window().activeFocusItem(); }
  std::string focused_name() const {
    QQuickItem* f = focused();
    return f == nullptr ? "nothing" : f->objectName().isEmpty() ? f->metaObject()->className() : f->objectName().toStdString();
  }
  void press(Qt::Key key) {
    QTest::keyClick(&window->window(), key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    settle();
  }
  void tab(bool back) { press(back ? Qt::Key_Backtab : Qt::Key_Tab); }
  void take_focus(QQuickItem* control) {
    ASSERT_NE(control, nullptr);
    QMetaObject::invokeMethod(control, "take_focus");
    settle();
    ASSERT_EQ(focused(), control);
  }
  std::vector<QQuickItem*> named(const char* name, QQuickItem* root = nullptr) {
    std::vector<QQuickItem*> found;
    named_below(root != nullptr ? root : window->window().contentItem(), QString::fromLatin1(name), found);
    return found;
  }
  std::vector<QQuickItem*> cards() { return named("device_card"); }

  // Renders `view` on `screen`, presses Return on the pill, and renders the menu that opens with
  // the focus in its field.
  void open_menu_by_keys(holvane_core::app::ViewModel& view, holvane_core::app::Screen screen, holvane_core::app::LanguageMenuView menu) {
    view.screen = screen;
    view.pairing = pairing_view().pairing;
    render(view);
    take_focus(item("pill"));
    press(Qt::Key_Return);
    ASSERT_EQ(calls.empty() ? "" : calls.back(), "toggle_language_menu");
    view.menu = std::move(menu);
    render(view);
    ASSERT_EQ(focused(), item("input"));
  }
};

// With six cards and every banner at the smallest window, Tab and Shift+Tab walk every control of
// the devices screen, and each one, wherever it lies in the column, comes into view with its
// whole focus ring, drawn on the screen.
TEST_F(FocusTest, EveryTabStopOfTheDevicesScreenIsInViewWithItsRing) {
  const QRectF window_rect(0, 0, 720, 480);
  for (const i18n::Lang lang : {i18n::Lang::En, i18n::Lang::De}) {
    SCOPED_TRACE(std::string(i18n::tag(lang)));
    window->set_texts(lang);
    render(devices_view(lang, 6, true));
    QQuickItem* area = item("scroll_area");
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->property("contentHeight").toReal(), 3 * area->height()) << "the column must scroll";
    const QRectF viewport = scene_rect(area);
    const auto check = [&](const std::string& where) {
      QQuickItem* control = focused();
      ASSERT_NE(control, nullptr) << where;
      QQuickItem* ring = find_item(control, "focus_ring");
      ASSERT_NE(ring, nullptr) << where << ", " << focused_name();
      ASSERT_TRUE(ring->isVisible()) << where << ", " << focused_name();
      const QRectF r = scene_rect(ring);
      EXPECT_TRUE(within(r, inside(control, area) ? viewport : window_rect))
          << where << ", " << focused_name() << ": the ring spans (" << r.left() << ", " << r.top() << ") to (" << r.right()
          << ", " << r.bottom() << ")";
      // The middle of the ring's top edge is drawn in the ring's colour.
      const QImage frame = grab();
      const QPoint top(static_cast<int>(r.center().x()), static_cast<int>(r.top() + 1));
      if (frame.rect().contains(top)) {
        EXPECT_LE(channel_distance(frame.pixel(top) | 0xFF000000U, 0xFF9DCFB4), 8) << where << ", " << focused_name();
      }
    };
    // Tab from the first stop round to it again, then Shift+Tab as often back.
    std::vector<QQuickItem*> order;
    for (int i = 0; i < 200; ++i) {
      tab(false);
      if (!order.empty() && focused() == order.front()) break;
      order.push_back(focused());
      check("Tab " + std::to_string(i + 1));
      if (i == 14) {
        ASSERT_TRUE(grab().save(QStringLiteral("%1/ui-devices-%2-720x480-tab.png").arg(output_dir(), QLatin1String(i18n::tag(lang)))));
      }
    }
    EXPECT_GE(order.size(), 20U);
    for (size_t i = 0; i < order.size(); ++i) {
      tab(true);
      EXPECT_EQ(focused(), order[order.size() - 1 - i]) << "Shift+Tab " << i + 1 << ": " << focused_name();
      check("Shift+Tab " + std::to_string(i + 1));
    }
  }
}

// Wherever Tab or Shift+Tab brings the focus into a banner or a card, as much of that section as
// the viewport holds is in view with the control's whole ring: all of it where it fits (give or take
// the ring's reach), else from its top, or as far up as the control's ring lets the view go. So the
// message a banner's buttons act on can be read, also after walking round the page.
TEST_F(FocusTest, AControlInABannerOrCardBringsItsSectionIntoView) {
  for (const QSize size : {QSize(720, 480), QSize(1024, 600)}) {
    for (const i18n::Lang lang : {i18n::Lang::De, i18n::Lang::Hi}) {
      SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + std::string(i18n::tag(lang)));
      window->window().resize(size);
      window->set_texts(lang);
      render(devices_view(lang, 6, true));
      QQuickItem* area = item("scroll_area");
      ASSERT_NE(area, nullptr);
      const QRectF viewport = scene_rect(area);
      std::vector<QQuickItem*> all;
      stops_below(item("devices_screen"), all);
      int banner_stops = 0;
      const auto check = [&](const std::string& where) {
        QQuickItem* control = focused();
        ASSERT_NE(control, nullptr) << where;
        QQuickItem* section = section_of(control);
        if (section == nullptr || section == control) return;
        if (section->objectName() != QLatin1String("device_card")) ++banner_stops;
        const QRectF ring = scene_rect(find_item(control, "focus_ring"));
        const QRectF box = scene_rect(section) | ring;
        const qreal shown = std::min(box.bottom(), viewport.bottom()) - std::max(box.top(), viewport.top());
        const std::string what = where + ", " + focused_name() + " in " + section->objectName().toStdString();
        EXPECT_TRUE(within(ring, viewport)) << what;
        EXPECT_TRUE(box.top() >= viewport.top() - 0.25 || ring.bottom() >= viewport.bottom() - 0.25)
            << what << ": the section starts at " << box.top() << ", above the view's top at " << viewport.top();
        EXPECT_GE(shown, std::min(box.height(), viewport.height()) - 6.25)
            << what << ": " << shown << " px of its " << box.height() << " in view";
      };
      bool saved = false;
      for (size_t i = 0; i < 2 * all.size(); ++i) {
        tab(false);
        check("Tab " + std::to_string(i + 1));
        // Round the page and back into the first paths banner, for people to look at.
        if (!saved && i >= all.size() && focused_name() == "toggle_button") {
          saved = grab().save(QStringLiteral("%1/ui-devices-%2-%3x%4-banner-tab.png")
                                  .arg(output_dir(), QLatin1String(i18n::tag(lang)))
                                  .arg(size.width())
                                  .arg(size.height()));
          EXPECT_TRUE(saved);
        }
      }
      for (size_t i = 0; i < 2 * all.size(); ++i) {
        tab(true);
        check("Shift+Tab " + std::to_string(i + 1));
      }
      EXPECT_GT(banner_stops, 0);
    }
  }
}

// While the menu is open Tab and Shift+Tab, pressed more often than it has stops, visit its stops
// only, on either screen; Return then answers through the menu's own part that has the focus, and
// nothing behind it. Return in the field does nothing, and Escape from anywhere gives the focus
// back to the pill.
TEST_F(FocusTest, TheOpenMenuHoldsTheKeyboard) {
  const std::set<std::string> menu_answers{"choose_language", "clear_language_query"};
  for (const auto screen : {holvane_core::app::Screen::Pairing, holvane_core::app::Screen::Devices}) {
    const bool pairing = screen == holvane_core::app::Screen::Pairing;
    SCOPED_TRACE(pairing ? "pairing" : "devices");
    for (const bool back : {false, true}) {
      SCOPED_TRACE(back ? "Shift+Tab" : "Tab");
      holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, true);
      view.screen = screen;
      view.pairing = pairing_view().pairing;
      render(view);
      view.menu = menu_view();
      render(view);
      QQuickItem* menu = item("language_menu");
      ASSERT_NE(menu, nullptr);
      QQuickItem* input = find_item(menu, "input");
      ASSERT_EQ(focused(), input);
      std::vector<QQuickItem*> stops;
      stops_below(menu, stops);
      ASSERT_GE(stops.size(), 6U) << "the field, its clear button, the system row and three rows";
      ASSERT_TRUE(find_item(menu, "clear_button")->isVisible());

      calls.clear();
      press(Qt::Key_Return);
      EXPECT_TRUE(calls.empty()) << "Return in the field: " << calls.front();

      std::set<QQuickItem*> visited;
      for (size_t i = 0; i < 2 * stops.size() + 1; ++i) {
        tab(back);
        ASSERT_TRUE(inside(focused(), menu)) << "press " << i + 1 << ": the focus is on " << focused_name();
        visited.insert(focused());
      }
      EXPECT_EQ(visited.size(), stops.size());
      press(Qt::Key_Return);
      EXPECT_NE(item("language_menu"), nullptr);
      EXPECT_EQ(app().screen(), QString::fromLatin1(pairing ? "pairing" : "devices"));
      for (const std::string& call : calls) {
        EXPECT_TRUE(menu_answers.contains(call.substr(0, call.find(':')))) << "Return behind the menu raised " << call;
      }

      // Escape, from wherever the focus is now, asks to close; closed, the pill has the focus.
      calls.clear();
      press(Qt::Key_Escape);
      EXPECT_EQ(calls, std::vector<std::string>{"close_language_menu"});
      view.menu.reset();
      render(view);
      EXPECT_EQ(focused(), item("pill")) << focused_name();
    }
  }
}

// A pair request or the quit confirmation that opens in the render that closes the menu, opened
// from the pill by keys, keeps the keyboard: Return answers the dialog. When the dialog goes, the
// pill has the focus again, and Tab walks on from it.
TEST_F(FocusTest, ADialogOpeningAsTheMenuClosesKeepsTheKeyboardAndGivesItBackToThePill) {
  for (const auto screen : {holvane_core::app::Screen::Pairing, holvane_core::app::Screen::Devices}) {
    for (const bool quit : {false, true}) {
      const bool pairing = screen == holvane_core::app::Screen::Pairing;
      SCOPED_TRACE(std::string(pairing ? "pairing" : "devices") + (quit ? ", quit" : ", pair request"));
      holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 2, false);
      ASSERT_NO_FATAL_FAILURE(open_menu_by_keys(view, screen, menu_view()));
      press(Qt::Key_Tab);
      ASSERT_EQ(focused_name(), "clear_button");
      view.menu.reset();
      if (quit) {
        view.quit_open = true;
      } else {
        view.pair_confirm = holvane_core::app::PairConfirmView{"Pixel 9", "Allow Pixel 9?", "Pixel 9 · Android 15.", "042 117", {}};
      }
      render(view);
      QQuickItem* dialog = item(quit ? "quit_dialog" : "pair_dialog");
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(focused(), find_item(dialog, quit ? "cancel_button" : "deny_button")) << focused_name();
      calls.clear();
      press(Qt::Key_Return);
      EXPECT_EQ(calls, std::vector<std::string>{quit ? "cancel_quit" : "deny_pair"});
      view.quit_open = false;
      view.pair_confirm.reset();
      render(view);
      EXPECT_EQ(focused(), item("pill")) << focused_name();
      press(Qt::Key_Tab);
      EXPECT_EQ(focused_name(), "info_button");
    }
  }
}

// A removal confirmed by keys: the focus goes to the control now at the removed card's place, the
// next card's first control, else the previous card's, else "Add device", in view with its ring,
// and the next Tab walks on from there. The same when the card goes in a later render than the
// dialog.
TEST_F(FocusTest, AfterAConfirmedRemovalTheFocusGoesToTheCardNowInItsPlace) {
  struct Case {
    int count;
    int removed;
    int target;  // the card whose first control takes the focus, or -1 for "Add device"
  };
  for (const Case c : {Case{6, 1, 1}, Case{6, 5, 4}, Case{1, 0, -1}}) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE("card " + std::to_string(c.removed + 1) + " of " + std::to_string(c.count) + (later ? ", gone later" : ""));
      holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, c.count, true);
      render(view);
      const std::string id = view.devices.cards[static_cast<size_t>(c.removed)].id;
      take_focus(find_item(cards()[static_cast<size_t>(c.removed)], "remove_button"));
      press(Qt::Key_Return);
      ASSERT_EQ(calls.empty() ? "" : calls.back(), "ask_remove:" + id);
      view.devices.confirm = holvane_core::app::ConfirmView{id, "Remove it?"};
      render(view);
      ASSERT_EQ(focused_name(), "cancel_button");
      press(Qt::Key_Tab);
      ASSERT_EQ(focused_name(), "confirm_button");
      press(Qt::Key_Return);
      ASSERT_EQ(calls.empty() ? "" : calls.back(), "confirm_remove");
      view.devices.confirm.reset();
      if (later) render(view);
      view.devices.cards.erase(view.devices.cards.begin() + c.removed);
      render(view);

      std::vector<QQuickItem*> order;
      stops_below(item("devices_screen"), order);
      QQuickItem* expected = item("add_button");
      if (c.target >= 0) {
        std::vector<QQuickItem*> in_card;
        stops_below(cards()[static_cast<size_t>(c.target)], in_card);
        ASSERT_FALSE(in_card.empty());
        expected = in_card.front();
      }
      ASSERT_EQ(focused(), expected) << focused_name();
      EXPECT_TRUE(within(scene_rect(find_item(expected, "focus_ring")), scene_rect(item("scroll_area"))));
      const auto at = std::find(order.begin(), order.end(), expected);
      ASSERT_NE(at, order.end());
      press(Qt::Key_Tab);
      EXPECT_EQ(focused(), std::next(at) == order.end() ? order.front() : *std::next(at)) << focused_name();
    }
  }
}

// With the menu open over either screen at the smallest window, Tab down the whole list and
// Shift+Tab back up: every row, the first and the last among them, shows its whole focus ring
// inside the list's viewport.
TEST_F(FocusTest, EveryRowOfTheOpenMenuShowsItsWholeRing) {
  for (const auto screen : {holvane_core::app::Screen::Pairing, holvane_core::app::Screen::Devices}) {
    const bool pairing = screen == holvane_core::app::Screen::Pairing;
    SCOPED_TRACE(pairing ? "pairing" : "devices");
    holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 2, false);
    ASSERT_NO_FATAL_FAILURE(open_menu_by_keys(view, screen, all_languages_view()));
    QQuickItem* menu = item("language_menu");
    ASSERT_NE(menu, nullptr);
    QQuickItem* flick = find_item(menu, "flick");
    ASSERT_GT(flick->property("contentHeight").toReal(), flick->height() + 52) << "the list must scroll";
    std::vector<QQuickItem*> stops;
    stops_below(menu, stops);
    const QRectF viewport = scene_rect(flick);
    std::set<QQuickItem*> rows;
    for (const bool back : {false, true}) {
      for (size_t i = 0; i < 2 * stops.size(); ++i) {
        tab(back);
        QQuickItem* control = focused();
        ASSERT_TRUE(inside(control, menu)) << focused_name();
        if (control->objectName() != QLatin1String("language_row") && control->objectName() != QLatin1String("system_row")) continue;
        rows.insert(control);
        const QRectF r = scene_rect(find_item(control, "focus_ring"));
        EXPECT_TRUE(within(r, viewport)) << (back ? "Shift+Tab " : "Tab ") << i + 1 << ", " << focused_name() << " "
                                         << control->property("text").toString().toStdString() << ": the ring spans "
                                         << r.top() << " to " << r.bottom() << " in a list from " << viewport.top() << " to "
                                         << viewport.bottom();
      }
    }
    EXPECT_EQ(rows.size(), i18n::kAllLangs.size() + 1);
  }
}

// The menu as the core lists it for `query`: the languages that match, or all of them.
holvane_core::app::LanguageMenuView searched_menu(const std::string& query) {
  holvane_core::app::LanguageMenuView menu;
  menu.query = query;
  menu.system_name = "English";
  menu.searching = !i18n::effective_query(query).empty();
  menu.heading = menu.searching ? "Results" : "All languages";
  for (i18n::LanguageMatch& match : i18n::search_languages(query)) {
    menu.rows.push_back({std::move(match.native), std::move(match.english), false, match.lang});
  }
  menu.count_text = std::to_string(menu.rows.size());
  if (menu.rows.empty()) menu.no_match = "No language matches";
  return menu;
}

// Tab round the open menu in two languages, on both screens, and type a letter at every stop: the letter reaches
// the search (the list filters) exactly where the field shows its caret and no ring is drawn;
// every other stop draws its own ring, and only that one, and the letter changes nothing.
TEST_F(FocusTest, AtEveryStopOfTheOpenMenuTheLetterGoesWhereTheFocusIsDrawn) {
  const std::string letter = "r";
  const size_t all_rows = i18n::search_languages("").size();
  const size_t matching_rows = i18n::search_languages(letter).size();
  ASSERT_LT(matching_rows, all_rows);
  ASSERT_GT(matching_rows, 0U);
  for (const auto& [lang, screen] : {std::pair{i18n::Lang::En, holvane_core::app::Screen::Devices},
                                     std::pair{i18n::Lang::De, holvane_core::app::Screen::Devices},
                                     std::pair{i18n::Lang::De, holvane_core::app::Screen::Pairing}}) {
    SCOPED_TRACE(std::string(i18n::tag(lang)) + (screen == holvane_core::app::Screen::Pairing ? ", pairing" : ", devices"));
    window->set_texts(lang);
    holvane_core::app::ViewModel view = devices_view(lang, 2, false);
    ASSERT_NO_FATAL_FAILURE(open_menu_by_keys(view, screen, searched_menu("")));
    QQuickItem* menu = item("language_menu");
    ASSERT_NE(menu, nullptr);
    QQuickItem* input = find_item(menu, "input");
    const auto rows_shown = [&] { return named("language_row", menu).size(); };
    ASSERT_EQ(rows_shown(), all_rows);
    std::vector<QQuickItem*> stops;
    stops_below(menu, stops);

    std::vector<QQuickItem*> order;
    for (size_t i = 0; i < 2 * stops.size(); ++i) {
      tab(false);
      QQuickItem* stop = focused();
      ASSERT_TRUE(inside(stop, menu)) << "Tab " << i + 1 << ": the focus is on " << focused_name();
      if (!order.empty() && stop == order.front()) break;
      order.push_back(stop);
      const std::string where = "Tab " + std::to_string(i + 1) + ", " + focused_name();

      // What is drawn: the caret in the field, and which rings.
      const bool field = stop == input;
      EXPECT_EQ(input->property("cursorVisible").toBool(), field) << where;
      std::vector<QQuickItem*> rings;
      for (QQuickItem* ring : named("focus_ring", menu)) {
        if (ring->isVisible()) rings.push_back(ring);
      }
      if (field) {
        EXPECT_TRUE(rings.empty()) << where << ": a ring is drawn while the caret is in the field";
      } else {
        ASSERT_EQ(rings.size(), 1U) << where << ": the stop must draw its ring, and only that one";
        EXPECT_TRUE(inside(rings.front(), stop)) << where << ": the ring drawn is " << rings.front()->parentItem()->objectName().toStdString() << "'s";
        const QRectF r = scene_rect(rings.front());
        const QImage frame = grab();
        const QPoint top(static_cast<int>(r.center().x()), static_cast<int>(r.top() + 1));
        ASSERT_TRUE(frame.rect().contains(top)) << where;
        EXPECT_LE(channel_distance(frame.pixel(top) | 0xFF000000U, 0xFF9DCFB4), 8) << where << ": the ring is not on the screen";
      }

      // Where the letter goes.
      calls.clear();
      QTest::keyClick(&window->window(), letter.front());
      settle();
      if (field) {
        ASSERT_EQ(calls, std::vector<std::string>{"language_query_changed:" + letter}) << where;
        view.menu = searched_menu(letter);
        render(view);
        EXPECT_EQ(rows_shown(), matching_rows) << where << ": the list does not filter";
        // Back to the whole list, the focus still in the field.
        calls.clear();
        press(Qt::Key_Backspace);
        ASSERT_EQ(calls, std::vector<std::string>{"language_query_changed:"}) << where;
        view.menu = searched_menu("");
        render(view);
        ASSERT_EQ(rows_shown(), all_rows) << where;
        ASSERT_EQ(focused(), input) << where;
      } else {
        EXPECT_EQ(raised("language_query_changed"), 0U) << where << ": the letter reached the search";
        EXPECT_EQ(app().menu_query(), QString()) << where;
        EXPECT_EQ(focused(), stop) << where;
      }
    }
    EXPECT_EQ(order.size(), stops.size()) << "Tab visits every stop of the menu once a round";
    EXPECT_NE(std::find(order.begin(), order.end(), input), order.end());

    press(Qt::Key_Escape);
    view.menu.reset();
    render(view);
  }
}

// After Allow, once the store has taken the pairing, the new device's card shows with the focus
// on its "Choose folder", scrolled into view: from the devices screen, and from the pairing
// screen, which the devices screen then replaces.
TEST_F(FocusTest, AfterAllowTheNewCardsChooseFolderHasTheFocus) {
  for (const auto screen : {holvane_core::app::Screen::Devices, holvane_core::app::Screen::Pairing}) {
    const bool pairing = screen == holvane_core::app::Screen::Pairing;
    SCOPED_TRACE(pairing ? "from the pairing screen" : "on the devices screen");
    // Five cards; the new one, without a folder yet, comes in the middle.
    holvane_core::app::ViewModel before = devices_view(i18n::Lang::En, 6, true);
    const holvane_core::app::DeviceCard added = before.devices.cards[2];
    ASSERT_FALSE(added.folder.has_value());
    before.devices.cards.erase(before.devices.cards.begin() + 2);
    before.screen = screen;
    before.pairing = pairing_view().pairing;
    render(before);
    take_focus(item(pairing ? "renew_button" : "add_button"));
    before.pair_confirm = holvane_core::app::PairConfirmView{"Moto G", "Allow Moto G?", "Moto G · Android 14.", "042 117", {}};
    render(before);
    press(Qt::Key_Tab);
    ASSERT_EQ(focused_name(), "allow_button");
    press(Qt::Key_Return);
    ASSERT_EQ(calls.empty() ? "" : calls.back(), "allow_pair");
    // The dialog goes at once; the card shows once the pairing is stored.
    before.pair_confirm.reset();
    render(before);
    holvane_core::app::ViewModel after = devices_view(i18n::Lang::En, 6, true);
    render(after);
    const auto shown = cards();
    ASSERT_EQ(shown.size(), 6U);
    QQuickItem* card = nullptr;
    for (QQuickItem* c : shown) {
      if (c->property("device_id").toString().toStdString() == added.id) card = c;
    }
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(focused(), find_item(card, "choose_folder_button")) << focused_name();
    EXPECT_TRUE(within(scene_rect(find_item(focused(), "focus_ring")), scene_rect(item("scroll_area"))));
  }
}

// A chosen folder swaps the card's panel, a dismissed banner goes: the focus stays at the place
// of the action, on the control that stands there now. Back and "Add device" change the screen:
// the new screen's first control takes the focus.
TEST_F(FocusTest, AfterAnActionTheFocusStaysAtItsPlace) {
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 6, true);
  render(view);

  // The folder of card 2 chosen: the folder's name, where "Choose folder" was.
  QQuickItem* card = cards()[2];
  take_focus(find_item(card, "choose_folder_button"));
  press(Qt::Key_Return);
  ASSERT_EQ(calls.empty() ? "" : calls.back(), "choose_folder:" + view.devices.cards[2].id);
  view.devices.cards[2].folder = devices_view(i18n::Lang::En, 1, false).devices.cards[0].folder;
  render(view);
  ASSERT_EQ(cards()[2], card);
  EXPECT_EQ(focused(), find_item(card, "open_folder_button")) << focused_name();

  // The first banner dismissed: the second moves into its place with the focus on its toggle.
  std::vector<QQuickItem*> banners = named("paths_banner");
  ASSERT_EQ(banners.size(), 2U);
  QPointer<QQuickItem> gone = banners[0];
  take_focus(find_item(banners[0], "dismiss_button"));
  press(Qt::Key_Return);
  ASSERT_EQ(calls.empty() ? "" : calls.back(), "dismiss_too_long:" + view.devices.too_long[0].id);
  view.devices.too_long.erase(view.devices.too_long.begin());
  render(view);
  ASSERT_TRUE(gone.isNull());
  EXPECT_EQ(focused(), find_item(banners[1], "toggle_button")) << focused_name();
  // The last one dismissed: what follows it, the first card's remove button.
  take_focus(find_item(banners[1], "dismiss_button"));
  view.devices.too_long.clear();
  render(view);
  EXPECT_EQ(focused(), find_item(cards()[0], "remove_button")) << focused_name();

  // "Add device": the pairing screen's first control; Back: the devices screen's.
  take_focus(item("add_button"));
  press(Qt::Key_Return);
  ASSERT_EQ(calls.empty() ? "" : calls.back(), "add_device");
  view.screen = holvane_core::app::Screen::Pairing;
  view.pairing = pairing_view().pairing;
  render(view);
  EXPECT_EQ(focused_name(), "open_store_button");
  take_focus(item("back_button"));
  press(Qt::Key_Return);
  ASSERT_EQ(calls.empty() ? "" : calls.back(), "back_to_devices");
  view.screen = holvane_core::app::Screen::Devices;
  render(view);
  EXPECT_EQ(focused(), item("pill")) << focused_name();
}

// Without a control ever focused, renders and screen changes give the focus to nothing: a window
// that has not met the keyboard shows no ring.
TEST_F(FocusTest, RendersAloneMoveNoFocus) {
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, true);
  render(view);
  view.screen = holvane_core::app::Screen::Pairing;
  view.pairing = pairing_view().pairing;
  render(view);
  view.screen = holvane_core::app::Screen::Devices;
  view.devices.too_long.clear();
  render(view);
  EXPECT_TRUE(focused() == nullptr || !focused()->activeFocusOnTab()) << focused_name();
}

}  // namespace
}  // namespace holvane_ui_test

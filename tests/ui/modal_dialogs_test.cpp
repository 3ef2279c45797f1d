// The pair, quit and notice dialogs and the danger button in the real window: panel geometry from
// measured texts, keys and focus, the input shield, stacking, colours and what assistive
// technology sees.
#include "support.hpp"

#include <QAccessible>
#include <QFontMetricsF>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/about_window.hpp"
#include "devices_view.hpp"

namespace holvane_ui_test {
namespace {


constexpr const char* kPairTitle = "Allow Pixel 8?";
constexpr const char* kPairBody = "Pixel 8 \u00B7 Android 14. Allow it only if your phone shows this code.";
constexpr const char* kWarning = "Another device named Pixel 8 is already paired.";
constexpr const char* kNoticeTitle = "Cannot open the folder";
constexpr const char* kNoticeBody = "The folder Pictures could not be opened. Check that the drive is connected.";

class DialogsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    window->set_texts(holvane_core::i18n::Lang::En);
    show();
  }

  void open_pair(const char* warning = "") {
    app().set_pair_body(QString::fromUtf8(kPairBody));
    app().set_pair_code(QStringLiteral("042 117"));
    app().set_pair_name_warning(QString::fromUtf8(warning));
    app().set_pair_title(QString::fromUtf8(kPairTitle));
    settle();
  }
  void open_notice() {
    app().set_notice_body(QString::fromUtf8(kNoticeBody));
    app().set_notice_title(QString::fromUtf8(kNoticeTitle));
    settle();
  }
  void open_quit() {
    app().set_quit_open(true);
    settle();
  }
  // The remove confirmation exists on the devices screen only.
  void open_remove() {
    app().set_remove_title(QStringLiteral("Remove Pixel 8?"));
    app().set_remove_open(true);
    settle();
  }
  void open(const std::string& which) {
    if (which == "pair_dialog") open_pair(kWarning);
    if (which == "notice_dialog") open_notice();
    if (which == "quit_dialog") open_quit();
    if (which == "remove_dialog") open_remove();
  }
  void close_all() {
    app().set_pair_title(QString());
    app().set_notice_title(QString());
    app().set_quit_open(false);
    app().set_remove_open(false);
    settle();
  }

  QQuickItem* child(const char* dialog, const char* name) { return find_item(item(dialog), name); }
  void click(QQuickItem* at_item, QPointF at) {
    QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(at_item, at));
    settle();
  }
  void click_middle(QQuickItem* button) { click(button, QPointF(button->width() / 2, button->height() / 2)); }
};

// Sum of the rows' heights and the 16 px spacings between them, with the 24 px paddings.
qreal content_height(QQuickItem* panel) {
  QQuickItem* rows = find_item(panel, "rows");
  qreal sum = 48;
  int shown = 0;
  for (QQuickItem* row : rows->childItems()) {
    if (!row->isVisible()) continue;
    sum += row->height();
    ++shown;
  }
  return sum + 16 * (shown - 1);
}

TEST_F(DialogsTest, PanelIs440WideAndCentredAt1280) {
  window->window().resize(1280, 800);
  for (const char* name : {"pair_dialog", "notice_dialog", "quit_dialog"}) {
    open(name);
    QQuickItem* panel = child(name, "panel");
    ASSERT_NE(panel, nullptr) << name;
    EXPECT_EQ(panel->width(), 440) << name;
    EXPECT_EQ(panel->mapToScene(QPointF(0, 0)).x(), 420) << name;
    // As tall as its rows ask, centred vertically.
    const qreal height = content_height(panel);
    EXPECT_EQ(panel->height(), height) << name;
    EXPECT_EQ(panel->mapToScene(QPointF(0, 0)).y(), 24 + (800 - 48 - height) / 2) << name;
    // Every row is 392 wide at x 24, y 24; the title's full text shows.
    QQuickItem* rows = find_item(panel, "rows");
    EXPECT_EQ(rows->position(), QPointF(24, 24)) << name;
    for (QQuickItem* row : rows->childItems()) EXPECT_EQ(row->width(), 392) << name << " " << row->objectName().toStdString();
    QQuickItem* title = find_item(panel, "title");
    EXPECT_FALSE(title->property("truncated").toBool()) << name;
    close_all();
  }
}

// Narrow areas (below the window's own minimum, so in a dialog of their own size): the panel is
// W - 48 wide at x 24, or keeps the content's minimum and runs past the right edge.
TEST_F(DialogsTest, NarrowAreasShrinkThePanelDownToItsContent) {
  QQuickItem* area = load(R"(
import Holvane.Ui
Item {
    objectName: "area"
    width: 400
    height: 800
    PairDialog { objectName: "pair"; anchors.fill: parent; title: "Allow Pixel 8?"; body: "Pixel 8"; code: "042 117" }
    NoticeDialog { objectName: "notice"; anchors.fill: parent; title: "Cannot open the folder"; body: "Gone" }
    ConfirmDialog { objectName: "confirm"; anchors.fill: parent; title: "Quit?"; body: "Sure?"; action_label: "Quit" }
}
)");
  ASSERT_NE(area, nullptr);
  for (const char* name : {"pair", "notice", "confirm"}) {
    QQuickItem* panel = find_item(find_item(area, name), "panel");
    EXPECT_EQ(panel->width(), 352) << name;
    EXPECT_EQ(panel->x(), 24) << name;
  }
  // At 120 px the button rows need more than 72: the panel keeps their width plus the paddings.
  area->setWidth(120);
  settle();
  struct Case {
    const char* dialog;
    std::vector<const char*> buttons;
  };
  const Case cases[] = {{"pair", {"deny_button", "allow_button"}},
                        {"notice", {"ok_button"}},
                        {"confirm", {"cancel_button", "confirm_button"}}};
  for (const Case& c : cases) {
    QQuickItem* dialog = find_item(area, c.dialog);
    qreal needed = 8.0 * (static_cast<qreal>(c.buttons.size()) - 1);
    for (const char* b : c.buttons) needed += find_item(dialog, b)->width();
    if (std::string(c.dialog) == "pair") needed = std::max(needed, std::ceil(find_item(dialog, "code")->implicitWidth()));
    QQuickItem* panel = find_item(dialog, "panel");
    EXPECT_EQ(panel->width(), needed + 48) << c.dialog;
    EXPECT_EQ(panel->x(), 24) << c.dialog;
    // The buttons still lie against the right edge of their row, 8 px below its top.
    QQuickItem* last = find_item(dialog, c.buttons.back());
    EXPECT_EQ(last->mapToItem(panel, QPointF(last->width(), 0)).x(), panel->width() - 24) << c.dialog;
    EXPECT_EQ(last->mapToItem(find_item(dialog, "button_row"), QPointF(0, 0)).y(), 8) << c.dialog;
  }
}

TEST_F(DialogsTest, ButtonsArePackedRightWithDenyCancelLeft) {
  struct Case {
    const char* dialog;
    const char* left;
    const char* right;
  };
  for (const Case& c : {Case{"pair_dialog", "deny_button", "allow_button"}, Case{"quit_dialog", "cancel_button", "confirm_button"}}) {
    open(c.dialog);
    QQuickItem* panel = child(c.dialog, "panel");
    QQuickItem* row = child(c.dialog, "button_row");
    QQuickItem* left = child(c.dialog, c.left);
    QQuickItem* right = child(c.dialog, c.right);
    EXPECT_EQ(row->height(), 48) << c.dialog;
    EXPECT_EQ(right->mapToItem(panel, QPointF(right->width(), 0)).x(), 440 - 24) << c.dialog;
    EXPECT_EQ(left->mapToItem(panel, QPointF(left->width() + 8, 0)).x(), right->mapToItem(panel, QPointF(0, 0)).x()) << c.dialog;
    for (QQuickItem* b : {left, right}) {
      EXPECT_EQ(b->mapToItem(row, QPointF(0, 0)).y(), 8) << c.dialog;
      EXPECT_EQ(b->height(), 40) << c.dialog;
      EXPECT_EQ(b->width(), b->implicitWidth()) << c.dialog;
    }
    // The button row is the last, 24 px above the panel's bottom.
    EXPECT_EQ(row->mapToItem(panel, QPointF(0, 48)).y(), panel->height() - 24) << c.dialog;
    close_all();
  }
  open_notice();
  QQuickItem* ok = child("notice_dialog", "ok_button");
  EXPECT_EQ(ok->mapToItem(child("notice_dialog", "panel"), QPointF(ok->width(), 8)), QPointF(440 - 24, child("notice_dialog", "button_row")->mapToItem(child("notice_dialog", "panel"), QPointF(0, 16)).y()));
}

TEST_F(DialogsTest, WarningRowAddsItsHeightAndTheSpacing) {
  open_pair();
  QQuickItem* panel = child("pair_dialog", "panel");
  QQuickItem* warning = child("pair_dialog", "name_warning");
  QQuickItem* row = child("pair_dialog", "button_row");
  EXPECT_FALSE(warning->isVisible());
  const qreal without = panel->height();
  const qreal row_y = row->mapToItem(panel, QPointF(0, 0)).y();
  app().set_pair_name_warning(QString::fromUtf8(kWarning));
  grab();  // the rows are placed when the frame is laid out
  ASSERT_TRUE(warning->isVisible());
  EXPECT_GT(warning->height(), 10);
  EXPECT_EQ(panel->height(), without + warning->height() + 16);
  EXPECT_EQ(row->mapToItem(panel, QPointF(0, 0)).y(), row_y + warning->height() + 16);
  // Between the code and the buttons.
  QQuickItem* code = child("pair_dialog", "code");
  EXPECT_EQ(warning->mapToItem(panel, QPointF(0, 0)).y(), code->mapToItem(panel, QPointF(0, code->height() + 16)).y());
  app().set_pair_name_warning(QString());
  settle();
  EXPECT_EQ(panel->height(), without);
  EXPECT_EQ(item("pair_dialog"), panel->parentItem());
}

TEST_F(DialogsTest, EmptyBodyKeepsItsRowAndSpacing) {
  app().set_notice_body(QString());
  app().set_notice_title(QString::fromUtf8(kNoticeTitle));
  grab();
  QQuickItem* panel = child("notice_dialog", "panel");
  QQuickItem* body = child("notice_dialog", "body");
  QQuickItem* title = child("notice_dialog", "title");
  EXPECT_GT(body->height(), 10);
  EXPECT_EQ(body->mapToItem(panel, QPointF(0, 0)).y(), 24 + title->height() + 16);
  EXPECT_EQ(child("notice_dialog", "button_row")->mapToItem(panel, QPointF(0, 0)).y(), 24 + title->height() + 16 + body->height() + 16);
  EXPECT_EQ(panel->height(), content_height(panel));
  // A new body shows in place: the same instance, the focus still on OK.
  QQuickItem* dialog = item("notice_dialog");
  app().set_notice_body(QString::fromUtf8(kNoticeBody));
  app().set_notice_title(QStringLiteral("Choose another folder"));
  settle();
  EXPECT_EQ(item("notice_dialog"), dialog);
  EXPECT_EQ(body->property("text").toString(), QString::fromUtf8(kNoticeBody));
  EXPECT_EQ(window->window().activeFocusItem(), child("notice_dialog", "ok_button"));
}

TEST_F(DialogsTest, TextsHaveTheirSizesWeightsAndColours) {
  open_pair(kWarning);
  struct Case {
    const char* name;
    int pixels;
    int weight;
    QRgb colour;
  };
  const Case cases[] = {{"title", 22, QFont::Medium, 0xFFE5EBE6},
                        {"body", 15, QFont::Normal, 0xFFA8B2AC},
                        {"code", 17, QFont::Normal, 0xFFE5EBE6},
                        {"name_warning", 15, QFont::Normal, 0xFFEFC067}};
  for (const Case& c : cases) {
    QQuickItem* text = child("pair_dialog", c.name);
    const QFont font = text->property("font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), c.pixels) << c.name;
    EXPECT_EQ(font.weight(), c.weight) << c.name;
    EXPECT_EQ(font.family(), QStringLiteral("Roboto")) << c.name;
    EXPECT_EQ(text->property("color").value<QColor>().rgba(), c.colour) << c.name;
  }
  // The code is centred on one line.
  QQuickItem* code = child("pair_dialog", "code");
  EXPECT_EQ(code->property("lineCount").toInt(), 1);
  EXPECT_EQ(code->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
  // The panel's colour and the scrim over the window's background, away from any text.
  QQuickItem* panel = child("pair_dialog", "panel");
  EXPECT_EQ(panel->property("radius").toReal(), 28);
  const QImage frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, panel, QPointF(12, panel->height() / 2)), 0xFF2A302D), 1);
  EXPECT_LE(channel_distance(frame.pixel(5, 5) | 0xFF000000U, blend(0xFF141816, 0xFF000000, 0x99)), 1);
}

// A long title in a low window: the panel keeps to H - 48 and the title ends in an ellipsis, and
// never gets less than one line.
TEST_F(DialogsTest, LowWindowCutsTheTitle) {
  window->window().resize(720, 480);
  std::string title;
  for (int i = 0; i < 30; ++i) title += "Allow this phone with a very long name? ";
  app().set_quit_open(false);
  app().set_notice_body(QStringLiteral("Body"));
  app().set_notice_title(QString::fromStdString(title));
  settle();
  QQuickItem* panel = child("notice_dialog", "panel");
  QQuickItem* shown = child("notice_dialog", "title");
  EXPECT_EQ(panel->height(), 480 - 48);
  EXPECT_EQ(panel->mapToScene(QPointF(0, 0)).y(), 24);
  EXPECT_TRUE(shown->property("truncated").toBool());
  EXPECT_EQ(panel->height(), content_height(panel));
  // A window too low for even one title line: the panel keeps its minimum and runs past the bottom.
  QQuickItem* area = load(R"(
import Holvane.Ui
NoticeDialog { objectName: "low"; width: 720; height: 100; title: "A title"; body: "A body" }
)");
  QQuickItem* low = find_item(area, "panel");
  const QFontMetricsF metrics(find_item(area, "title")->property("font").value<QFont>());
  EXPECT_GE(find_item(area, "title")->height(), std::floor(metrics.height()));
  EXPECT_EQ(low->y(), 24);
  EXPECT_GT(low->height(), 100 - 48);
}

TEST_F(DialogsTest, SafeButtonHasTheFocusAndReturnOrSpacePressesIt) {
  struct Case {
    const char* dialog;
    const char* button;
    const char* callback;
  };
  const Case cases[] = {{"pair_dialog", "deny_button", "deny_pair"},
                        {"quit_dialog", "cancel_button", "cancel_quit"},
                        {"notice_dialog", "ok_button", "dismiss_folder_error"}};
  for (const Case& c : cases) {
    open(c.dialog);
    QQuickItem* button = child(c.dialog, c.button);
    ASSERT_NE(button, nullptr) << c.dialog;
    EXPECT_EQ(window->window().activeFocusItem(), button) << c.dialog;
    QTest::keyClick(&window->window(), Qt::Key_Return);
    QTest::keyClick(&window->window(), Qt::Key_Space);
    settle();
    EXPECT_EQ(calls, std::vector<std::string>(2, c.callback)) << c.dialog;
    calls.clear();
    // Escape does nothing: no callback, the dialog and the focus stay.
    QQuickItem* dialog = item(c.dialog);
    QTest::keyClick(&window->window(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(calls.empty()) << c.dialog;
    EXPECT_EQ(item(c.dialog), dialog) << c.dialog;
    EXPECT_EQ(window->window().activeFocusItem(), button) << c.dialog;
    close_all();
  }
  // The other buttons answer clicks, each click once.
  open_pair();
  click_middle(child("pair_dialog", "allow_button"));
  click_middle(child("pair_dialog", "deny_button"));
  close_all();
  open_quit();
  click_middle(child("quit_dialog", "confirm_button"));
  close_all();
  EXPECT_EQ(calls, (std::vector<std::string>{"allow_pair", "deny_pair", "confirm_quit"}));
}

// The About window has an engine and globals of its own; once it has been shown and closed, the
// main window's dialogs still show the main window's texts and raise its callbacks.
TEST_F(DialogsTest, AfterTheAboutWindowTheDialogsKeepTheirTextsAndCallbacks) {
  auto made = holvane_desktop::ui::AboutWindow::create(window->window());
  ASSERT_TRUE(made.has_value()) << made.error();
  std::unique_ptr<holvane_desktop::ui::AboutWindow> about = std::move(*made);
  about->set_texts(holvane_core::i18n::Lang::En, "0.1.0");
  about->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about->window()));
  QQuickItem* close = find_item(&about->window(), "close_button");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(&about->window(), Qt::LeftButton, {}, scene_point(close, QPointF(close->width() / 2, close->height() / 2)));
  settle();
  ASSERT_FALSE(about->window().isVisible());

  const holvane_desktop::ui::Strings& strings = window->strings();
  struct Shown {
    const char* dialog;
    const char* item;
    QString text;
  };
  const Shown shown[] = {{"pair_dialog", "title", QString::fromUtf8(kPairTitle)},
                         {"pair_dialog", "body", QString::fromUtf8(kPairBody)},
                         {"pair_dialog", "code", QStringLiteral("042 117")},
                         {"pair_dialog", "deny_button", strings.deny_label()},
                         {"pair_dialog", "allow_button", strings.allow_label()},
                         {"quit_dialog", "title", strings.quit_title()},
                         {"quit_dialog", "body", strings.quit_body()},
                         {"quit_dialog", "cancel_button", strings.cancel_label()},
                         {"quit_dialog", "confirm_button", strings.quit_label()}};
  const auto check_texts = [&](const std::string& dialog) {
    for (const Shown& s : shown) {
      if (dialog != s.dialog) continue;
      QQuickItem* at = child(s.dialog, s.item);
      ASSERT_NE(at, nullptr) << s.dialog << " " << s.item;
      EXPECT_FALSE(s.text.isEmpty()) << s.item;
      EXPECT_EQ(at->property("text").toString().toStdString(), s.text.toStdString()) << s.dialog << " " << s.item;
    }
  };

  open_pair();
  check_texts("pair_dialog");
  click_middle(child("pair_dialog", "allow_button"));
  click_middle(child("pair_dialog", "deny_button"));
  close_all();
  open_quit();
  check_texts("quit_dialog");
  click_middle(child("quit_dialog", "cancel_button"));
  click_middle(child("quit_dialog", "confirm_button"));
  close_all();
  EXPECT_EQ(calls, (std::vector<std::string>{"allow_pair", "deny_pair", "cancel_quit", "confirm_quit"}));
}

TEST_F(DialogsTest, TextChangesShowInPlaceWithoutMovingTheFocus) {
  open_pair();
  QQuickItem* dialog = item("pair_dialog");
  QQuickItem* focus = window->window().activeFocusItem();
  app().set_pair_title(QStringLiteral("Allow Pixel 9?"));
  app().set_pair_code(QStringLiteral("913 004"));
  window->set_texts(holvane_core::i18n::Lang::De);
  settle();
  EXPECT_EQ(item("pair_dialog"), dialog);
  EXPECT_EQ(window->window().activeFocusItem(), focus);
  EXPECT_EQ(child("pair_dialog", "title")->property("text").toString(), QStringLiteral("Allow Pixel 9?"));
  EXPECT_EQ(child("pair_dialog", "code")->property("text").toString(), QStringLiteral("913 004"));
  EXPECT_NE(child("pair_dialog", "deny_button")->property("text").toString(), QStringLiteral("Deny"));
}

// Presses, clicks and wheel turns on the scrim or on the panel outside the buttons reach nothing
// behind the dialog.
TEST_F(DialogsTest, ScrimAndPanelSwallowPointerInput) {
  QQuickItem* behind = load(R"(
Rectangle {
    objectName: "behind"
    z: -1
    width: 1280
    height: 800
    color: "transparent"
    property int presses: 0
    property int wheels: 0
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: parent.presses++
        onWheel: parent.wheels++
    }
}
)");
  ASSERT_NE(behind, nullptr);
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, QPoint(10, 10));
  settle();
  ASSERT_EQ(behind->property("presses").toInt(), 1);  // reachable while no dialog is open
  const auto wheel = [&](QPoint at) {
    QWheelEvent turn(at, window->window().mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window->window(), &turn);
    settle();
  };
  wheel(QPoint(10, 10));
  ASSERT_EQ(behind->property("wheels").toInt(), 1);
  for (const char* name : {"pair_dialog", "notice_dialog", "quit_dialog"}) {
    open(name);
    QQuickItem* panel = child(name, "panel");
    const QPoint on_scrim(10, 10);
    const QPoint on_panel = scene_point(panel, QPointF(12, 12));
    for (const QPoint at : {on_scrim, on_panel}) {
      for (const Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        QTest::mouseClick(&window->window(), b, {}, at);
      }
      QTest::mouseDClick(&window->window(), Qt::LeftButton, {}, at);
      wheel(at);
    }
    settle();
    EXPECT_EQ(behind->property("presses").toInt(), 1) << name;
    EXPECT_EQ(behind->property("wheels").toInt(), 1) << name;
    EXPECT_TRUE(calls.empty()) << name;
    close_all();
  }
}

// Part of the window content's order: notice, then pair, then quit, each above the one before.
TEST_F(DialogsTest, StackingOrderIsNoticePairQuit) {
  app().set_screen(QStringLiteral("devices"));
  app().set_notice_body(QStringLiteral("Body"));
  app().set_notice_title(QString::fromUtf8(kNoticeTitle));
  app().set_pair_title(QString::fromUtf8(kPairTitle));
  app().set_quit_open(true);
  settle();
  // Drawn in this order among the window's children; focus on the topmost, the quit dialog.
  const QList<QQuickItem*> order = window->window().contentItem()->childItems();
  std::vector<QString> names;
  for (QQuickItem* loader : order) {
    if (!loader->childItems().isEmpty()) names.push_back(loader->childItems().first()->objectName());
  }
  EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("devices_screen"), QStringLiteral("notice_dialog"),
                                         QStringLiteral("pair_dialog"), QStringLiteral("quit_dialog")}));
  EXPECT_EQ(window->window().activeFocusItem(), child("quit_dialog", "cancel_button"));
  // Three scrims darken each other.
  const QImage frame = grab();
  const QRgb once = blend(0xFF141816, 0xFF000000, 0x99);
  EXPECT_LE(channel_distance(frame.pixel(3, 3) | 0xFF000000U, blend(blend(once, 0xFF000000, 0x99), 0xFF000000, 0x99)), 1);
  // Each dialog takes the clicks only while it is the topmost: the buttons beneath answer nothing
  // (a click there may land on a button of the topmost dialog).
  QQuickItem* ok = child("notice_dialog", "ok_button");
  click_middle(ok);
  click_middle(child("pair_dialog", "deny_button"));
  click_middle(child("pair_dialog", "allow_button"));
  EXPECT_EQ(raised("dismiss_folder_error") + raised("deny_pair") + raised("allow_pair"), 0U);
  app().set_quit_open(false);
  settle();
  calls.clear();
  click_middle(ok);
  EXPECT_EQ(raised("dismiss_folder_error"), 0U);
  click_middle(child("pair_dialog", "deny_button"));
  EXPECT_EQ(raised("deny_pair"), 1U);
  app().set_pair_title(QString());
  settle();
  calls.clear();
  click_middle(ok);
  EXPECT_EQ(calls, std::vector<std::string>{"dismiss_folder_error"});
}

// The accessible tree below a dialog's panel, one "role name" line per node, children indented.
void describe(QAccessibleInterface* node, int depth, std::vector<std::string>& out) {
  const auto role = [](QAccessible::Role r) -> std::string {
    switch (r) {
      case QAccessible::Grouping: return "group";
      case QAccessible::StaticText: return "text";
      case QAccessible::Button: return "button";
      default: return "role" + std::to_string(static_cast<int>(r));
    }
  };
  out.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + role(node->role()) + " " + node->text(QAccessible::Name).toStdString());
  for (int i = 0; i < node->childCount(); ++i) {
    if (QAccessibleInterface* c = node->child(i)) describe(c, depth + 1, out);
  }
}

// The nodes of the window's tree whose object lies inside `root`, outermost first.
void accessible_below(QAccessibleInterface* node, QQuickItem* root, std::vector<QAccessibleInterface*>& out) {
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* c = node->child(i);
    if (c == nullptr) continue;
    auto* object = qobject_cast<QQuickItem*>(c->object());
    bool inside = false;
    for (QQuickItem* up = object; up != nullptr; up = up->parentItem()) inside = inside || up == root;
    if (inside) {
      out.push_back(c);
    } else {
      accessible_below(c, root, out);
    }
  }
}

TEST_F(DialogsTest, AssistiveTechnologySeesEachDialogAsItsTable) {
  struct Case {
    const char* dialog;
    std::vector<std::string> tree;
  };
  const std::string body = std::string("  text ") + kPairBody;
  const Case cases[] = {
      {"pair_dialog",
       {std::string("group ") + kPairTitle, body, "  text 042 117", std::string("  text ") + kWarning, "  button Deny",
        "  button Allow"}},
      {"quit_dialog",
       {"group Quit Holvane?", "  text Phones cannot send files while Holvane is not running.", "  button Cancel", "  button Quit"}},
      {"notice_dialog", {std::string("group ") + kNoticeTitle, std::string("  text ") + kNoticeBody, "  button OK"}},
  };
  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&window->window());
  ASSERT_NE(top, nullptr);
  for (const Case& c : cases) {
    open(c.dialog);
    std::vector<QAccessibleInterface*> found;
    accessible_below(top, item(c.dialog), found);
    std::vector<std::string> tree;
    for (QAccessibleInterface* node : found) describe(node, 0, tree);
    EXPECT_EQ(tree, c.tree) << c.dialog;
    // Each button's default action presses it.
    for (QAccessibleInterface* node : found) {
      for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* b = node->child(i);
        if (b->role() != QAccessible::Button) continue;
        ASSERT_NE(b->actionInterface(), nullptr);
        b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      }
    }
    settle();
    EXPECT_EQ(calls.size(), std::string(c.dialog) == "notice_dialog" ? 1U : 2U) << c.dialog;
    calls.clear();
    close_all();
  }
  // Without a warning the pair dialog has no warning node.
  open_pair();
  std::vector<QAccessibleInterface*> found;
  accessible_below(top, item("pair_dialog"), found);
  std::vector<std::string> tree;
  for (QAccessibleInterface* node : found) describe(node, 0, tree);
  EXPECT_EQ(tree.size(), 5U);
}

// The danger button on its own: width from its measured caption, colours, hover and press,
// keyboard focus only from the keyboard.
// Names come from phones and networks: with every dialog open, every text of the window shows its
// string literally, never as markup.
TEST_F(DialogsTest, EveryTextShowsItsStringLiterally) {
  app().set_pair_body(QStringLiteral("<b>Pixel</b> \u00B7 <img src=\"file:///etc/hostname\">"));
  app().set_pair_code(QStringLiteral("042 117"));
  app().set_pair_title(QStringLiteral("Allow <i>Pixel</i>?"));
  open_notice();
  open_quit();
  grab();
  std::vector<QQuickItem*> texts;
  const auto walk = [&](auto&& self, QQuickItem* at) -> void {
    if (at->inherits("QQuickText")) texts.push_back(at);
    for (QQuickItem* c : at->childItems()) self(self, c);
  };
  walk(walk, window->window().contentItem());
  ASSERT_GT(texts.size(), 5u);
  for (QQuickItem* text : texts) {
    EXPECT_EQ(text->property("textFormat").toInt(), 0) << text->objectName().toStdString() << " in "
                                                       << (text->parentItem() ? text->parentItem()->metaObject()->className() : "");
  }
  EXPECT_EQ(child("pair_dialog", "title")->property("text").toString(), QStringLiteral("Allow <i>Pixel</i>?"));
}

TEST_F(DialogsTest, DangerButtonLooksAndStates) {
  QQuickItem* snippet = load(R"(
import Holvane.Ui
Item {
    width: 700
    height: 300
    TextButton { objectName: "before"; x: 20; y: 20; text: "Cancel" }
    DangerButton { objectName: "danger"; x: 200; y: 20; text: "Remove"; property int clicks: 0; onClicked: clicks++ }
    DangerButton { objectName: "long"; x: 20; y: 120; text: "Remove this device and forget everything about it" }
}
)");
  ASSERT_NE(snippet, nullptr);
  QQuickItem* danger = find_item(snippet, "danger");
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(15);
  font.setWeight(QFont::Medium);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
  font.setHintingPreference(QFont::PreferNoHinting);  // as Qt Quick lays text out
  for (const char* name : {"danger", "long"}) {
    QQuickItem* b = find_item(snippet, name);
    const QString caption = b->property("text").toString();
    const int measured = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(caption)));
    EXPECT_NEAR(b->width(), measured + 40, 1) << name;
    EXPECT_EQ(b->width(), find_item(b, "caption")->property("natural_width").toInt() + 40) << name;
    EXPECT_EQ(b->height(), 40) << name;
    EXPECT_EQ(b->property("radius").toReal(), 999) << name;
    // The caption keeps its natural width, centred.
    QQuickItem* text = find_item(b, "caption");
    EXPECT_NEAR(text->mapToItem(b, QPointF(0, 0)).x(), 20, 0.5) << name;
    EXPECT_EQ(text->property("color").value<QColor>().rgba(), 0xFF2C0C09U) << name;
  }
  const QPointF edge(6, 20);  // inside the pill, left of the caption
  QImage frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, danger, edge), 0xFFF3A69E), 1);
  // Hover: #2C0C09 at 8 %; pressed: at 12 %.
  QTest::mouseMove(&window->window(), scene_point(danger, QPointF(danger->width() / 2, 20)));
  settle();
  frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, danger, edge), blend(0xFFF3A69E, 0xFF2C0C09, 0x14)), 1);
  QTest::mousePress(&window->window(), Qt::LeftButton, {}, scene_point(danger, QPointF(danger->width() / 2, 20)));
  settle();
  frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, danger, edge), blend(0xFFF3A69E, 0xFF2C0C09, 0x1F)), 1);
  QTest::mouseRelease(&window->window(), Qt::LeftButton, {}, scene_point(danger, QPointF(danger->width() / 2, 20)));
  settle();
  EXPECT_EQ(danger->property("clicks").toInt(), 1);
  // The click gave no keyboard focus, so no outline.
  QQuickItem* ring = find_item(danger, "focus_ring");
  EXPECT_FALSE(ring->isVisible());
  // Tab from the button before it: the outline shows, 4 px outside, radius 1003, #9DCFB4.
  QMetaObject::invokeMethod(find_item(snippet, "before"), "take_focus");
  QTest::keyClick(&window->window(), Qt::Key_Tab);
  settle();
  ASSERT_TRUE(ring->isVisible());
  EXPECT_EQ(ring->mapToItem(danger, QPointF(0, 0)), QPointF(-4, -4));
  EXPECT_EQ(ring->size(), QSizeF(danger->width() + 8, 48));
  EXPECT_EQ(ring->property("radius").toReal(), 1003);
  QTest::mouseMove(&window->window(), QPoint(690, 290));
  frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, danger, QPointF(danger->width() / 2, -3)), 0xFF9DCFB4), 1);
  QTest::keyClick(&window->window(), Qt::Key_Return);
  QTest::keyClick(&window->window(), Qt::Key_Space);
  QTest::keyClick(&window->window(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(danger->property("clicks").toInt(), 3);
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(danger);
  EXPECT_EQ(a11y->role(), QAccessible::Button);
  EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Remove"));
  a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(danger->property("clicks").toInt(), 4);
}

// Every dialog over the devices screen, its cards and banners: the keyboard stays in the topmost
// dialog and comes back to where it was.
class ModalFocusTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    window->render(devices_view(holvane_core::i18n::Lang::En, 2, true));
    settle();
  }

  QQuickItem* focused() const { return window->window().activeFocusItem(); }
  std::string focused_name() const { return focused() != nullptr ? focused()->objectName().toStdString() : "nothing"; }
  void take_focus(QQuickItem* control) {
    ASSERT_NE(control, nullptr);
    QMetaObject::invokeMethod(control, "take_focus");
    settle();
    ASSERT_EQ(focused(), control);
  }
};

bool inside(const QQuickItem* item, const QQuickItem* root) {
  for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
    if (up == root) return true;
  }
  return false;
}

struct ModalCase {
  const char* dialog;
  // Each button and the callback it raises.
  std::vector<std::pair<std::string, std::string>> buttons;
};
const ModalCase kModalCases[] = {
    {"pair_dialog", {{"deny_button", "deny_pair"}, {"allow_button", "allow_pair"}}},
    {"quit_dialog", {{"cancel_button", "cancel_quit"}, {"confirm_button", "confirm_quit"}}},
    {"remove_dialog", {{"cancel_button", "cancel_remove"}, {"confirm_button", "confirm_remove"}}},
    {"notice_dialog", {{"ok_button", "dismiss_folder_error"}}},
};

// Tab and Shift+Tab, pressed more often than the dialog has buttons, visit its buttons only; Return
// then answers the dialog through the button it reached, and nothing behind the scrim.
TEST_F(ModalFocusTest, TabAndShiftTabCycleInsideTheDialogAndReturnAnswersIt) {
  for (const ModalCase& c : kModalCases) {
    for (const bool back : {false, true}) {
      const std::string where = std::string(c.dialog) + (back ? " Shift+Tab" : " Tab");
      open(c.dialog);
      QQuickItem* dialog = item(c.dialog);
      ASSERT_NE(dialog, nullptr) << where;
      std::set<std::string> visited;
      for (size_t i = 0; i < 2 * c.buttons.size() + 1; ++i) {
        if (back) {
          QTest::keyClick(&window->window(), Qt::Key_Backtab, Qt::ShiftModifier);
        } else {
          QTest::keyClick(&window->window(), Qt::Key_Tab);
        }
        settle();
        ASSERT_TRUE(inside(focused(), dialog)) << where << " press " << i + 1 << ": the focus is on " << focused_name();
        visited.insert(focused_name());
      }
      EXPECT_EQ(visited.size(), c.buttons.size()) << where;
      if (!back) {
        ASSERT_TRUE(grab().save(QStringLiteral("%1/ui-modal-%2-tab.png").arg(output_dir(), QLatin1String(c.dialog))));
      }
      const auto button = std::find_if(c.buttons.begin(), c.buttons.end(), [&](const auto& b) { return b.first == focused_name(); });
      ASSERT_NE(button, c.buttons.end()) << where << ": " << focused_name();
      calls.clear();
      QTest::keyClick(&window->window(), Qt::Key_Return);
      settle();
      EXPECT_EQ(calls, std::vector<std::string>{button->second}) << where;
      close_all();
    }
  }
}

// Closing gives the focus back to the control that had it when the dialog opened, while that
// control still shows; else to the control now at its place, or on a new screen to its first control. A dialog beneath one that closes gets
// the focus back instead, and one that opens beneath the topmost takes none.
TEST_F(ModalFocusTest, ClosingGivesTheFocusBackToTheOpenerOrTheFirstControl) {
  QQuickItem* trash = item("remove_button");
  QQuickItem* pill = item("pill");
  ASSERT_TRUE(trash && pill);
  struct Case {
    const char* dialog;
    const char* opener;  // nullptr: no control has had the focus yet
  };
  for (const Case c : {Case{"quit_dialog", nullptr}, Case{"remove_dialog", "remove_button"}, Case{"quit_dialog", "add_button"},
                       Case{"notice_dialog", "open_folder_button"}, Case{"pair_dialog", "info_button"}}) {
    QQuickItem* opener = c.opener != nullptr ? item(c.opener) : nullptr;
    if (opener != nullptr) take_focus(opener);
    open(c.dialog);
    ASSERT_TRUE(inside(focused(), item(c.dialog))) << c.dialog << ": " << focused_name();
    close_all();
    EXPECT_EQ(focused(), opener != nullptr ? opener : pill) << c.dialog << ": " << focused_name();
  }

  // Stacked: the pair dialog opens over the remove confirmation and closes; then the removal is
  // cancelled.
  take_focus(trash);
  open_remove();
  QQuickItem* cancel = find_item(item("remove_dialog"), "cancel_button");
  EXPECT_EQ(focused(), cancel);
  open_pair();
  EXPECT_EQ(focused(), find_item(item("pair_dialog"), "deny_button"));
  app().set_pair_title(QString());
  settle();
  EXPECT_EQ(focused(), cancel);
  // A notice opened beneath the quit dialog leaves the focus in the quit dialog.
  open_quit();
  open_notice();
  EXPECT_EQ(focused(), find_item(item("quit_dialog"), "cancel_button"));
  app().set_quit_open(false);
  app().set_notice_title(QString());
  settle();
  EXPECT_EQ(focused(), cancel);
  app().set_remove_open(false);
  settle();
  EXPECT_EQ(focused(), trash);

  // The removal confirmed: the second and last card and its trash button go, the focus goes to the
  // card before it.
  std::vector<QQuickItem*> trashes;
  const auto walk = [&](auto&& self, QQuickItem* at) -> void {
    for (QQuickItem* c : at->childItems()) {
      if (c->objectName() == QStringLiteral("remove_button")) trashes.push_back(c);
      self(self, c);
    }
  };
  walk(walk, item("devices_screen"));
  ASSERT_EQ(trashes.size(), 2U);
  take_focus(trashes[1]);
  open_remove();
  window->render(devices_view(holvane_core::i18n::Lang::En, 1, true));
  app().set_remove_open(false);
  settle();
  EXPECT_EQ(focused(), trashes[0]) << focused_name();

  // A pairing allowed from the pairing screen: the screen that held the opener is gone.
  window->render(pairing_view());
  settle();
  take_focus(item("renew_button"));
  open_pair();
  window->render(devices_view(holvane_core::i18n::Lang::En, 2, false));
  app().set_pair_title(QString());
  settle();
  EXPECT_EQ(focused(), item("pill")) << focused_name();
}

TEST_F(DialogsTest, SavesScreenshotsOfEachDialog) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  window->render(pairing_view());
  settle();
  const QString dir = output_dir();
  for (const QSize size : {QSize(1280, 800), QSize(720, 480)}) {
    window->window().resize(size);
    for (const char* name : {"pair_dialog", "notice_dialog", "quit_dialog"}) {
      open(name);
      const QImage frame = grab();
      ASSERT_EQ(frame.size(), size);
      ASSERT_TRUE(frame.save(QStringLiteral("%1/ui-%2-%3x%4.png").arg(dir, QString::fromLatin1(name)).arg(size.width()).arg(size.height())));
      close_all();
    }
  }
  // Chinese and Hindi captions and the German quit texts.
  window->window().resize(1280, 800);
  for (const auto lang : {holvane_core::i18n::Lang::ZhHans, holvane_core::i18n::Lang::Hi, holvane_core::i18n::Lang::De}) {
    window->set_texts(lang);
    open_quit();
    ASSERT_TRUE(grab().save(QStringLiteral("%1/ui-quit_dialog-%2.png").arg(dir, QString::fromStdString(std::string(holvane_core::i18n::tag(lang))))));
    close_all();
  }
}

}  // namespace
}  // namespace holvane_ui_test

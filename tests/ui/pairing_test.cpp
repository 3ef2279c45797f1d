// The pairing screen: the top row's balance, the QR row giving up height, the countdown column,
// the conditional parts, the language controls and menu, the store card, the QR view's blocks,
// focus order and the accessibility tree. Widths come from the texts as the window measures them.
#include "support.hpp"

#include <QAccessible>
#include <QFont>
#include <QFontMetricsF>
#include <QProcess>
#include <QQmlEngine>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <memory>
#include <optional>

#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"
#include "core/i18n/languages.hpp"
#include "desktop/adapters/fonts.hpp"
#include "support/xvfb.hpp"

namespace holvane_ui_test {
namespace {

namespace i18n = holvane_core::i18n;

// A missing or non-numeric property converts to 0 instead of failing, so a misspelt name shows up
// as a wrong number in the comparison that uses it.
double num(const QQuickItem* item, const char* name) { return item->property(name).toDouble(); }

// The item's own box mapped through its ancestors. Items with different parents can then be
// compared in one system, which their own x and y do not allow.
QRectF scene_rect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// implicitWidth is the width the text asks for, not the width it was given, so an elided text
// still reports its full length. Rounding up matches items that reserve whole pixels: 57.2 becomes
// 58.
double ceil_width(const QQuickItem* text) { return std::ceil(text->implicitWidth()); }

// The one-line width of `text` laid out by a text element in the font of `like`, rounded up.
double measured(const QQuickItem* like, const QString& text) {
  // The probe is created in the engine that made `like`, from source held in a string, so it is
  // ready at once and needs no file of its own.
  QQmlComponent component(qmlEngine(like));
  component.setData("import QtQuick\nText {}", QUrl(QStringLiteral("qrc:/Holvane/Ui/Measure.qml")));
  std::unique_ptr<QObject> copy(component.create());
  // -1 is a width no real text has, so a probe that could not be created is not mistaken for an
  // empty text, which measures 0.
  if (copy == nullptr) return -1;
  // The whole font value is copied, so family, size and weight are those of the element compared
  // with.
  copy->setProperty("font", like->property("font"));
  copy->setProperty("text", text);
  return std::ceil(copy->property("implicitWidth").toDouble());
}

// The narrowest an elided text can usefully get. Callers take the smaller of this and the full
// width, because a name shorter than the ellipsis needs no more than itself.
double ellipsis_width(const QQuickItem* text) { return measured(text, QStringLiteral("…")); }

class PairingTest : public WindowTest {
 protected:
  // The base set-up comes first because `window` is used here. The bundled fonts are installed
  // before a test measures or shows a text, since expected widths are computed from the same
  // fonts. English is the starting language; tests of other languages call set_texts again.
  void SetUp() override {
    WindowTest::SetUp();
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    window->set_texts(i18n::Lang::En);
  }

  // The view is rendered before the window is shown, so the first layout already has its content.
  // A fatal assertion inside resize ends resize alone: the calling test carries on with the
  // failure recorded.
  void show_at(holvane_core::app::ViewModel view, QSize size) {
    window->render(view);
    show();
    resize(size);
  }

  // Settles before it checks, and demands the exact size, because the expected positions in the
  // tests are worked out from the requested width and height.
  void resize(QSize size) {
    window->window().resize(size);
    settle();
    ASSERT_EQ(window->window().size(), size);
  }

  // Looked up on each call, so it needs no window at construction time and holds no stale pointer.
  QQuickItem* screen() { return item("pairing_screen"); }
};

// The brand's centre in window coordinates.
double brand_centre(QQuickItem* brand) {
  const QRectF r = scene_rect(brand);
  return r.x() + r.width() / 2;
}

// Finds the narrowest width at which the brand can sit in the middle, then tests that width and
// the one a pixel below it. In balance, the right area is as wide as the store card, so both sides
// of the brand match.
TEST_F(PairingTest, TopRowHoldsTheBrandInTheMiddleUntilTheBalanceNoLongerFits) {
  // The screen alone, so that it can be narrower than the window allows: in English the balance
  // holds at every window width.
  show();
  QQuickItem* s = load(R"(import Holvane.Ui
PairingScreen {
    width: 1280; height: 800
    network_name: "Home"; network_summary: "Wi-Fi network: Home"
    language_name: "English"; language_label: "Language: English"
    pairing_title: "Pair your phone"; code_countdown_text: "New code in 0:42"; copy_label: "Copy code"
})");
  ASSERT_NE(s, nullptr);
  QQuickItem* brand = find_item(s, "brand_slot");
  QQuickItem* card = find_item(s, "play_card");
  QQuickItem* chip = find_item(s, "network_chip");
  QQuickItem* controls = find_item(s, "controls");
  QQuickItem* right = find_item(s, "right_area");
  ASSERT_TRUE(brand && card && chip && controls && right);

  // The card's least width. It counts twice in the threshold, because the right area has to match
  // it.
  const double P = num(card, "minimum_width");
  // The brand's least width: its text, a gap of 12, and the chip with its name cut as short as it
  // may be.
  const double B = ceil_width(find_item(s, "brand_text")) + 12 + num(chip, "minimum_width");
  // The balance asks for the brand with its network name whole.
  const double B_whole = ceil_width(find_item(s, "brand_text")) + 12 + num(chip, "preferred_width");
  const double R = num(controls, "minimum_width");
  // The rest of the test needs this. Were the controls the wider side, the right area would hold
  // no spare width, and there would be nothing to give up below the threshold.
  ASSERT_LT(R, P) << "the store card needs more than the language controls in English";
  EXPECT_DOUBLE_EQ(num(s, "brand_minimum"), B);
  EXPECT_DOUBLE_EQ(num(s, "brand_preferred"), B_whole);
  ASSERT_LT(B, B_whole);

  EXPECT_NEAR(brand_centre(brand), 640, 0.5);
  EXPECT_NEAR(scene_rect(right).width(), num(s, "play_width"), 1);
  EXPECT_DOUBLE_EQ(scene_rect(right).right(), 1280 - 24);
  EXPECT_DOUBLE_EQ(scene_rect(card).x(), 24);
  EXPECT_DOUBLE_EQ(scene_rect(controls).right(), 1280 - 24);

  // The 80 is two outer paddings of 24 and two gaps of 16. With a card of 280 and a brand of 200,
  // the threshold is 280 + 80 + 200 + 280 = 840. Rounding up makes it the first whole width that
  // fits, so one pixel less is sure to be too narrow.
  const int threshold = static_cast<int>(std::ceil(P + 80 + B_whole + P));
  s->setWidth(threshold);
  settle();
  EXPECT_TRUE(s->property("balanced").toBool());
  EXPECT_NEAR(brand_centre(brand), threshold / 2.0, 0.5);
  EXPECT_NEAR(scene_rect(right).width(), num(s, "play_width"), 1);
  EXPECT_DOUBLE_EQ(chip->width(), num(chip, "preferred_width"));

  // Below it the right area gives up the width it only held for the balance, and the chip keeps
  // its whole name.
  s->setWidth(threshold - 1);
  settle();
  EXPECT_FALSE(s->property("balanced").toBool());
  // The right area falls back from the card's width to its own need. The room between the two
  // sides grows to the right by that difference, so the brand's centre moves by half of it: with
  // 280 and 200, the area loses 80 and the centre shifts 40.
  EXPECT_NEAR(num(s, "play_width") - scene_rect(right).width(), P - R, 1);
  EXPECT_NEAR(brand_centre(brand) - (threshold - 1) / 2.0, (P - R) / 2, 0.5);
  EXPECT_DOUBLE_EQ(scene_rect(controls).right(), threshold - 1 - 24);
  EXPECT_DOUBLE_EQ(chip->width(), num(chip, "preferred_width"));

  // The back button, wider than the controls, raises R and the threshold with it.
  s->setProperty("has_devices", true);
  s->setWidth(1280);
  settle();
  const double with_back = num(s, "right_content_minimum");
  // Button and controls are stacked, so the wider of the two decides, not their sum.
  EXPECT_DOUBLE_EQ(with_back, std::max(R, find_item(s, "back_button")->implicitWidth()));
}

// Works out the window height at which the column just fits with the code at full size, then takes
// height away in steps of 100 to see what gives way first.
TEST_F(PairingTest, QrRowGivesUpHeightFrom360To160ThenTheColumnOverflows) {
  show_at(pairing_view(), QSize(1280, 1400));
  QQuickItem* s = screen();
  QQuickItem* plate = item("qr_plate");
  QQuickItem* countdown = item("countdown_column");
  QQuickItem* title = item("pairing_title");
  ASSERT_TRUE(plate && countdown && title);
  const double column_top = num(s, "column_top");
  // Title block, full plate and countdown column, with a gap of 24 between neighbours and 48 of
  // padding below them.
  const double needed = num(s, "title_block_height") + 360 + countdown->height() + 2 * 24 + 48;
  // The last 24 is the window's bottom padding. Rounding up can leave a fraction of a pixel spare,
  // which the centring check below has to allow for.
  const int full = static_cast<int>(std::ceil(column_top + needed + 24));
  struct Case {
    int shorter;
    double plate;
  };
  // The plate takes the shortage pixel for pixel down to its floor: 100 short gives 260 and 200
  // short gives 160. At 300 short it would be 60, so it stays at 160 and the rest overflows. Extra
  // height, the -100 case, does not enlarge it beyond 360.
  for (const Case c : {Case{-100, 360}, Case{0, 360}, Case{100, 260}, Case{200, 160}, Case{300, 160}}) {
    resize(QSize(1280, full - c.shorter));
    EXPECT_DOUBLE_EQ(plate->height(), c.plate) << c.shorter;
    // The height alone shrinks. The width stays 360, and the plate stays centred at 24 + 872 / 2 =
    // 460.
    EXPECT_DOUBLE_EQ(plate->width(), 360);
    EXPECT_DOUBLE_EQ(scene_rect(plate).x(), 24 + (1280 - 48 - 360) / 2.0);
    const double column_bottom = column_top + num(s, "column_height");
    const double group_top = scene_rect(title).y();
    const double group_bottom = scene_rect(countdown).bottom();
    if (c.shorter <= 0) {
      // Centred above the bottom padding: equal free space above and below.
      EXPECT_NEAR(group_top - column_top, column_bottom - 48 - group_bottom, 0.5) << c.shorter;
      // Half of the spare height lies above the group: 50 for the window that is 100 taller, plus
      // half of the fraction that rounding `full` up added.
      EXPECT_NEAR(group_top - column_top, std::max(0, -c.shorter) / 2.0 + (full - (column_top + needed + 24)) / 2, 0.5);
    } else {
      // With no spare height the group starts at the column's top instead of being centred, so an
      // overflow runs off the bottom and the title stays in place.
      EXPECT_DOUBLE_EQ(group_top, column_top) << c.shorter;
    }
    if (c.shorter == 300) {
      // Of the 300 missing, the plate gives 200 and the bottom padding 48, which leaves about 52
      // px hanging below the column.
      EXPECT_GT(group_bottom, column_bottom) << "the countdown column runs past the column";
    }
  }
  // The code shrinks with its plate.
  QQuickItem* qr = item("pairing_qr");
  // The loop ends on its shortest window, so these checks see the plate at its floor of 160.
  EXPECT_DOUBLE_EQ(qr->height(), 160);
  // Whole-number division: a code 41 modules wide is drawn at 3 px a module, 123 px in all, and
  // the remainder is left as margin.
  EXPECT_EQ(qr->property("scale_factor").toInt(), static_cast<int>(160 / app().pairing_qr().width()));
}

TEST_F(PairingTest, CountdownColumnBarButtonsHintAndThisComputerLine) {
  show_at(pairing_view(), QSize(1280, 1000));
  QQuickItem* column = item("countdown_column");
  QQuickItem* fill = item("countdown_fill");
  QQuickItem* track = item("countdown_track");
  QQuickItem* renew = item("renew_button");
  QQuickItem* copy = item("copy_button");
  QQuickItem* hint = item("network_hint");
  QQuickItem* text = item("code_countdown");
  ASSERT_TRUE(column && fill && track && renew && copy && hint && text);
  // Taken once, for the layout as first shown. Further down the text changes the column's height
  // and can move the centred group, so the later checks read positions afresh or compare inside
  // the column.
  const QRectF c = scene_rect(column);
  EXPECT_DOUBLE_EQ(c.width(), 360);
  EXPECT_DOUBLE_EQ(c.x(), scene_rect(item("qr_plate")).x());
  EXPECT_DOUBLE_EQ(c.y(), scene_rect(item("qr_plate")).bottom() + 24);
  // The buttons end 12 past the column, where their captions end at its edge.
  EXPECT_DOUBLE_EQ(scene_rect(renew).right(), c.right() + 12);
  EXPECT_DOUBLE_EQ(scene_rect(renew).y(), c.y());
  EXPECT_DOUBLE_EQ(renew->height(), 40);
  // The text gets what the button leaves of the column, counting the 12 by which the button sticks
  // out: a button of 120 leaves 360 + 12 - 120 = 252.
  EXPECT_DOUBLE_EQ(text->width(), 360 + 12 - renew->width());
  EXPECT_DOUBLE_EQ(scene_rect(copy).right(), c.right() + 12);
  EXPECT_DOUBLE_EQ(scene_rect(track).y(), c.y() + 48);
  EXPECT_DOUBLE_EQ(track->width(), 360);
  EXPECT_DOUBLE_EQ(track->height(), 4);
  // The bar starts at 48 and is 4 high, and a gap of 8 brings the copy button to 60.
  EXPECT_DOUBLE_EQ(scene_rect(copy).y(), c.y() + 60);
  EXPECT_DOUBLE_EQ(scene_rect(hint).y(), c.y() + 108);
  EXPECT_DOUBLE_EQ(hint->width(), 360);
  // The fill is the track's width times the remaining life. 0, 0.5 and 1 are exact in binary, so
  // the widths can be compared without a tolerance.
  for (const auto& [life, width] : {std::pair{0.0F, 0.0}, std::pair{0.5F, 180.0}, std::pair{1.0F, 360.0}}) {
    app().set_code_life(life);
    settle();
    EXPECT_DOUBLE_EQ(fill->width(), width) << life;
  }
  // The this-computer line: 8 below the hint while its text is not empty, even a blank one.
  QQuickItem* line = item("this_computer");
  ASSERT_NE(line, nullptr);
  EXPECT_DOUBLE_EQ(scene_rect(line).y(), scene_rect(hint).bottom() + 8);
  EXPECT_DOUBLE_EQ(column->height(), scene_rect(line).bottom() - c.y());
  app().set_this_computer_text(QString());
  settle();
  // An empty text removes the line from the item tree instead of hiding it, and its gap of 8 goes
  // with it, so the column ends at the hint.
  EXPECT_EQ(item("this_computer"), nullptr);
  EXPECT_DOUBLE_EQ(column->height(), hint->y() + hint->height());
  app().set_this_computer_text(QStringLiteral(" "));
  settle();
  ASSERT_NE(item("this_computer"), nullptr);
  // y is relative to the line's own parent, so it is 0 here although the line stands below the
  // hint in the window.
  EXPECT_DOUBLE_EQ(item("this_computer")->y(), 0);
  const double one_line = item("this_computer")->height();
  app().set_this_computer_text(QStringLiteral("This computer: a name long enough to need more than one line in a column "
                                              "three hundred and sixty pixels wide"));
  settle();
  EXPECT_GT(item("this_computer")->height(), one_line);
  EXPECT_DOUBLE_EQ(column->height(), scene_rect(item("this_computer")).bottom() - scene_rect(column).y());

  // A countdown text too wide for 360 widens the column, which stays centred.
  app().set_code_countdown_text(QStringLiteral("A much longer countdown text than any language has, in 0:42"));
  settle();
  // The sum from above turned round: text plus button, less the 12 that lies outside the column. A
  // text of 400 beside a button of 120 makes a column of 508.
  const double wide = ceil_width(text) + renew->implicitWidth() - 12;
  // Without this, a text that happened to fit would leave the column at 360 and the widening
  // untested.
  ASSERT_GT(wide, 360);
  EXPECT_DOUBLE_EQ(column->width(), wide);
  // The left edge is rounded down to a whole pixel. For a column 508 wide it is 24 + 362 = 386.
  EXPECT_DOUBLE_EQ(scene_rect(column).x(), 24 + std::floor((1280 - 48 - wide) / 2));
}

// Starts without devices and switches the flag on in the running window, so the button has to
// appear through the bindings and not through a new render.
TEST_F(PairingTest, BackButtonAppearsUnderTheControlsAndLeavesForTheDevices) {
  holvane_core::app::ViewModel view = pairing_view();
  view.pairing->has_devices = false;
  show_at(view, QSize(1280, 800));
  EXPECT_EQ(item("back_button"), nullptr);
  // 48 for the row of controls and the gap of 8 below it, which is kept even with no button there.
  // The button then adds its 40 and makes 96.
  EXPECT_DOUBLE_EQ(item("right_area")->height(), 56);
  const double top = num(screen(), "top_height");
  // The top row is as high as the taller of its two sides, so a tall store card can hide the
  // growth of the right area. Hence the maximum here and again once the button is there.
  EXPECT_DOUBLE_EQ(top, std::max(item("play_card")->height(), 56.0));
  app().set_has_devices(true);
  settle();
  QQuickItem* back = item("back_button");
  ASSERT_NE(back, nullptr);
  const QRectF r = scene_rect(back);
  EXPECT_DOUBLE_EQ(r.right(), 1280 - 24);
  EXPECT_DOUBLE_EQ(r.y(), 24 + 48 + 8);
  EXPECT_DOUBLE_EQ(r.height(), 40);
  EXPECT_DOUBLE_EQ(r.width(), back->implicitWidth());
  EXPECT_DOUBLE_EQ(item("right_area")->height(), 96);
  EXPECT_DOUBLE_EQ(num(screen(), "top_height"), std::max(item("play_card")->height(), 96.0));
  calls.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, r.center().toPoint());
  // The click and the accessibility press take different ways in but must end in the same
  // callback, hence a count of 2 for the pair.
  QAccessible::queryAccessibleInterface(back)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(raised("back_to_devices"), 2U);
}

TEST_F(PairingTest, NetworkChipWidthsAndText) {
  show_at(pairing_view(), QSize(1280, 800));
  QQuickItem* chip = item("network_chip");
  QQuickItem* text = item("chip_text");
  ASSERT_TRUE(chip && text);
  EXPECT_DOUBLE_EQ(chip->height(), 32);
  // 44 is the 32 before the text and 12 after it.
  EXPECT_DOUBLE_EQ(num(chip, "preferred_width"), ceil_width(text) + 44);
  EXPECT_DOUBLE_EQ(chip->width(), ceil_width(text) + 44);
  EXPECT_DOUBLE_EQ(text->x(), 32);
  EXPECT_DOUBLE_EQ(scene_rect(chip).y(), 24 + 8);
  app().set_network_name(QString());
  settle();
  // With no name the text has no width, so the chip shrinks to its fixed parts, and its least and
  // actual widths are the same 44.
  EXPECT_DOUBLE_EQ(chip->width(), 44);
  EXPECT_DOUBLE_EQ(num(chip, "minimum_width"), 44);
  app().set_network_name(QStringLiteral("Home"));
  settle();
  // A long name may be cut down to the ellipsis, but one narrower than the ellipsis cannot gain
  // from cutting and keeps its own width.
  EXPECT_DOUBLE_EQ(num(chip, "minimum_width"), std::min(ceil_width(text), ellipsis_width(text)) + 44);
}

TEST_F(PairingTest, PillWidthOpenAndClosedLooks) {
  show_at(pairing_view(), QSize(1280, 800));
  QQuickItem* pill = item("pill");
  QQuickItem* text = item("pill_text");
  QQuickItem* chevron = item("chevron");
  ASSERT_TRUE(pill && text && chevron);
  // 72 is made of 36 before the text, a gap of 8 after it, and the 28 from the chevron's left edge
  // to the pill's end.
  EXPECT_DOUBLE_EQ(pill->width(), ceil_width(text) + 72);
  EXPECT_DOUBLE_EQ(pill->height(), 40);
  // Centres the 40 high pill in the 48 high row of controls.
  EXPECT_DOUBLE_EQ(pill->y(), 4);
  EXPECT_DOUBLE_EQ(text->x(), 36);
  EXPECT_DOUBLE_EQ(chevron->x(), pill->width() - 28);
  QQuickItem* info = item("info_button");
  EXPECT_DOUBLE_EQ(info->x(), pill->width() + 12 - 8);
  EXPECT_DOUBLE_EQ(info->y(), 0);
  EXPECT_DOUBLE_EQ(info->height(), 48);
  EXPECT_DOUBLE_EQ(item("controls")->width(), pill->width() + 44);

  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(pill);
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Language: English"));
  const QPointF background(32, 20);  // between the globe and the text
  // Half a pixel down falls in the topmost row of pixels, where the outline is. The middle of the
  // width keeps the probe away from the pill's ends.
  const QPointF border(pill->width() / 2, 0.5);
  struct Look {
    bool open;
    QRgb fill;
    QRgb edge;
    double turn;
  };
  // Open is tested first and closed last, so that the press below starts from the closed look,
  // whose fill it is blended from.
  for (const Look look : {Look{true, 0x232926, 0x9DCFB4, 180}, Look{false, 0x141816, 0x87918B, 0}}) {
    app().set_menu_open(look.open);
    settle();
    const QImage frame = grab();
    // The table holds plain RGB, so the alpha byte is added before comparing with the grabbed
    // pixel. A distance of 2 leaves room for rounding in drawing.
    EXPECT_LE(channel_distance(pixel(frame, pill, background), look.fill | 0xFF000000U), 2) << look.open;
    EXPECT_LE(channel_distance(pixel(frame, pill, border), look.edge | 0xFF000000U), 2) << look.open;
    EXPECT_DOUBLE_EQ(chevron->rotation(), look.turn);
    EXPECT_TRUE(a11y->state().checkable);
    EXPECT_EQ(bool(a11y->state().checked), look.open);
  }
  // Pressed beats hover: the state layer at 0x1F while held down.
  const QPoint at = scene_point(pill, background);
  QTest::mouseMove(&window->window(), at);
  QTest::mousePress(&window->window(), Qt::LeftButton, {}, at);
  // The frame has to be taken between press and release, since letting go ends the pressed look.
  const QImage held = grab();
  QTest::mouseRelease(&window->window(), Qt::LeftButton, {}, at);
  EXPECT_LE(channel_distance(pixel(held, pill, background), blend(0x141816, 0xE5EBE6, 0x1F)), 2);
  // Exactly one, with no clearing beforehand: opening and closing the menu through its property
  // raised nothing, and the release adds the one call.
  EXPECT_EQ(raised("toggle_language_menu"), 1U);
}

// Loads the controls alone, so they can be made narrower than the screen would make them. Of a
// width of 150 the pill gets 150 - 44 = 106, and the long name is elided.
TEST_F(PairingTest, PillWidthFollowsItsRoom) {
  QQuickItem* controls = load(R"(import Holvane.Ui
LanguageControls { width: 150; language_name: "A language with a very long name indeed" })");
  ASSERT_NE(controls, nullptr);
  QQuickItem* pill = find_item(controls, "pill");
  QQuickItem* text = find_item(controls, "pill_text");
  EXPECT_DOUBLE_EQ(pill->width(), 150 - 44);
  EXPECT_TRUE(text->property("truncated").toBool());
  controls->setWidth(40);
  settle();
  // At 40 wide there is no room at all, yet the pill stops at the ellipsis plus its 72 and runs
  // over the given width.
  EXPECT_DOUBLE_EQ(pill->width(), ellipsis_width(text) + 72);
  EXPECT_DOUBLE_EQ(num(controls, "minimum_width"), ellipsis_width(text) + 72 + 44);
  controls->setProperty("language_name", QString());
  settle();
  EXPECT_DOUBLE_EQ(pill->width(), 72);
  EXPECT_DOUBLE_EQ(num(controls, "preferred_width"), 72 + 44);
}

// Tooltips are direct children of the window's content item. They are returned as a list because
// the test has to tell one tooltip from two, which a lookup by name would not.
std::vector<QQuickItem*> tooltips(QQuickWindow& window) {
  std::vector<QQuickItem*> found;
  for (QQuickItem* child : window.contentItem()->childItems()) {
    if (child->objectName() == QStringLiteral("tooltip")) found.push_back(child);
  }
  return found;
}

TEST_F(PairingTest, InfoTooltipAfterHalfASecondOncePlainText) {
  show_at(pairing_view(), QSize(1280, 800));
  QQuickWindow& w = window->window();
  QQuickItem* info = item("info_button");
  ASSERT_NE(info, nullptr);
  // Parks the pointer away from the button, so that the next move is a real entry and starts the
  // delay.
  QTest::mouseMove(&w, QPoint(640, 400));
  settle();
  const QPoint inside = scene_point(info, QPointF(24, 24));
  QTest::mouseMove(&w, inside);
  // 250 ms is half of the delay, so a tooltip here would be too early.
  QTest::qWait(250);
  EXPECT_TRUE(tooltips(w).empty());
  // Leaving before the delay runs out shows nothing.
  QTest::mouseMove(&w, QPoint(640, 400));
  // 250 and 400 make 650 ms since the pointer entered, so a timer that was not stopped by leaving
  // would have fired by now.
  QTest::qWait(400);
  EXPECT_TRUE(tooltips(w).empty());
  QTest::mouseMove(&w, inside);
  QTest::qWait(700);
  std::vector<QQuickItem*> shown = tooltips(w);
  ASSERT_EQ(shown.size(), 1U);
  QQuickItem* text = find_item(shown[0], "tooltip_text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("About Holvane"));
  // 0 is the value of Text.PlainText. Markup in a tooltip is then shown as typed instead of being
  // interpreted.
  EXPECT_EQ(text->property("textFormat").toInt(), 0) << "plain text";
  EXPECT_DOUBLE_EQ(shown[0]->y(), inside.y() + 8);
  // The tooltip starts at the pointer's x but is pushed left when it would cross the window's
  // right edge, which is near this button.
  EXPECT_DOUBLE_EQ(shown[0]->x(), std::min<double>(inside.x(), w.width() - shown[0]->width()));
  // Resting on, moving within: still one.
  QTest::mouseMove(&w, inside + QPoint(3, 2));
  // Waits past the full delay again, so a move that restarted the timer would show up as a second
  // tooltip.
  QTest::qWait(700);
  EXPECT_EQ(tooltips(w).size(), 1U);
  QTest::mouseMove(&w, QPoint(640, 400));
  settle();
  EXPECT_TRUE(tooltips(w).empty());
}

// The query lives in App and the field mirrors it both ways. Typing writes to App and raises the
// callback, while writes from the program update the field silently; otherwise the program's own
// writes would come back to it as user input.
TEST_F(PairingTest, LanguageMenuSharesTheQueryAndGivesFocusBackToThePill) {
  show_at(pairing_view(), QSize(1280, 800));
  app().set_menu_query(QStringLiteral("fr"));
  app().set_menu_open(true);
  settle();
  QQuickItem* menu = item("language_menu");
  QQuickItem* input = item("input");
  ASSERT_TRUE(menu && input);
  // Later siblings are drawn over earlier ones, so being last keeps the menu above the rest of the
  // screen.
  EXPECT_EQ(screen()->childItems().last(), item("menu_loader")) << "the menu is the last child";
  EXPECT_EQ(scene_rect(menu), QRectF(0, 0, 1280, 800));
  QQuickItem* pill = item("pill");
  const QRectF p = scene_rect(pill);
  EXPECT_DOUBLE_EQ(num(menu, "anchor_bottom"), p.y() + 40);
  EXPECT_DOUBLE_EQ(num(menu, "anchor_right"), p.right());
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("fr"));
  EXPECT_TRUE(input->hasActiveFocus());
  EXPECT_EQ(raised("language_query_changed"), 0U) << "opening raises no query callback";

  // The typed letter lands after the existing text, giving \"frd\", so the cursor was at the end
  // when the menu opened.
  QTest::keyClick(&window->window(), Qt::Key_D);
  settle();
  EXPECT_EQ(app().menu_query(), QStringLiteral("frd"));
  ASSERT_EQ(raised("language_query_changed"), 1U);
  QTest::keyClick(&window->window(), Qt::Key_E);
  settle();
  ASSERT_EQ(raised("language_query_changed"), 2U);
  EXPECT_EQ(calls.back(), "language_query_changed:frde");
  EXPECT_EQ(app().menu_query(), QStringLiteral("frde"));
  // The shell's write shows in the field, and raises nothing.
  app().set_menu_query(QStringLiteral("x"));
  settle();
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("x"));
  EXPECT_EQ(raised("language_query_changed"), 2U);
  QTest::keyClick(&window->window(), Qt::Key_Escape);
  // Escape asks for closing but does not close: the menu is still there for the resize check, and
  // goes when menu_open is set to false.
  EXPECT_EQ(raised("close_language_menu"), 1U);

  // The anchors follow the pill when the window is resized.
  resize(QSize(1000, 800));
  EXPECT_DOUBLE_EQ(num(menu, "anchor_right"), scene_rect(pill).right());

  app().set_menu_open(false);
  settle();
  // The menu's items are gone from here on. `menu` and `input` must not be used again, and the
  // reopened menu is looked up anew.
  EXPECT_EQ(item("language_menu"), nullptr);
  // Focus was in the menu's field, and that field no longer exists. Handing focus back to the pill
  // lets a keyboard user go on from there, as the Space press shows.
  EXPECT_TRUE(pill->hasActiveFocus());
  EXPECT_TRUE(find_item(pill, "focus_ring")->isVisible());
  calls.clear();
  QTest::keyClick(&window->window(), Qt::Key_Space);
  EXPECT_EQ(raised("toggle_language_menu"), 1U);
  // A new menu shows what App holds.
  app().set_menu_open(true);
  settle();
  EXPECT_EQ(item("input")->property("text").toString(), QStringLiteral("x"));
}

TEST_F(PairingTest, TabReachesTheButtonsInOrder) {
  show_at(pairing_view(), QSize(1280, 800));
  // The first name is repeated at the end to show that Tab wraps round. The back button is in the
  // list because pairing_view() has devices; without them the ring has one stop fewer.
  const char* expected[] = {"open_store_button", "pill", "info_button", "back_button", "renew_button", "copy_button", "open_store_button"};
  for (const char* name : expected) {
    QTest::keyClick(&window->window(), Qt::Key_Tab);
    settle();
    QQuickItem* focused = window->window().activeFocusItem();
    ASSERT_NE(focused, nullptr) << name;
    EXPECT_EQ(focused->objectName().toStdString(), name);
  }
}

TEST_F(PairingTest, StoreCardSizes) {
  window->set_store_link("https://play.google.com/store/apps/details?id=app.holvane");
  show_at(pairing_view(), QSize(1280, 800));
  QQuickItem* card = item("play_card");
  QQuickItem* title = item("play_title");
  QQuickItem* body = item("play_body");
  QQuickItem* button = item("open_store_button");
  QQuickItem* frame = item("qr_frame");
  ASSERT_TRUE(card && title && body && button && frame);
  // The body wraps between words, so its column cannot be narrower than its widest word. Measuring
  // the words in the body's own font gives that limit.
  const double longest_word = [&] {
    double widest = 0;
    const QFontMetricsF metrics(body->property("font").value<QFont>());
    for (const QString& word : body->property("text").toString().split(u' ', Qt::SkipEmptyParts)) {
      widest = std::max(widest, metrics.horizontalAdvance(word));
    }
    return std::ceil(widest);
  }();
  // The least text column has to hold the title cut to its ellipsis, the widest word of the body,
  // and the button's whole caption. The 132 around it is 12 + 88 + 16 before the text and 16 after
  // it.
  const double cmin = std::max({std::min(ceil_width(title), ellipsis_width(title)), longest_word, button->implicitWidth()});
  EXPECT_NEAR(num(card, "minimum_width"), cmin + 132, 1);
  const double cpref = std::max({ceil_width(title), button->implicitWidth()});
  // The preferred column is limited to 180, and 180 + 132 = 312 is the card's usual upper limit. A
  // least width above 312 raises that limit, as the maximum below shows.
  EXPECT_GE(num(card, "preferred_width"), std::max(cmin, std::min(cpref, 180.0)) + 132);
  EXPECT_LE(num(card, "preferred_width"), 312);
  EXPECT_DOUBLE_EQ(num(card, "maximum_width"), std::max(num(card, "minimum_width"), 312.0));
  EXPECT_DOUBLE_EQ(card->width(), num(card, "preferred_width"));
  // 18 is the button's height. The 8 is two gaps of 4, one above the body and one above the
  // button.
  const double column = title->height() + body->height() + 18 + 8;
  EXPECT_DOUBLE_EQ(card->height(), std::max(88.0, column) + 24);
  // The content is at least as high as the 88 frame, and the frame is centred beside taller text.
  // With a column of 108 the card is 132 high and the frame starts at 24 + 12 + 10 = 46.
  EXPECT_EQ(scene_rect(frame), QRectF(24 + 12, 24 + 12 + (card->height() - 24 - 88) / 2, 88, 88));
  EXPECT_DOUBLE_EQ(scene_rect(title).x(), 24 + 116);
  EXPECT_DOUBLE_EQ(title->width(), card->width() - 132);
  EXPECT_DOUBLE_EQ(button->height(), 18);
  EXPECT_DOUBLE_EQ(button->x(), 0);
  EXPECT_DOUBLE_EQ(button->y(), body->y() + body->height() + 4);
  // The store code is drawn inside its 88 × 88 frame.
  QQuickItem* qr = item("store_qr");
  const int side = app().store_qr().width();
  ASSERT_GT(side, 0);
  // Whole-number division, but at least 1: a code 41 wide is drawn at 2, and one wider than 88
  // still at 1 instead of vanishing.
  EXPECT_EQ(qr->property("scale_factor").toInt(), std::max(1, 88 / side));
  // Activated by a click, Space and the default action: once each.
  calls.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_rect(button).center().toPoint());
  QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(raised("open_play_store"), 2U);
}

// A test pattern: every pixel differs from its neighbours in at least one channel.
QImage pattern(int side) {
  QImage image(side, side, QImage::Format_RGB888);
  for (int y = 0; y < side; ++y) {
    // The parity of x + y switches blue between 0 and 255 at each step across or down, so a shift
    // by one pixel or any smoothing changes colours visibly.
    for (int x = 0; x < side; ++x) image.setPixel(x, y, qRgb((x * 37) & 0xFF, (y * 53) & 0xFF, ((x + y) % 2) * 255));
  }
  return image;
}

TEST_F(PairingTest, QrViewScalesByWholeNumbersAndDrawsBlocksPixelExact) {
  struct Case {
    int w, h, side;
    int scale, x, y;
  };
  // The scale is the smaller side divided by the code's, rounded down but at least 1, and the rest
  // is split evenly and rounded down. 88 / 41 gives 2, and (88 - 82) / 2 = 3; for 87 the margin of
  // 2.5 becomes 2. A code of 100 in a view of 88 keeps scale 1 and starts at -6.
  const Case cases[] = {
      {88, 88, 41, 2, 3, 3},       {360, 360, 41, 8, 16, 16}, {87, 87, 41, 2, 2, 2},
      {120, 88, 41, 2, 19, 3},     {88, 88, 100, 1, -6, -6},  {88, 88, 0, 1, 44, 44},
  };
  show();
  QQuickItem* view = load(R"(import Holvane.Ui
QrView { x: 100; y: 100 })");
  ASSERT_NE(view, nullptr);
  QQuickItem* code = find_item(view, "code");
  for (const Case& c : cases) {
    const QImage image = c.side > 0 ? pattern(c.side) : QImage();
    view->setProperty("source", image);
    view->setSize(QSizeF(c.w, c.h));
    settle();
    EXPECT_EQ(view->property("scale_factor").toInt(), c.scale) << c.w << "x" << c.h << " " << c.side;
    EXPECT_EQ(code->position(), QPointF(c.x, c.y)) << c.w << "x" << c.h << " " << c.side;
    EXPECT_EQ(code->size(), QSizeF(c.scale * c.side, c.scale * c.side));
    // The empty image has a scale and a position but no pixels to compare with.
    if (c.side == 0) continue;
    const QImage frame = grab();
    const QPoint origin = scene_point(code, QPointF(0, 0));
    for (int y = 0; y < c.side * c.scale; ++y) {
      for (int x = 0; x < c.side * c.scale; ++x) {
        // Dividing by the scale maps a whole block of screen pixels to one source pixel: at scale
        // 2, columns 4 and 5 both read column 2. Equality is exact, so smoothing fails. The
        // oversized code is compared beyond the view's edges too. A fatal assertion stops at the
        // first wrong pixel instead of reporting thousands.
        ASSERT_EQ(frame.pixel(origin.x() + x, origin.y() + y) | 0xFF000000U, image.pixel(x / c.scale, y / c.scale) | 0xFF000000U)
            << c.w << "x" << c.h << " at " << x << "," << y;
      }
    }
  }
}

// Every presented element under `root`: role and name (and the description where there is one).
void collect(QAccessibleInterface* node, std::vector<std::pair<int, QString>>& out, int depth = 0) {
  // The limit of 40 levels ends the walk should the tree ever loop back on itself. The starting
  // node is not added to the list, so its role and name need a check of their own.
  if (node == nullptr || depth > 40) return;
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* child = node->child(i);
    if (child == nullptr) continue;
    QString entry = child->text(QAccessible::Name);
    if (!child->text(QAccessible::Description).isEmpty()) entry += QStringLiteral(" | ") + child->text(QAccessible::Description);
    out.emplace_back(child->role(), entry);
    collect(child, out, depth + 1);
  }
}

TEST_F(PairingTest, AccessibilityTreeMatchesItsTable) {
  show_at(pairing_view(), QSize(1280, 800));
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(screen());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Pane);
  EXPECT_EQ(root->text(QAccessible::Name), QStringLiteral("Pairing"));
  std::vector<std::pair<int, QString>> found;
  collect(root, found);
  // Both lists are sorted, so the test fixes which elements exist and how often, but not their
  // order in the tree.
  std::sort(found.begin(), found.end());
  const App& a = app();
  const holvane_desktop::ui::Strings& t = window->strings();
  std::vector<std::pair<int, QString>> expected = {
      {QAccessible::StaticText, QStringLiteral("Holvane")},
      {QAccessible::StaticText, t.network_label() + QStringLiteral(" | ") + a.network_summary()},
      {QAccessible::Button, a.language_label()},
      {QAccessible::Button, t.about_title()},
      {QAccessible::StaticText, a.pairing_title()},
      {QAccessible::StaticText, a.pairing_instruction()},
      {QAccessible::Graphic, t.pairing_qr_label()},
      {QAccessible::StaticText, a.code_countdown_text()},
      {QAccessible::Button, t.renew_now_label()},
      {QAccessible::Button, a.copy_label()},
      {QAccessible::StaticText, a.network_hint()},
      {QAccessible::StaticText, a.this_computer_text()},
      {QAccessible::Button, t.back_to_devices_label()},
      {QAccessible::Graphic, t.play_qr_label()},
      {QAccessible::StaticText, t.play_title()},
      {QAccessible::StaticText, t.play_body()},
      {QAccessible::Button, t.open_in_browser_label()},
  };
  std::sort(expected.begin(), expected.end());
  // Equality works in both directions: a decorative item that starts to be announced fails the
  // test just as a missing element does.
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace holvane_ui_test

namespace holvane_ui_test {
namespace {

// The pairing view in one language, its texts from the catalogue as the shell fills them.
holvane_core::app::ViewModel localized_view(i18n::Lang lang) {
  // Copies the catalogue entry into a string of its own, which the fields of the view can then
  // keep.
  const auto text = [lang](size_t entry) { return std::string(i18n::catalog(lang)[entry]); };
  // What is not overwritten below, such as the code's payload and has_devices, stays as
  // pairing_view() sets it.
  holvane_core::app::ViewModel view = pairing_view();
  view.pairing_title = text(i18n::entry::pairing_title);
  view.pairing_instruction = text(i18n::entry::pairing_instruction);
  view.network = {"Home", i18n::fill(text(i18n::entry::network_wifi), {{"ssid", "Home"}})};
  view.pairing->countdown = i18n::fill(text(i18n::entry::code_countdown), {{"time", "0:42"}});
  view.pairing->network_hint = i18n::fill(text(i18n::entry::network_hint_ssid), {{"ssid", "Home"}});
  view.pairing->copy_label = text(i18n::entry::copy_code_label);
  view.pairing->this_computer = i18n::fill(text(i18n::entry::this_computer), {{"tag", "01AB-23CD"}});
  view.language_name = std::string(i18n::native_name(lang));
  view.language_label = view.language_name;
  return view;
}

// In the smallest window the network name is cut only where the row cannot hold it beside the
// store card and the right area's own content; it never overlaps the right area.
TEST_F(PairingTest, AtTheSmallestWidthTheChipUsesTheRoomTheBalanceLeaves) {
  show();
  for (const i18n::Lang lang : i18n::kAllLangs) {
    for (const bool back : {false, true}) {
      const std::string where = std::string(i18n::tag(lang)) + (back ? " with the way back" : "");
      // The window's own texts and the view's texts are set separately, so both have to change for
      // each language.
      window->set_texts(lang);
      holvane_core::app::ViewModel view = localized_view(lang);
      const std::string none(i18n::catalog(lang)[i18n::entry::no_network]);
      // The message stands in for the network's name, so the chip has to hold translated text of
      // varying length instead of a short fixed name.
      view.network = {none, none};
      view.pairing->has_devices = back;
      window->render(view);
      resize(QSize(720, 480));
      QQuickItem* s = screen();
      QQuickItem* chip = item("network_chip");
      QQuickItem* text = item("chip_text");
      ASSERT_TRUE(s && chip && text) << where;
      // What the row leaves for the brand: the window less 80 of paddings and gaps, less the least
      // widths of both sides. With sides of 250 and 200 that is 720 - 80 - 450 = 190.
      const double room = 720 - 80 - num(s, "play_minimum") - num(s, "right_content_minimum");
      if (lang == i18n::Lang::En) {
        EXPECT_GE(room, num(s, "brand_preferred")) << "\"No network\" fits whole " << where;
      }
      // The expectation follows from the measured room and not from a list of languages, so a
      // changed translation moves to the other branch without an edit here.
      if (room >= num(s, "brand_preferred")) {
        EXPECT_DOUBLE_EQ(chip->width(), num(chip, "preferred_width")) << where;
        EXPECT_FALSE(text->property("truncated").toBool()) << where;
      } else {
        EXPECT_GE(chip->width(), num(chip, "minimum_width")) << where;
      }
      EXPECT_LE(scene_rect(chip).right() + 16, scene_rect(item("right_area")).x()) << where;
      EXPECT_LE(scene_rect(item("controls")).right(), 720 - 24) << where;
    }
  }
}

// The countdown text and the "Renew now" caption beside it look centred on one line in every
// language: the centres of their ink are within 1.5 px of each other. The caption stands on the
// baseline it has in English, and so does the countdown in every script but Devanagari, whose marks
// above the headline make it centre its ink in the row instead.
TEST_F(PairingTest, CountdownAndRenewCaptionShareTheirInkCentreInEveryScript) {
  show();
  resize(QSize(1280, 800));
  // Both in the countdown row's coordinates: a text's baseline, and the middle of the ink in its
  // columns of the row.
  const auto baseline = [](const QQuickItem* row, const QQuickItem* text) {
    return text->mapToItem(row, {0, text->baselineOffset()}).y();
  };
  const auto ink_centre = [](const QImage& frame, const QQuickItem* row, const QQuickItem* text) {
    // The area spans the text's own columns but the full height of the row. Marks that rise above
    // the text's box are counted, while the neighbour's ink stays out.
    const QPointF top_left(text->mapToScene({0, 0}).x(), row->mapToScene({0, 0}).y());
    const QRect drawn = ink(frame, QRectF(top_left, QSizeF(text->width(), row->height())).toAlignedRect(), 0xFF141816);
    // QRect's bottom is the last row inside it, hence the + 1: ink in rows 10 to 19 has its centre
    // at 15. A text with no ink gives NaN, which fails any nearness check instead of passing as 0.
    return drawn.isEmpty() ? std::nan("") : (drawn.top() + drawn.bottom() + 1) / 2.0 - top_left.y();
  };
  std::optional<std::pair<double, double>> english;
  for (const i18n::Lang lang : i18n::kAllLangs) {
    window->set_texts(lang);
    window->render(localized_view(lang));
    const QImage frame = grab();
    QQuickItem* countdown = item("code_countdown");
    QQuickItem* caption = find_item(item("renew_button"), "caption");
    ASSERT_TRUE(countdown && caption);
    const QQuickItem* row = countdown->parentItem();
    const std::pair<double, double> shown{baseline(row, countdown), baseline(row, caption)};
    // The first language of the loop sets the reference, so kAllLangs has to begin with English
    // for the comparison to mean what it says.
    if (!english) english = shown;
    // Hindi is exempt from the baseline check alone. Its ink centre is still compared with the
    // caption's below.
    if (lang != i18n::Lang::Hi) {
      EXPECT_NEAR(shown.first, english->first, 0.01) << "countdown in " << i18n::tag(lang);
    }
    EXPECT_NEAR(shown.second, english->second, 0.01) << "caption in " << i18n::tag(lang);
    EXPECT_NEAR(ink_centre(frame, row, countdown), ink_centre(frame, row, caption), 1.5) << i18n::tag(lang);
  }
}

TEST_F(PairingTest, SavesScreenshotsInFourLanguages) {
  const std::pair<i18n::Lang, const char*> langs[] = {
      {i18n::Lang::En, "en"}, {i18n::Lang::ZhHans, "zh"}, {i18n::Lang::Hi, "hi"}, {i18n::Lang::Ru, "ru"}};
  window->set_store_link("https://play.google.com/store/apps/details?id=app.holvane");
  show();
  for (const auto& [lang, tag] : langs) {
    window->set_texts(lang);
    window->render(localized_view(lang));
    for (const QSize size : {QSize(1280, 800), QSize(720, 560), QSize(720, 480)}) {
      resize(size);
      const QImage frame = grab();
      // Demands one image pixel per window unit, so that the saved files have the size in their
      // names.
      ASSERT_EQ(frame.size(), size);
      const QString file =
          QStringLiteral("%1/ui-pairing-%2-%3x%4.png").arg(output_dir(), QLatin1String(tag)).arg(size.width()).arg(size.height());
      ASSERT_TRUE(frame.save(file));
      // Nothing of the top row overlaps: card, brand and controls keep their order with gaps.
      EXPECT_LE(scene_rect(item("play_card")).right() + 16, scene_rect(item("brand_slot")).x() + 0.5) << tag;
      EXPECT_LE(scene_rect(item("brand_slot")).right() + 16, scene_rect(item("right_area")).x() + 0.5) << tag;
      EXPECT_LE(scene_rect(item("pairing_instruction")).width(), 560) << tag;
    }
  }
}

}  // namespace
}  // namespace holvane_ui_test

namespace holvane_ui_test {
namespace {

// Marks the process that runs inside the X server. Its presence alone counts, not its value.
constexpr const char* kX11Child = "HOLVANE_UI_X11_CHILD";

// The texts zbarimg reads from `image`, sorted; empty when it finds no code.
QStringList read_codes(const QString& zbarimg, const QImage& image) {
  QTemporaryDir dir;
  if (!dir.isValid()) return {};
  const QString file = dir.filePath(QStringLiteral("screen.png"));
  if (!image.save(file)) return {};
  QProcess process;
  // --raw leaves out the code type that zbarimg would otherwise print before the text, and -q its
  // summary, so that the output is one payload a line.
  process.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  // False both when the program cannot start and when it takes longer than 20 seconds. The empty
  // list then fails the caller's search for a payload.
  if (!process.waitForFinished(20000)) return {};
  QStringList read = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
  read.sort();
  return read;
}

// One notch of the mouse wheel at `at`, away from the user (up) or towards (down).
void turn_wheel(QQuickWindow& window, QPoint at, bool down) {
  // 120 is one notch in Qt's wheel units, and a negative value turns towards the user, which
  // scrolls the content up. The event goes straight to the window, at a point given both locally
  // and globally.
  QWheelEvent turn(at, window.mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window, &turn);
  settle();
}

// At the smallest window, in German and with the way back, the column cannot hold its content
// even with the code at its smallest: the wheel scrolls the whole code into view, where it reads
// back, Tab scrolls to Renew now and Copy code, and Shift+Tab back to Renew now shows the whole
// code again. Where the content fits, the wheel moves nothing.
TEST_F(PairingTest, ColumnTooShortForItsContentScrolls) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (zbarimg.isEmpty()) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps installs zbar-tools)";
  window->set_texts(i18n::Lang::De);
  const holvane_core::app::ViewModel view = localized_view(i18n::Lang::De);
  ASSERT_TRUE(view.pairing->has_devices);
  show_at(view, QSize(720, 480));
  QQuickItem* plate = item("qr_plate");
  ASSERT_NE(plate, nullptr);
  ASSERT_NE(item("back_button"), nullptr);
  const double top = num(screen(), "column_top");
  // The column begins below the top row, so a part counts as in view only between the column's top
  // and the window's bottom at 480. Both limits hold for this window size and are not used after
  // the resize below.
  const auto in_view = [&](const QQuickItem* part) {
    const QRectF r = scene_rect(part);
    return r.top() >= top && r.bottom() <= 480;
  };
  const QPoint over_column(360, static_cast<int>((top + 480) / 2));
  EXPECT_GT(scene_rect(item("countdown_column")).bottom(), 480) << "the content fits: nothing to scroll";
  // Stops at the first notch that shows the whole plate, because further turning could push it out
  // at the top. The bound of 20 turns a column that does not scroll into a failure instead of an
  // endless loop.
  for (int i = 0; i < 20 && !in_view(plate); ++i) turn_wheel(window->window(), over_column, true);
  ASSERT_TRUE(in_view(plate)) << "the code's plate spans " << scene_rect(plate).top() << " to " << scene_rect(plate).bottom();
  const QImage scrolled = grab();
  scrolled.save(output_dir() + QStringLiteral("/ui-pairing-de-720x480-scrolled.png"));
  EXPECT_TRUE(read_codes(zbarimg, scrolled).contains(QString::fromStdString(view.pairing->qr_text)));

  // Back at the top, Tab reaches both buttons and scrolls each into view.
  for (int i = 0; i < 20; ++i) turn_wheel(window->window(), over_column, false);
  EXPECT_DOUBLE_EQ(scene_rect(item("pairing_title")).top(), num(screen(), "group_top"));
  for (const char* name : {"renew_button", "copy_button"}) {
    QQuickItem* button = item(name);
    // Ten presses are more than the six stops of the Tab ring, so a button that can be reached is
    // found, and one that cannot ends the loop.
    for (int i = 0; i < 10 && window->window().activeFocusItem() != button; ++i) {
      QTest::keyClick(&window->window(), Qt::Key_Tab);
      settle();
    }
    ASSERT_EQ(window->window().activeFocusItem(), button) << name;
    EXPECT_TRUE(in_view(button)) << name << " spans " << scene_rect(button).top() << " to " << scene_rect(button).bottom();
  }
  grab().save(output_dir() + QStringLiteral("/ui-pairing-de-720x480-tab.png"));
  // Shift+Tab back up from Copy code: Renew now brings the whole code back into view, where it
  // reads again.
  QTest::keyClick(&window->window(), Qt::Key_Backtab, Qt::ShiftModifier);
  settle();
  ASSERT_EQ(window->window().activeFocusItem(), item("renew_button"));
  EXPECT_TRUE(in_view(item("renew_button")));
  EXPECT_TRUE(in_view(plate)) << "the code's plate spans " << scene_rect(plate).top() << " to " << scene_rect(plate).bottom();
  const QImage back_up = grab();
  back_up.save(output_dir() + QStringLiteral("/ui-pairing-de-720x480-back-tab.png"));
  EXPECT_TRUE(read_codes(zbarimg, back_up).contains(QString::fromStdString(view.pairing->qr_text)));

  resize(QSize(1280, 800));
  const QImage still = grab();
  for (int i = 0; i < 3; ++i) turn_wheel(window->window(), QPoint(640, 500), true);
  // The frames must match pixel for pixel, so even a movement of one pixel that sprang back late
  // would be noticed.
  EXPECT_EQ(grab(), still);
}

// Run in a child on its own X server: the real window, shown there, screenshot from the X server
// and read back by zbarimg.
TEST_F(PairingTest, ZbarimgReadsThePayloadFromAScreenshotUnderXvfb) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (zbarimg.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
    GTEST_SKIP() << "needs Xvfb and zbarimg (scripts/install-deps installs xvfb and zbar-tools)";
  }
  if (qEnvironmentVariableIsSet(kX11Child)) {
    // On another platform plugin the window would not be on the X server, and the screenshot below
    // would prove nothing about it.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const std::string store = "https://play.google.com/store/apps/details?id=app.holvane";
    window->set_store_link(store);
    window->render(pairing_view());
    // At the origin and 1280 × 800, the window covers the virtual screen exactly, so both codes
    // are sure to be in the screenshot.
    window->window().setPosition(0, 0);
    show();
    resize(QSize(1280, 800));
    // The X server draws in its own process, so the picture may lag behind the window's own state.
    // The pause gives it time to catch up.
    QTest::qWait(300);
    settle();
    // Window 0 stands for the whole screen, so the image holds what the server displays and not
    // what the window believes it drew.
    const QImage shot = window->window().screen()->grabWindow(0).toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(output_dir() + QStringLiteral("/ui-pairing-xvfb.png"));
    // Both codes on the screen read back: the pairing payload and the store link.
    EXPECT_EQ(read_codes(zbarimg, shot),
              QStringList({QString::fromStdString(pairing_view().pairing->qr_text), QString::fromStdString(store)}));
    return;
  }
  test_support::Xvfb x({.screen = "1280x800x24"});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const test_support::ChildRun run = test_support::run_test_in_child({{"DISPLAY", x.display()}, {kX11Child, "1"}}, std::chrono::seconds(60));
  // Without an exit status the child did not finish normally, and there is no value to read on the
  // next line. Its output is printed, as the checks that failed in the child are described there.
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(*run.status, 0) << run.output;
  // A skipped test also exits with 0, so the status alone would let a child that checked nothing
  // pass.
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace holvane_ui_test

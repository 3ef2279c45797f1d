// The button family in a real window: sizes from measured captions, tints, focus ring, keys and
// what assistive technology sees.
#include "support.hpp"

#include <QAccessible>
#include <QFontMetricsF>

#include <cmath>

namespace holvane_ui_test {
namespace {

// Every item has a fixed place, so the tests can aim the mouse at known points. The root's escapes
// counter sees only the keys that a focused button lets through, and clicks exists only on the
// buttons whose activation is counted.
constexpr const char* kButtons = R"(
import Holvane.Ui
Item {
    objectName: "snippet"
    width: 700
    height: 700
    property int escapes: 0
    Keys.onPressed: (event) => { if (event.key === Qt.Key_Escape) escapes++; }

    FilledButton { objectName: "filled"; x: 20; y: 20; text: "OK"; label: "Confirm"; property int clicks: 0; onClicked: clicks++ }
    FilledButton { objectName: "filled_icon"; x: 200; y: 20; text: "Check again"; icon: "refresh"; label: "Check"
                   fill_color: "#EFC067"; text_color: "#3B2E12" }
    FilledButton { objectName: "filled_empty"; x: 450; y: 20 }
    OutlinedButton { objectName: "outlined"; x: 20; y: 100; text: "Back to devices"; icon: "chevron-left"; property int clicks: 0; onClicked: clicks++ }
    OutlinedButton { objectName: "tile"; x: 300; y: 100; width: 320; tile: true; text: "Add device"; icon: "plus" }
    TextButton { objectName: "text"; x: 20; y: 200; text: "Cancel"; property int clicks: 0; onClicked: clicks++ }
    TextButton { objectName: "text_icon"; x: 200; y: 200; text: "Renew now"; icon: "refresh" }
    TextButton { objectName: "compact"; x: 400; y: 200; text: "Open in browser"; compact: true }
    IconButton { objectName: "icon_button"; x: 20; y: 300; icon: "trash"; label: "Remove Pixel" }
    IconButton { objectName: "small_icon_button"; x: 100; y: 300; icon: "close"; size: 36; icon_size: 18; label: "Clear search" }
    LinkButton { objectName: "link"; x: 20; y: 400; width: 60; text: "Pictures of the summer"; label: "Open folder Pictures" }
    ExpandButton { objectName: "expand"; x: 200; y: 400; text: "Show paths"; label: "Show paths of Pixel" }
}
)";

class ButtonsTest : public WindowTest {
 protected:
  // The window is shown before the snippet is loaded. A fatal failure here keeps the test body
  // from running, so the tests can use snippet without checking it again.
  void SetUp() override {
    WindowTest::SetUp();
    show();
    snippet = load(kButtons);
    ASSERT_NE(snippet, nullptr);
  }
  QQuickItem* button(const char* name) { return find_item(snippet, name); }
  int caption_width(const char* name) { return find_item(button(name), "caption")->property("natural_width").toInt(); }

  QQuickItem* snippet = nullptr;
};

// Widths are checked as caption plus a fixed extra rather than as absolute numbers, so only the
// first caption has to be compared with a font measured here.
TEST_F(ButtonsTest, WidthsFollowMeasuredCaptions) {
  grab().save(output_dir() + QStringLiteral("/ui-buttons.png"));
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(15);
  font.setWeight(QFont::Medium);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
  // Rounded up because caption_width() gives whole pixels; the comparison below still allows one
  // pixel either way.
  const int measured = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(QStringLiteral("OK"))));
  EXPECT_NEAR(caption_width("filled"), measured, 1);
  // Captions name no family: they take the window's default, Roboto.
  EXPECT_EQ(find_item(button("filled"), "caption")->property("font").value<QFont>().family(), QStringLiteral("Roboto"));
  // Two widths of zero would pass the comparison above, so this shows that the caption was really
  // measured.
  EXPECT_GT(caption_width("filled"), 10);

  // The extra is what the button adds to its caption. An icon costs 26 in both families that
  // appear with and without one: 62 - 36 for the filled button and 50 - 24 for the text button.
  struct Case {
    const char* name;
    int extra;
    qreal height;
  };
  const Case cases[] = {{"filled", 36, 40},   {"filled_icon", 62, 40}, {"outlined", 58, 40}, {"text", 24, 40},
                        {"text_icon", 50, 40}, {"compact", 0, 18},     {"expand", 52, 40}};
  for (const Case& c : cases) {
    EXPECT_EQ(button(c.name)->width(), caption_width(c.name) + c.extra) << c.name;
    EXPECT_EQ(button(c.name)->height(), c.height) << c.name;
  }
  // With no caption and no icon only the filled button's own extra of 36 is left.
  EXPECT_EQ(button("filled_empty")->width(), 36);
  // The snippet sets the tile's width to 320, so its natural size has to be read from
  // implicitWidth.
  EXPECT_EQ(button("tile")->implicitWidth(), caption_width("tile") + 28);
  EXPECT_EQ(button("tile")->height(), 64);
  EXPECT_EQ(button("icon_button")->width(), 48);
  // At the natural width the icon stands 16 from the left and 11 from the top.
  QQuickItem* icon = find_item(button("filled_icon"), "icon");
  EXPECT_EQ(icon->mapToItem(button("filled_icon"), QPointF(0, 0)), QPointF(16, 11));
  // A wider tile keeps icon and caption together in the middle; the tile's icon is 20 at y 22.
  QQuickItem* tile = button("tile");
  QQuickItem* tile_icon = find_item(tile, "icon");
  EXPECT_EQ(tile_icon->size(), QSizeF(20, 20));
  const QPointF at = tile_icon->mapToItem(tile, QPointF(0, 0));
  EXPECT_EQ(at.y(), 22);
  // The spare width is split evenly: the content starts at half of what 320 leaves over. With an
  // implicit width of 120, for example, that would be at 100.
  EXPECT_NEAR(at.x(), (320 - tile->implicitWidth()) / 2, 1);
  EXPECT_EQ(find_item(button("icon_button"), "icon")->mapToItem(button("icon_button"), QPointF(0, 0)), QPointF(13, 13));
  // The icon is centred: size 36 with an icon_size of 18 leaves (36 - 18) / 2 = 9 on each side.
  EXPECT_EQ(find_item(button("small_icon_button"), "icon")->mapToItem(button("small_icon_button"), QPointF(0, 0)), QPointF(9, 9));
  // A link narrower than its caption elides it; the underline spans the full width.
  EXPECT_TRUE(find_item(button("link"), "caption")->property("truncated").toBool());
  EXPECT_EQ(find_item(button("link"), "underline")->width(), 60);
}

// Each state is read from a fresh grab at a point clear of caption and icon, where the colour is
// the fill with the tint over it. The tint's strength is 0x14 under the mouse and 0x1F while
// pressed.
TEST_F(ButtonsTest, HoverAndPressTintTheButton) {
  QQuickItem* filled = button("filled");
  const QPointF probe(8, 20);  // inside the pill, clear of the caption
  const QRgb fill = 0xFF9DCFB4, ink = 0xFF0F2A1D;
  EXPECT_LE(channel_distance(pixel(grab(), filled, probe), fill), 1);
  // The mouse goes to another point than the probe; the whole pill has to tint, not just the spot
  // under the pointer.
  QTest::mouseMove(&window->window(), scene_point(filled, QPointF(20, 20)));
  EXPECT_LE(channel_distance(pixel(grab(), filled, probe), blend(fill, ink, 0x14)), 1);
  QTest::mousePress(&window->window(), Qt::LeftButton, {}, scene_point(filled, QPointF(20, 20)));
  EXPECT_LE(channel_distance(pixel(grab(), filled, probe), blend(fill, ink, 0x1F)), 1);
  // Dragged off while held, it stays pressed; released off the button, no click.
  QTest::mouseMove(&window->window(), scene_point(filled, QPointF(20, 120)));
  EXPECT_LE(channel_distance(pixel(grab(), filled, probe), blend(fill, ink, 0x1F)), 1);
  QTest::mouseRelease(&window->window(), Qt::LeftButton, {}, scene_point(filled, QPointF(20, 120)));
  settle();
  EXPECT_EQ(filled->property("clicks").toInt(), 0);
  // A plain click on the same button does count, so the zero above comes from the release outside
  // and not from a handler that never runs.
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(filled, QPointF(20, 20)));
  settle();
  EXPECT_EQ(filled->property("clicks").toInt(), 1);
  // An empty corner of the 700 by 700 snippet. Parking the mouse there ends the hover, so that the
  // next button can be read at rest.
  QTest::mouseMove(&window->window(), QPoint(690, 690));

  // Custom colours change the fill, caption, icon and tint, never the focus ring.
  QQuickItem* custom = button("filled_icon");
  EXPECT_LE(channel_distance(pixel(grab(), custom, probe), 0xFFEFC067), 1);
  QTest::mouseMove(&window->window(), scene_point(custom, QPointF(30, 20)));
  EXPECT_LE(channel_distance(pixel(grab(), custom, probe), blend(0xFFEFC067, 0xFF3B2E12, 0x14)), 1);
  QTest::mouseMove(&window->window(), QPoint(690, 690));

  // The outlined pill: a #87918B border over the window, a #E5EBE6 tint; the tile tints in accent.
  QQuickItem* outlined = button("outlined");
  const QImage frame = grab();
  // Half a pixel down lies in the topmost row, which is the border; 3 down is already inside,
  // where the window's colour shows because the pill has no fill of its own.
  EXPECT_LE(channel_distance(pixel(frame, outlined, QPointF(outlined->width() / 2, 0.5)), 0xFF87918B), 2);
  EXPECT_LE(channel_distance(pixel(frame, outlined, QPointF(outlined->width() / 2, 3)), 0xFF141816), 1);
  QTest::mouseMove(&window->window(), scene_point(outlined, QPointF(30, 20)));
  // Probed near the right end, since this button's icon stands at the left.
  EXPECT_LE(channel_distance(pixel(grab(), outlined, QPointF(outlined->width() - 8, 20)), blend(0xFF141816, 0xFFE5EBE6, 0x14)), 1);
  QQuickItem* tile = button("tile");
  QTest::mouseMove(&window->window(), scene_point(tile, QPointF(30, 30)));
  EXPECT_LE(channel_distance(pixel(grab(), tile, QPointF(10, 32)), blend(0xFF141816, 0xFF9DCFB4, 0x14)), 1);
  // The link's tint is black.
  QQuickItem* link = button("link");
  QTest::mousePress(&window->window(), Qt::LeftButton, {}, scene_point(link, QPointF(30, 5)));
  EXPECT_LE(channel_distance(pixel(grab(), link, QPointF(58, 3)), blend(0xFF141816, 0xFF000000, 0x1F)), 1);
  // The button is let go again so that the test does not end with the mouse held down.
  QTest::mouseRelease(&window->window(), Qt::LeftButton, {}, scene_point(link, QPointF(30, 5)));
}

TEST_F(ButtonsTest, FocusRingOnlyAfterTabOrTakeFocus) {
  QQuickItem* filled = button("filled");
  QQuickItem* ring = find_item(filled, "focus_ring");
  // A click may give the button focus, but must not show the ring; the pixel 3 above the top edge
  // is still the window's.
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(filled, QPointF(20, 20)));
  settle();
  EXPECT_FALSE(ring->isVisible());
  EXPECT_LE(channel_distance(pixel(grab(), filled, QPointF(filled->width() / 2, -3)), 0xFF141816), 1);
  QMetaObject::invokeMethod(filled, "take_focus");
  settle();
  EXPECT_TRUE(ring->isVisible());
  EXPECT_EQ(ring->mapToItem(filled, QPointF(0, 0)), QPointF(-4, -4));
  // The ring reaches 4 beyond the button on every side, so the height is 40 + 8 = 48.
  EXPECT_EQ(ring->size(), QSizeF(filled->width() + 8, 48));
  const QImage frame = grab();
  // At 3 above the edge the ring's own colour shows, at 1 above it the window's: a gap separates
  // ring and button.
  EXPECT_LE(channel_distance(pixel(frame, filled, QPointF(filled->width() / 2, -3)), 0xFF9DCFB4), 1);
  EXPECT_LE(channel_distance(pixel(frame, filled, QPointF(filled->width() / 2, -1)), 0xFF141816), 1);
  // Tab moves the focus, and the ring, to the next button.
  QTest::keyClick(&window->window(), Qt::Key_Tab);
  settle();
  EXPECT_FALSE(ring->isVisible());
  // The snippet declares filled_icon right after filled, which makes it the next stop for Tab.
  // Reordering the items there would change this expectation.
  EXPECT_TRUE(find_item(button("filled_icon"), "focus_ring")->isVisible());
}

TEST_F(ButtonsTest, SpaceReturnAndEnterClickOnceAndOtherKeysPassOn) {
  for (const char* name : {"filled", "outlined", "text"}) {
    QQuickItem* b = button(name);
    // Focus is given by call and not by a mouse click, which would add to the count.
    QMetaObject::invokeMethod(b, "take_focus");
    settle();
    QTest::keyClick(&window->window(), Qt::Key_Space);
    QTest::keyClick(&window->window(), Qt::Key_Return);
    QTest::keyClick(&window->window(), Qt::Key_Enter);
    // Shift does not stop Space from clicking. With Space, Return and Enter before it this makes
    // the four clicks expected below; the A key adds none.
    QTest::keyClick(&window->window(), Qt::Key_Space, Qt::ShiftModifier);
    QTest::keyClick(&window->window(), Qt::Key_A);
    // The counter belongs to the root and goes on growing from one button to the next, so each
    // round compares with the value just before its own Escape.
    const int escapes = snippet->property("escapes").toInt();
    QTest::keyClick(&window->window(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(b->property("clicks").toInt(), 4) << name;
    EXPECT_EQ(snippet->property("escapes").toInt(), escapes + 1) << name;
  }
}

TEST_F(ButtonsTest, AssistiveTechnologySeesOneButtonWithItsLabel) {
  struct Case {
    const char* name;
    const char* label;
  };
  // A label wins over the caption: "filled" shows OK but is announced as Confirm. The outlined and
  // text buttons set no label and are announced by their caption.
  const Case cases[] = {{"filled", "Confirm"},        {"outlined", "Back to devices"},     {"text", "Cancel"},
                        {"icon_button", "Remove Pixel"}, {"link", "Open folder Pictures"}, {"expand", "Show paths of Pixel"}};
  for (const Case& c : cases) {
    // Qt owns the interface and keeps it in its cache, so it is not deleted here.
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(button(c.name));
    ASSERT_NE(a11y, nullptr) << c.name;
    EXPECT_EQ(a11y->role(), QAccessible::Button) << c.name;
    EXPECT_EQ(a11y->text(QAccessible::Name), QString::fromLatin1(c.label)) << c.name;
    ASSERT_NE(a11y->actionInterface(), nullptr) << c.name;
    EXPECT_TRUE(a11y->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction())) << c.name;
  }
  QAccessibleInterface* filled = QAccessible::queryAccessibleInterface(button("filled"));
  // Pressing through the accessibility interface has to reach the same onClicked as the mouse.
  // Each test loads its own snippet, so the count starts at 0 and must become 1.
  filled->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(button("filled")->property("clicks").toInt(), 1);
  // The caption is not presented on its own.
  EXPECT_EQ(filled->childCount(), 0);
  // The expand button's expanded flag.
  QAccessibleInterface* expand = QAccessible::queryAccessibleInterface(button("expand"));
  // The expanded property is reported to assistive technology as the checked state; it is set
  // directly here, without a click.
  EXPECT_FALSE(expand->state().checked);
  button("expand")->setProperty("expanded", true);
  settle();
  EXPECT_TRUE(expand->state().checked);
  // Read after settle(), once the chevron has turned half way round to its expanded position.
  EXPECT_EQ(find_item(button("expand"), "chevron")->rotation(), 180);
}

}  // namespace
}  // namespace holvane_ui_test

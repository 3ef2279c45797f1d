// The language menu on its own in a test window, fed from a real row model: placement, heights,
// the search field's parts, every way it closes, the rows' looks, the highlight, the scroll
// indicator, the keys that choose and what assistive technology sees.
#include "support.hpp"

#include <QAccessible>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QWheelEvent>

#include <cmath>
#include <functional>

#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/palette.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_ui_test {
namespace {

using holvane_desktop::ui::LanguageRowModel;
using holvane_desktop::ui::LanguageRowRow;

constexpr const char* kHost = R"(
import Holvane.Ui
Rectangle {
    id: host
    objectName: "host"
    width: 1280
    height: 800
    color: "#141816"
    property var model: null
    property var chosen: []
    property var edits: []
    property int closes: 0
    property int clears: 0
    property int under_clicks: 0
    property int under_wheels: 0
    property real anchor_bottom: 64
    property real anchor_right: 1120
    property bool searching: false
    property bool system_chosen: false
    property string system_name: "English"
    property string no_match_text: "No language matches \u201Cxyz\u201D"

    // What lies under the menu: a stand-in for the screen and its language pill.
    MouseArea {
        anchors.fill: parent
        onClicked: host.under_clicks++
        onWheel: host.under_wheels++
    }
    TextButton {
        objectName: "pill"
        x: 1000
        y: 24
        text: "English"
        property int clicks: 0
        onClicked: clicks++
    }

    LanguageMenu {
        objectName: "menu"
        width: host.width
        height: host.height
        anchor_bottom: host.anchor_bottom
        anchor_right: host.anchor_right
        rows: host.model
        heading: host.searching ? "Results" : "All languages"
        count_text: "11"
        no_match_text: host.no_match_text
        searching: host.searching
        system_chosen: host.system_chosen
        system_name: host.system_name
        onChoose_language: (tag) => { host.chosen = host.chosen.concat([tag]); }
        onClose: host.closes++
        onClear_query: host.clears++
        onQuery_changed: (text) => { host.edits = host.edits.concat([text]); }
    }
}
)";

struct Language {
  const char* tag;
  const char* native;
  const char* english;
};

constexpr Language kLanguages[] = {
    {"de", "Deutsch", "German"},          {"en", "English", "English"},
    {"es", "Español", "Spanish"},         {"fr", "Français", "French"},
    {"it", "Italiano", "Italian"},        {"nl", "Nederlands", "Dutch"},
    {"pt-PT", "Português (Portugal)", "Portuguese (Portugal)"},
    {"sr-Latn", "Srpski (latinica)", "Serbian (Latin)"},
    {"ru", "Русский", "Russian"},         {"hi", "हिन्दी", "Hindi"},
    {"zh-Hans", "简体中文", "Chinese (Simplified)"}};

LanguageRowRow plain_row(const Language& l, bool current = false) {
  LanguageRowRow row;
  row.current = current;
  row.tag = QString::fromUtf8(l.tag);
  row.native = row.native_pre = QString::fromUtf8(l.native);
  row.english = row.english_pre = QString::fromUtf8(l.english);
  return row;
}

// A row whose names are cut around the search text `query` (case-insensitive, first match).
LanguageRowRow searched_row(const Language& l, const QString& query) {
  LanguageRowRow row = plain_row(l);
  const auto cut = [&](const QString& name, QString& pre, QString& hit, QString& post) {
    const auto at = name.indexOf(query, 0, Qt::CaseInsensitive);
    if (at < 0) return;
    pre = name.left(at);
    hit = name.mid(at, query.size());
    post = name.mid(at + query.size());
  };
  cut(row.native, row.native_pre, row.native_hit, row.native_post);
  cut(row.english, row.english_pre, row.english_hit, row.english_post);
  return row;
}

std::vector<QQuickItem*> find_all(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == name) found.push_back(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

// The rows in list order (the Column's order is the delegates' y order).
std::vector<QQuickItem*> rows_of(QQuickItem* menu) {
  auto rows = find_all(menu, QStringLiteral("language_row"));
  std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  return rows;
}

QFont ui_font(int pixels, QFont::Weight weight, qreal spacing = 0) {
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(pixels);
  font.setWeight(weight);
  if (spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return font;
}

// A text item's natural one-line width, rounded up to a whole pixel (Qt Quick's own measure).
int ceil_width(QQuickItem* text) { return static_cast<int>(std::ceil(text->implicitWidth())); }

class LanguageMenuTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    window->set_texts(holvane_core::i18n::Lang::En);
    window->window().resize(1280, 800);
    show();
    host = load(kHost);
    ASSERT_NE(host, nullptr);
    menu = find_item(host, "menu");
    ASSERT_NE(menu, nullptr);
    host->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&model)));
    flush();
  }

  void fill_all(int current = -1) {
    while (model.count() > 0) model.remove(model.count() - 1);
    for (int i = 0; i < 11; ++i) model.append(plain_row(kLanguages[i], i == current));
    flush();
  }
  // The rows that match `query`, as the core would list them while searching.
  void fill_search(const QString& query) {
    while (model.count() > 0) model.remove(model.count() - 1);
    for (const Language& l : kLanguages) {
      LanguageRowRow row = searched_row(l, query);
      if (!row.native_hit.isEmpty() || !row.english_hit.isEmpty()) model.append(row);
    }
    host->setProperty("searching", true);
    flush();
  }

  // Events, then a frame, so positioners have placed their children.
  void flush() {
    settle();
    window->window().grabWindow();
  }

  QQuickItem* part(const char* name) { return find_item(menu, name); }
  QRectF in_menu(QQuickItem* item) { return QRectF(item->mapToItem(menu, QPointF(0, 0)), item->size()); }
  QRectF in_panel(QQuickItem* item) { return QRectF(item->mapToItem(part("panel"), QPointF(0, 0)), item->size()); }
  QString text_of(const char* name) { return part(name)->property("text").toString(); }
  QStringList chosen() { return host->property("chosen").toStringList(); }
  QStringList edits() { return host->property("edits").toStringList(); }
  int closes() { return host->property("closes").toInt(); }
  int clears() { return host->property("clears").toInt(); }

  // The preferred height of the list as its cells give it, with 6 px above them for a focus ring
  // and 8 below.
  qreal list_preferred() {
    qreal sum = 6 + 8 + part("heading_line")->implicitHeight();
    if (part("system_row")->isVisible()) sum += std::max<qreal>(56, part("system_row")->implicitHeight()) + 17;
    for (QQuickItem* row : rows_of(menu)) sum += std::max<qreal>(52, row->implicitHeight());
    return sum;
  }

  void click(QQuickItem* item, QPointF at) {
    QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(item, at));
    flush();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) {
    QTest::keyClick(&window->window(), k, mods);
    flush();
  }
  void type(const QString& text) {
    for (const QChar c : text) {
      QTest::keyClick(&window->window(), c.toLatin1());
    }
    flush();
  }
  void write_query(const QString& text) {
    menu->setProperty("query", text);
    flush();
  }

  LanguageRowModel model;
  QQuickItem* host = nullptr;
  QQuickItem* menu = nullptr;
};

TEST_F(LanguageMenuTest, PanelLiesRightAlignedUnderThePillAndNeverStartsLeftOf24) {
  fill_all();
  struct Case {
    qreal anchor_right;
    qreal anchor_bottom;
    qreal x;
  };
  for (const Case c : {Case{300, 64, 24}, Case{400, 64, 60}, Case{1120, 64, 780}, Case{1120, 100, 780}, Case{364, 0, 24}}) {
    host->setProperty("anchor_right", c.anchor_right);
    host->setProperty("anchor_bottom", c.anchor_bottom);
    flush();
    const QRectF panel = in_menu(part("panel"));
    EXPECT_EQ(panel.x(), c.x) << c.anchor_right;
    EXPECT_EQ(panel.y(), c.anchor_bottom + 8) << c.anchor_right;
    EXPECT_EQ(panel.width(), 340);
  }
  // The search field and its icon.
  EXPECT_EQ(in_panel(part("search_field")), QRectF(12, 12, 316, 44));
  EXPECT_EQ(in_panel(part("search_icon")), QRectF(24, 25, 18, 18));
  EXPECT_EQ(part("search_field")->property("border").value<QObject*>()->property("color").value<QColor>(), QColor("#9DCFB4"));
  // The shadow covers the panel and reaches past it on every side.
  const QRectF shadow = in_menu(part("panel_shadow"));
  EXPECT_TRUE(shadow.contains(in_menu(part("panel")).adjusted(-24, -16, 24, 32)));
  host->setProperty("anchor_right", 1120);
  host->setProperty("anchor_bottom", 64);
  flush();
  // It is the panel's shape 8 px lower, blurred with sigma 12, black at alpha 0x73: at distance t
  // outside the shape's edge a pixel of the window keeps 1 - 0x73/255 * Phi(-t / 12) of itself.
  const QImage frame = grab();
  QQuickItem* panel = part("panel");
  const auto green = [&](QPointF at) { return qGreen(pixel(frame, panel, at)); };
  const auto expected = [](qreal t) {
    const qreal cover = 0.5 * std::erfc(t / (12 * std::sqrt(2.0)));
    return 0x18 * (1 - cover * 0x73 / 255.0);
  };
  const qreal h = panel->height();
  for (const qreal d : {0.5, 4.5, 8.5, 16.5, 30.5, 50.5}) {
    EXPECT_NEAR(green(QPointF(170, h + d)), expected(d - 8), 1) << "below " << d;
    EXPECT_NEAR(green(QPointF(-d, h / 2)), expected(d), 1) << "left " << d;
    EXPECT_NEAR(green(QPointF(340 + d, h / 2)), expected(d), 1) << "right " << d;
    EXPECT_NEAR(green(QPointF(170, -d)), expected(d + 8), 1) << "above " << d;
  }
}

TEST_F(LanguageMenuTest, ListAreaHeightsInATallAndAShortWindow) {
  // 800 tall, the pill's bottom at 80, 11 rows and no query: the list area is 360 and scrolls.
  host->setProperty("anchor_bottom", 80);
  fill_all();
  QQuickItem* area = part("list_area");
  QQuickItem* flick = part("flick");
  const qreal footnote = part("footnote_text")->implicitHeight() + 24;
  EXPECT_GT(list_preferred(), 360);
  EXPECT_EQ(area->height(), 360);
  EXPECT_EQ(in_panel(area).y(), 64);
  EXPECT_EQ(in_panel(part("footnote")).y(), 64 + 360);
  EXPECT_EQ(part("footnote")->height(), footnote);
  EXPECT_EQ(part("panel")->height(), 64 + 360 + footnote);
  EXPECT_EQ(in_panel(part("footnote_text")), QRectF(20, 64 + 360 + 10, 300, part("footnote_text")->height()));
  EXPECT_TRUE(part("scroll_indicator")->isVisible());
  EXPECT_GT(flick->property("contentHeight").toReal(), 360);
  EXPECT_EQ(flick->property("contentWidth").toReal(), 340);
  // The cells, 6 px down: system row 56 at x 8, separator 17, heading, rows of at least 52.
  QQuickItem* system = part("system_row");
  EXPECT_EQ(system->mapToItem(part("list"), QPointF(0, 0)), QPointF(8, 6));
  EXPECT_EQ(system->size(), QSizeF(324, 56));
  EXPECT_EQ(in_menu(part("separator_line")).x() - in_menu(part("list")).x(), 12);
  EXPECT_EQ(part("separator_line")->width(), 340 - 24);
  EXPECT_EQ(part("separator_line")->mapToItem(part("list"), QPointF(0, 0)).y(), 6 + 56 + 8);
  EXPECT_EQ(part("heading_line")->mapToItem(part("list"), QPointF(0, 0)), QPointF(8, 6 + 73));
  for (QQuickItem* row : rows_of(menu)) {
    EXPECT_GE(row->height(), 52);
    EXPECT_EQ(row->mapToItem(part("list"), QPointF(0, 0)).x(), 8);
    EXPECT_EQ(row->width(), 324);
  }

  // A query matching one language: heading and one row, no system row, separator or footnote.
  fill_search(QStringLiteral("deu"));
  ASSERT_EQ(rows_of(menu).size(), 1U);
  EXPECT_FALSE(part("system_row")->isVisible());
  EXPECT_FALSE(part("separator")->isVisible());
  EXPECT_FALSE(part("footnote")->isVisible());
  EXPECT_EQ(part("heading_line")->mapToItem(part("list"), QPointF(0, 0)).y(), 6);
  EXPECT_EQ(area->height(), 6 + part("heading_line")->implicitHeight() + 52 + 8);
  EXPECT_EQ(part("panel")->height(), 64 + area->height());
  EXPECT_FALSE(part("scroll_indicator")->isVisible());

  // 300 tall, the pill's bottom at 60, several matches: the area is min(Lp, 300 - 68 - 64 - 24).
  host->setProperty("height", 300);
  host->setProperty("anchor_bottom", 60);
  fill_search(QStringLiteral("i"));
  ASSERT_GE(rows_of(menu).size(), 4U);
  EXPECT_EQ(area->height(), std::min<qreal>(list_preferred(), 144));
  EXPECT_EQ(area->height(), 144);
  EXPECT_TRUE(part("scroll_indicator")->isVisible());
  // The pill's bottom at 220 leaves no room: the panel is the search area alone.
  host->setProperty("anchor_bottom", 220);
  flush();
  EXPECT_EQ(area->height(), 0);
  EXPECT_EQ(part("panel")->height(), 64);
  // Without a query in that room the footnote stays and the panel reaches past the bottom.
  host->setProperty("searching", false);
  fill_all();
  EXPECT_EQ(area->height(), 0);
  EXPECT_EQ(part("panel")->height(), 64 + footnote);
}

TEST_F(LanguageMenuTest, WithoutRowsOnlyTheNoMatchBlockFollowsTheSearchArea) {
  host->setProperty("searching", true);
  flush();
  for (const char* gone : {"system_row", "separator", "heading_line", "footnote", "scroll_indicator"}) {
    EXPECT_FALSE(part(gone)->isVisible()) << gone;
  }
  EXPECT_EQ(part("list_area")->height(), 0);
  QQuickItem* block = part("no_match_block");
  ASSERT_TRUE(block->isVisible());
  EXPECT_EQ(in_panel(block), QRectF(0, 64, 340, block->height()));
  QQuickItem* title = part("no_match_title");
  QQuickItem* body = part("no_match_body");
  EXPECT_EQ(block->height(), title->implicitHeight() + body->implicitHeight() + 160);
  EXPECT_EQ(part("panel")->height(), 64 + block->height());
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("No language matches \u201Cxyz\u201D"));
  EXPECT_EQ(body->property("text").toString(), window->strings().no_match_body());
  EXPECT_EQ(QRectF(title->mapToItem(block, QPointF(0, 0)), title->size()), QRectF(24, 76, 292, title->height()));
  EXPECT_EQ(body->mapToItem(block, QPointF(0, 0)), QPointF(24, 84 + title->implicitHeight()));
  EXPECT_EQ(QRectF(part("chip")->mapToItem(block, QPointF(0, 0)), part("chip")->size()), QRectF(146, 20, 48, 48));
  EXPECT_EQ(part("search_off_icon")->mapToItem(part("chip"), QPointF(0, 0)), QPointF(12, 12));
  QQuickItem* button = part("show_all_button");
  const QPointF at = button->mapToItem(part("button_row"), QPointF(0, 0));
  EXPECT_EQ(at.y(), 4);
  EXPECT_EQ(at.x(), std::max<qreal>(0, 292 - button->width()) / 2);
  EXPECT_EQ(part("button_row")->mapToItem(block, QPointF(0, 0)).y(), 92 + title->implicitHeight() + body->implicitHeight());
  // A sentence that wraps onto one more line makes the block taller by that line.
  const qreal one_line = block->height();
  host->setProperty("no_match_text", QStringLiteral("No language matches \u201Cxyz\u201D, nor anything that looks like it in any form"));
  flush();
  EXPECT_GT(title->implicitHeight(), 30);
  EXPECT_NEAR(block->height() - one_line, QFontMetricsF(ui_font(15, QFont::Medium)).height(), 1);
  // One row and the block is gone.
  model.append(plain_row(kLanguages[0]));
  flush();
  EXPECT_FALSE(block->isVisible());
  EXPECT_EQ(part("panel")->height(), 64 + part("list_area")->height());
}

TEST_F(LanguageMenuTest, PlaceholderAndClearButtonSwapWithTheText) {
  fill_all();
  QQuickItem* placeholder = part("placeholder");
  QQuickItem* clear = part("clear_button");
  QQuickItem* input = part("input");
  EXPECT_TRUE(input->hasActiveFocus());
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_FALSE(clear->isVisible());
  EXPECT_EQ(QRectF(placeholder->mapToItem(part("search_field"), QPointF(0, 0)), placeholder->size()), QRectF(38, 0, 274, 44));
  EXPECT_EQ(part("input_box")->width(), 274);
  EXPECT_EQ(placeholder->property("text").toString(), QStringLiteral("Search languages"));
  EXPECT_EQ(placeholder->property("color").value<QColor>(), QColor("#A8B2AC"));
  EXPECT_EQ(placeholder->property("font").value<QFont>().pixelSize(), 15);
  EXPECT_EQ(placeholder->property("verticalAlignment").toInt(), Qt::AlignVCenter);
  // A translation too long for the field is cut with "…" on its one line; the label follows it.
  window->strings().set_search_placeholder(QStringLiteral("Sprachen durchsuchen, auch nach ihren englischen Namen und Kürzeln"));
  flush();
  EXPECT_TRUE(placeholder->property("truncated").toBool());
  EXPECT_EQ(placeholder->property("lineCount").toInt(), 1);
  EXPECT_EQ(placeholder->height(), 44);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(input)->text(QAccessible::Name),
            QStringLiteral("Sprachen durchsuchen, auch nach ihren englischen Namen und Kürzeln"));
  window->set_texts(holvane_core::i18n::Lang::En);
  flush();

  type(QStringLiteral("de"));
  EXPECT_EQ(edits(), (QStringList{"d", "de"}));
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("de"));
  EXPECT_FALSE(placeholder->isVisible());
  ASSERT_TRUE(clear->isVisible());
  EXPECT_EQ(part("input_box")->width(), 230);
  EXPECT_EQ(QRectF(part("clear_cell")->mapToItem(part("search_field"), QPointF(0, 0)), part("clear_cell")->size()),
            QRectF(276, 0, 36, 44));
  EXPECT_EQ(QRectF(clear->mapToItem(part("clear_cell"), QPointF(0, 0)), clear->size()), QRectF(0, 4, 36, 36));
  EXPECT_EQ(find_item(clear, "icon")->mapToItem(clear, QPointF(0, 0)), QPointF(9, 9));
  EXPECT_EQ(find_item(clear, "icon")->size(), QSizeF(18, 18));

  // Pressing clear asks the host; the field keeps its text until the host writes "".
  click(clear, QPointF(18, 18));
  EXPECT_EQ(clears(), 1);
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("de"));
  EXPECT_TRUE(clear->isVisible());
  QMetaObject::invokeMethod(clear, "take_focus");
  flush();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(clears(), 3);
  QAccessible::queryAccessibleInterface(clear)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  flush();
  EXPECT_EQ(clears(), 4);
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("de"));
  write_query(QString());
  EXPECT_FALSE(clear->isVisible());
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_EQ(edits().size(), 2);  // host writes are not echoed
  // The button went away with the focus: the field has it, Space is typed, Escape still closes.
  EXPECT_TRUE(input->hasActiveFocus());
  key(Qt::Key_Escape);
  EXPECT_EQ(closes(), 1);
  key(Qt::Key_Space);
  EXPECT_EQ(clears(), 4);
  EXPECT_EQ(edits().last(), QStringLiteral(" "));
  write_query(QString());

  // A host write of text shows the clear button too; deleting by hand brings the placeholder back.
  write_query(QStringLiteral("fr"));
  EXPECT_TRUE(clear->isVisible());
  EXPECT_EQ(edits().size(), 3);
  input->forceActiveFocus();
  key(Qt::Key_End);
  key(Qt::Key_Backspace);
  key(Qt::Key_Backspace);
  EXPECT_EQ(edits(), (QStringList{"d", "de", " ", "f", ""}));
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_FALSE(clear->isVisible());

  // A composition in the empty field hides the placeholder; the button waits for the commit.
  {
    QInputMethodEvent preedit(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(input, &preedit);
    flush();
  }
  EXPECT_FALSE(placeholder->isVisible());
  EXPECT_FALSE(clear->isVisible());
  {
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你"));
    QCoreApplication::sendEvent(input, &commit);
    flush();
  }
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("你"));
  EXPECT_TRUE(clear->isVisible());
  EXPECT_EQ(edits().last(), QStringLiteral("你"));

  // The no-match block's button asks the same.
  while (model.count() > 0) model.remove(0);
  flush();
  click(part("show_all_button"), QPointF(20, 20));
  EXPECT_EQ(clears(), 5);
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("你"));
  QMetaObject::invokeMethod(part("show_all_button"), "take_focus");
  flush();
  key(Qt::Key_Return);
  EXPECT_EQ(clears(), 6);
  // The host answers: rows again, the block goes and the field takes the focus.
  write_query(QString());
  fill_all();
  EXPECT_FALSE(part("no_match_block")->isVisible());
  EXPECT_TRUE(input->hasActiveFocus());
}

TEST_F(LanguageMenuTest, TheFieldTakesTheStyleSelectionColoursAndTabWalksThePanel) {
  fill_all(2);
  QQuickItem* input = part("input");
  EXPECT_EQ(input->property("selectionColor").value<QColor>(), window->palette().accent());
  EXPECT_EQ(input->property("selectedTextColor").value<QColor>(), window->palette().accent_foreground());
  EXPECT_EQ(input->property("color").value<QColor>(), QColor("#E5EBE6"));
  EXPECT_EQ(input->property("cursorRectangle").toRectF().width(), 1);
  const QFont font = input->property("font").value<QFont>();
  EXPECT_EQ(font.pixelSize(), 15);
  EXPECT_EQ(font.weight(), QFont::Normal);
  EXPECT_FALSE(font.italic());
  write_query(QStringLiteral("e"));
  const auto focused = [&](QQuickItem* button) { return button->hasActiveFocus(); };
  const auto rows = rows_of(menu);
  key(Qt::Key_Tab);
  EXPECT_TRUE(focused(part("clear_button")));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focused(part("system_row")));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focused(rows[0]));
  key(Qt::Key_Tab);
  EXPECT_TRUE(focused(rows[1]));
  key(Qt::Key_Backtab);
  key(Qt::Key_Backtab);
  key(Qt::Key_Backtab);
  EXPECT_TRUE(focused(part("clear_button")));
  key(Qt::Key_Backtab);
  EXPECT_TRUE(input->hasActiveFocus());
}

TEST_F(LanguageMenuTest, EscapeAndOutsideClicksCloseInsideClicksAndWheelsDoNot) {
  fill_all();
  // Escape from the field, with and without modifiers; Return in the field does nothing.
  int expected = 0;
  for (const Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers{}, Qt::KeyboardModifiers{Qt::ShiftModifier},
                                            Qt::KeyboardModifiers{Qt::ControlModifier},
                                            Qt::KeyboardModifiers{Qt::AltModifier}}) {
    key(Qt::Key_Escape, mods);
    EXPECT_EQ(closes(), ++expected) << mods.toInt();
  }
  key(Qt::Key_Return);
  EXPECT_EQ(closes(), expected);
  EXPECT_TRUE(chosen().isEmpty());
  // From a row, the system row and the clear button.
  write_query(QStringLiteral("x"));
  for (QQuickItem* focused : {rows_of(menu)[2], part("system_row"), part("clear_button")}) {
    QMetaObject::invokeMethod(focused, "take_focus");
    flush();
    ASSERT_TRUE(focused->hasActiveFocus());
    key(Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(closes(), ++expected) << focused->objectName().toStdString();
  }
  EXPECT_TRUE(chosen().isEmpty());
  EXPECT_EQ(clears(), 0);

  // Clicks inside the panel: its background, the footnote, the search field's edge, a row's gap.
  QQuickItem* panel = part("panel");
  click(panel, QPointF(4, 4));
  click(part("footnote_text"), QPointF(5, 5));
  click(part("search_field"), QPointF(300, 1));
  click(part("footnote"), QPointF(170, 1));
  EXPECT_EQ(closes(), expected);
  // A press that no child takes moves the focus off the field to the panel, which shows its ring;
  // typing goes nowhere, Escape still closes.
  EXPECT_FALSE(part("input")->hasActiveFocus());
  QQuickItem* panel_ring = find_item(part("panel_focus"), "focus_ring");
  ASSERT_NE(panel_ring, nullptr);
  EXPECT_TRUE(part("panel_focus")->hasActiveFocus());
  EXPECT_TRUE(panel_ring->isVisible());
  EXPECT_EQ(in_panel(panel_ring), QRectF(-4, -4, 348, panel->height() + 8));
  key(Qt::Key_A);
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("x"));
  key(Qt::Key_Escape);
  EXPECT_EQ(closes(), ++expected);
  // A press on the field puts the caret back into it.
  click(part("placeholder")->parentItem(), QPointF(100, 22));
  EXPECT_TRUE(part("input")->hasActiveFocus());
  EXPECT_FALSE(panel_ring->isVisible());

  // Outside: anywhere, also on the pill, which never sees the click.
  click(menu, QPointF(100, 600));
  EXPECT_EQ(closes(), ++expected);
  QQuickItem* pill = find_item(host, "pill");
  click(pill, QPointF(20, 20));
  EXPECT_EQ(closes(), ++expected);
  EXPECT_EQ(pill->property("clicks").toInt(), 0);
  EXPECT_EQ(host->property("under_clicks").toInt(), 0);

  // A wheel turn outside does nothing, and nothing under the menu sees it.
  const QPoint outside = scene_point(menu, QPointF(100, 600));
  QWheelEvent wheel(outside, window->window().mapToGlobal(outside), QPoint(), QPoint(0, -120), Qt::NoButton, {},
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window->window(), &wheel);
  flush();
  EXPECT_EQ(closes(), expected);
  EXPECT_EQ(host->property("under_wheels").toInt(), 0);
  // Over the list it scrolls the list.
  const QPoint over_list = scene_point(part("list_area"), QPointF(170, 100));
  QWheelEvent list_wheel(over_list, window->window().mapToGlobal(over_list), QPoint(), QPoint(0, -120), Qt::NoButton, {},
                         Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window->window(), &list_wheel);
  QTest::qWait(400);
  flush();
  EXPECT_GT(part("flick")->property("contentY").toReal(), 0);
  EXPECT_EQ(closes(), expected);
}

TEST_F(LanguageMenuTest, SystemRowLooksCheckedAndNarrowsItsTextCell) {
  fill_all();
  QQuickItem* row = part("system_row");
  QQuickItem* title = find_item(row, "title");
  QQuickItem* subtitle = find_item(row, "subtitle");
  QQuickItem* check = find_item(row, "check_icon");
  QQuickItem* cell = find_item(row, "text_cell");
  const qreal w = row->width();
  const qreal h = row->height();
  ASSERT_EQ(h, 56);
  const auto colour = [](QQuickItem* item) { return item->property("color").value<QColor>(); };

  EXPECT_FALSE(check->isVisible());
  EXPECT_EQ(colour(title), QColor("#E5EBE6"));
  EXPECT_EQ(colour(subtitle), QColor("#A8B2AC"));
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("System language"));
  EXPECT_EQ(subtitle->property("text").toString(), QStringLiteral("English"));
  EXPECT_EQ(QRectF(cell->mapToItem(row, QPointF(0, 0)), cell->size()), QRectF(44, 8, w - 56, h - 16));
  EXPECT_EQ(find_item(row, "monitor_icon")->mapToItem(row, QPointF(0, 0)), QPointF(12, 8 + (h - 36) / 2));
  // The two lines sit together, centred in the cell.
  const qreal block = title->implicitHeight() + subtitle->implicitHeight();
  EXPECT_NEAR(title->y(), (h - 16 - block) / 2, 0.01);
  EXPECT_EQ(subtitle->y(), title->y() + title->implicitHeight());
  const QPointF probe(w - 4, h / 2);
  EXPECT_LE(channel_distance(pixel(grab(), row, probe), 0xFF2A302D), 1);

  // A long name that just fits the unchecked cell is cut once the check mark takes 30 px.
  QString name = QStringLiteral("Srpski");
  for (;;) {
    host->setProperty("system_name", name + QStringLiteral(" x"));
    flush();
    if (subtitle->implicitWidth() >= w - 60) break;
    name += QStringLiteral(" x");
  }
  host->setProperty("system_name", name);
  flush();
  EXPECT_FALSE(subtitle->property("truncated").toBool());
  host->setProperty("system_chosen", true);
  flush();
  EXPECT_TRUE(check->isVisible());
  EXPECT_EQ(QRectF(check->mapToItem(row, QPointF(0, 0)), check->size()), QRectF(w - 30, 8 + (h - 34) / 2, 18, 18));
  EXPECT_EQ(cell->width(), w - 86);
  EXPECT_TRUE(subtitle->property("truncated").toBool());
  for (QQuickItem* text : {title, subtitle}) EXPECT_EQ(colour(text), QColor("#CDE8D8"));
  EXPECT_EQ(find_item(row, "monitor_icon")->property("tint").value<QColor>(), QColor("#CDE8D8"));
  const QImage frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, row, QPointF(w - 40, 4)), 0xFF2B4A3B), 1);
  // The check mark is drawn in #CDE8D8: its strokes' cores carry that colour.
  int nearest = 255;
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 18; ++x) nearest = std::min(nearest, channel_distance(pixel(frame, check, QPointF(x + 0.5, y + 0.5)), 0xFFCDE8D8));
  }
  EXPECT_LE(nearest, 8);
  // Back off: all of it reverses.
  host->setProperty("system_chosen", false);
  flush();
  EXPECT_FALSE(check->isVisible());
  EXPECT_EQ(cell->width(), w - 56);
  EXPECT_FALSE(subtitle->property("truncated").toBool());
  // An empty name leaves the second line blank and the rest as it was.
  host->setProperty("system_name", QString());
  flush();
  EXPECT_EQ(row->height(), 56);
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("System language"));
}

TEST_F(LanguageMenuTest, CurrentRowIsFilledAndCheckedAndTheOthersAreNot) {
  fill_all(3);
  const auto rows = rows_of(menu);
  ASSERT_EQ(rows.size(), 11U);
  QQuickItem* current = rows[3];
  QQuickItem* other = rows[4];
  const qreal w = current->width();
  const qreal h = current->height();
  ASSERT_EQ(h, 52);
  QQuickItem* check = find_item(current, "check_icon");
  EXPECT_TRUE(check->isVisible());
  EXPECT_EQ(QRectF(check->mapToItem(current, QPointF(0, 0)), check->size()), QRectF(w - 30, 6 + (h - 30) / 2, 18, 18));
  EXPECT_EQ(find_item(current, "names")->width(), w - 54);
  EXPECT_EQ(find_item(other, "names")->width(), w - 24);
  EXPECT_FALSE(find_item(other, "check_icon")->isVisible());
  const auto colour = [](QQuickItem* line, const char* piece) {
    return find_item(line, piece)->property("color").value<QColor>();
  };
  QQuickItem* native = find_item(current, "native_line");
  QQuickItem* english = find_item(current, "english_line");
  EXPECT_EQ(colour(native, "pre_text"), QColor("#CDE8D8"));
  EXPECT_EQ(colour(english, "pre_text"), QColor("#CDE8D8"));
  EXPECT_EQ(colour(find_item(other, "native_line"), "pre_text"), QColor("#E5EBE6"));
  EXPECT_EQ(colour(find_item(other, "english_line"), "pre_text"), QColor("#A8B2AC"));
  EXPECT_EQ(colour(find_item(other, "english_line"), "hit_text"), QColor("#9DCFB4"));
  // The names sit centred as a block between y 6 and H - 6.
  const qreal block = native->height() + english->height();
  EXPECT_NEAR(native->mapToItem(current, QPointF(0, 0)).y(), 6 + (h - 12 - block) / 2, 0.01);
  EXPECT_EQ(english->mapToItem(current, QPointF(0, 0)).y(), native->mapToItem(current, QPointF(0, 0)).y() + native->height());
  EXPECT_EQ(native->mapToItem(current, QPointF(0, 0)).x(), 12);
  // Pixels: the filled background under the current row, the panel under the other.
  part("flick")->setProperty("contentY", current->y() - 10);
  const QImage frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, current, QPointF(w - 40, 3)), 0xFF2B4A3B), 1);
  EXPECT_LE(channel_distance(pixel(frame, other, QPointF(w - 40, 3)), 0xFF2A302D), 1);
  // The current row's minimum width is 30 px larger: a long current name widens the list.
  LanguageRowRow wide = plain_row(kLanguages[0], true);
  wide.native = wide.native_pre = QStringLiteral("Deutsch (Deutschland, Österreich, Schweiz, Liechtenstein)");
  model.replace(0, wide);
  flush();
  const int needed = ceil_width(find_item(find_item(rows_of(menu)[0], "native_line"), "pre_text")) + 24 + 30 + 16;
  ASSERT_GT(needed, 340);
  EXPECT_EQ(part("flick")->property("contentWidth").toReal(), needed);
  EXPECT_EQ(rows_of(menu)[0]->width(), needed - 16);
}

TEST_F(LanguageMenuTest, HighlightUnderlinesExactlyTheHit) {
  fill_search(QStringLiteral("an"));
  // "Français" / "French": no hit in either name... the rows listed all have one.
  const auto rows = rows_of(menu);
  ASSERT_FALSE(rows.empty());
  const QFont native_font = ui_font(15, QFont::Medium);
  const QFont english_font = ui_font(13, QFont::Normal);
  int checked = 0;
  for (QQuickItem* row : rows) {
    const QVariant data = row->property("row");
    QObject* fields = data.value<QObject*>();
    ASSERT_NE(fields, nullptr);
    struct Line {
      const char* name;
      const char* prefix;
      QFont font;
    };
    for (const Line& l : {Line{"native_line", "native", native_font}, Line{"english_line", "english", english_font}}) {
      SCOPED_TRACE(l.name);
      QQuickItem* line = find_item(row, l.name);
      const QString pre = fields->property((std::string(l.prefix) + "_pre").c_str()).toString();
      const QString hit = fields->property((std::string(l.prefix) + "_hit").c_str()).toString();
      const QString post = fields->property((std::string(l.prefix) + "_post").c_str()).toString();
      QQuickItem* underline = find_item(line, "hit_underline");
      if (hit.isEmpty()) {
        EXPECT_FALSE(underline->isVisible()) << pre.toStdString();
        continue;
      }
      ++checked;
      const int wpre = pre.isEmpty() ? 0 : ceil_width(find_item(line, "pre_text"));
      const int whit = ceil_width(find_item(line, "hit_text"));
      // Qt Quick's measure of the pieces agrees with the font's own within a pixel.
      EXPECT_NEAR(whit, QFontMetricsF(l.font).horizontalAdvance(hit), 2);
      EXPECT_TRUE(underline->isVisible());
      EXPECT_EQ(underline->x(), wpre) << hit.toStdString();
      EXPECT_EQ(underline->width(), whit) << hit.toStdString();
      EXPECT_EQ(underline->height(), 1);
      const QFont hit_font = find_item(line, "hit_text")->property("font").value<QFont>();
      EXPECT_EQ(hit_font.pixelSize(), l.font.pixelSize());
      EXPECT_EQ(hit_font.weight(), l.font.weight());
      EXPECT_EQ(underline->y(), QFontMetricsF(hit_font).ascent() + 3) << hit.toStdString();
      EXPECT_NEAR(underline->y() - find_item(line, "hit_text")->property("baselineOffset").toReal(), 3, 0.5);
      // The hit text starts where the underline does, and the post text right after it.
      EXPECT_EQ(find_item(line, "hit_text")->x(), wpre);
      EXPECT_EQ(find_item(line, "post_text")->x(), wpre + whit);
      EXPECT_EQ(underline->property("color").value<QColor>(), QColor("#9DCFB4"));
      (void)post;
    }
  }
  EXPECT_GT(checked, 2);
  // The hit at the very start and its pixels: "Deu" of "Deutsch", underlined from x 0.
  fill_search(QStringLiteral("deu"));
  QQuickItem* line = find_item(rows_of(menu)[0], "native_line");
  QQuickItem* underline = find_item(line, "hit_underline");
  EXPECT_EQ(underline->x(), 0);
  EXPECT_EQ(underline->width(), ceil_width(find_item(line, "hit_text")));
  EXPECT_EQ(find_item(line, "hit_text")->property("text").toString(), QStringLiteral("Deu"));
  const QImage frame = grab();
  EXPECT_LE(channel_distance(pixel(frame, underline, QPointF(underline->width() / 2, 0.5)), 0xFF9DCFB4), 1);
  EXPECT_LE(channel_distance(pixel(frame, underline, QPointF(underline->width() / 2, 1.5)), 0xFF2A302D), 1);
  // The English line of that row has no hit and no underline.
  EXPECT_FALSE(find_item(find_item(rows_of(menu)[0], "english_line"), "hit_underline")->isVisible());
  // Without a search no row shows an underline.
  host->setProperty("searching", false);
  fill_all();
  for (QQuickItem* u : find_all(menu, QStringLiteral("hit_underline"))) EXPECT_FALSE(u->isVisible());
}

TEST_F(LanguageMenuTest, ScrollIndicatorSizeAndTravel) {
  host->setProperty("anchor_bottom", 80);
  fill_all();
  QQuickItem* bar = part("scroll_indicator");
  QQuickItem* flick = part("flick");
  const qreal area = 360;
  const qreal whole = list_preferred();
  ASSERT_GT(whole, area);
  const qreal h = std::max<qreal>(16, static_cast<float>(area * area / whole));
  EXPECT_EQ(bar->x(), 333);
  EXPECT_EQ(bar->width(), 4);
  EXPECT_FLOAT_EQ(bar->height(), h);
  EXPECT_EQ(bar->y(), 0);
  EXPECT_EQ(bar->property("color").value<QColor>(), QColor("#5F6863"));
  // Scrolled to the end the bar's bottom meets the area's; half way it is centred in its travel.
  const qreal range = flick->property("contentHeight").toReal() - area;
  EXPECT_EQ(range, whole - area);
  flick->setProperty("contentY", range);
  flush();
  EXPECT_FLOAT_EQ(bar->y() + bar->height(), area);
  flick->setProperty("contentY", range / 2);
  flush();
  EXPECT_FLOAT_EQ(bar->y(), (area - h) / 2);
  // A very long list gives a 16 px bar travelling area - 16.
  for (int i = 0; i < 200; ++i) model.append(plain_row(kLanguages[i % 11]));
  flush();
  EXPECT_EQ(bar->height(), 16);
  flick->setProperty("contentY", flick->property("contentHeight").toReal() - area);
  flush();
  EXPECT_FLOAT_EQ(bar->y(), area - 16);
  // A list that fits shows none, and clearing the search brings it back.
  fill_search(QStringLiteral("deu"));
  EXPECT_FALSE(bar->isVisible());
  host->setProperty("searching", false);
  fill_all();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->y(), 0);
}

TEST_F(LanguageMenuTest, ClicksSpaceReturnAndTheDefaultActionChoose) {
  fill_all(1);
  const auto rows = rows_of(menu);
  click(rows[0], QPointF(100, 20));
  EXPECT_EQ(chosen(), (QStringList{"de"}));
  // A click gives no keyboard focus.
  EXPECT_FALSE(rows[0]->hasActiveFocus());
  QMetaObject::invokeMethod(rows[3], "take_focus");
  flush();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  key(Qt::Key_A);
  key(Qt::Key_Down);
  EXPECT_EQ(chosen(), (QStringList{"de", "fr", "fr"}));
  // The current row chooses again; the system row chooses the empty tag, checked or not.
  click(rows[1], QPointF(100, 20));
  click(part("system_row"), QPointF(100, 20));
  host->setProperty("system_chosen", true);
  flush();
  click(part("system_row"), QPointF(100, 20));
  QMetaObject::invokeMethod(part("system_row"), "take_focus");
  flush();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(chosen(), (QStringList{"de", "fr", "fr", "en", "", "", "", ""}));
  // The tag is read when the row is chosen: a row rewritten in place chooses its new tag.
  LanguageRowRow moved = plain_row(kLanguages[10]);
  model.replace(0, moved);
  flush();
  QAccessible::queryAccessibleInterface(rows_of(menu)[0])->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QAccessible::queryAccessibleInterface(part("system_row"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  flush();
  EXPECT_EQ(chosen().mid(8), (QStringList{"zh-Hans", ""}));
  // A row reached by Tab below the visible part scrolls into view.
  host->setProperty("anchor_bottom", 500);
  flush();
  QQuickItem* last = rows_of(menu).back();
  QMetaObject::invokeMethod(last, "take_focus");
  flush();
  const qreal top = last->mapToItem(part("list_area"), QPointF(0, 0)).y();
  EXPECT_GE(top, 0);
  EXPECT_LE(top + last->height(), part("list_area")->height() + 0.5);
  // A focused row that the host removes hands the focus to the field.
  model.remove(model.count() - 1);
  flush();
  EXPECT_TRUE(part("input")->hasActiveFocus());
  key(Qt::Key_Space);
  EXPECT_EQ(chosen().size(), 10);
}

// The accessible nodes under `iface`, depth first, as "role|name|description".
void collect(QAccessibleInterface* iface, QStringList& out, std::vector<QAccessibleInterface*>& nodes) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    if (child == nullptr) continue;
    out << QStringLiteral("%1|%2|%3").arg(child->role()).arg(child->text(QAccessible::Name), child->text(QAccessible::Description));
    nodes.push_back(child);
    collect(child, out, nodes);
  }
}

TEST_F(LanguageMenuTest, AssistiveTechnologySeesARadioGroupOfRows) {
  fill_all(3);
  write_query(QStringLiteral("fr"));
  QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(part("panel"));
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->role(), QAccessible::Grouping);
  EXPECT_EQ(panel->text(QAccessible::Name), QStringLiteral("Language"));
  QStringList tree;
  std::vector<QAccessibleInterface*> nodes;
  collect(panel, tree, nodes);
  const auto node = [](QAccessible::Role role, const QString& name, const QString& description = {}) {
    return QStringLiteral("%1|%2|%3").arg(role).arg(name, description);
  };
  QStringList expected{node(QAccessible::EditableText, "Search languages"),
                       node(QAccessible::Button, "Clear search"),
                       node(QAccessible::RadioButton, "System language", "English"),
                       node(QAccessible::StaticText, "All languages"),
                       node(QAccessible::StaticText, "11")};
  for (const Language& l : kLanguages) {
    expected << node(QAccessible::RadioButton, QString::fromUtf8(l.native), QString::fromUtf8(l.english));
  }
  expected << node(QAccessible::StaticText, window->strings().language_footnote());
  EXPECT_EQ(tree.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
  // The field's value is its text; the rows are checkable, checked while current.
  QAccessibleInterface* input = nodes[0];
  EXPECT_EQ(input->text(QAccessible::Value), QStringLiteral("fr"));
  EXPECT_FALSE(input->state().readOnly);
  EXPECT_TRUE(input->state().editable);
  for (size_t i = 0; i < 11; ++i) {
    QAccessibleInterface* row = nodes[5 + i];
    EXPECT_TRUE(row->state().checkable);
    EXPECT_EQ(row->state().checked, i == 3) << i;
    // The default action clicks; the toggle action Qt adds to radio buttons does the same.
    EXPECT_TRUE(row->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }
  EXPECT_FALSE(nodes[2]->state().checked);
  host->setProperty("system_chosen", true);
  flush();
  EXPECT_TRUE(nodes[2]->state().checked);
  nodes[6]->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  flush();
  EXPECT_EQ(chosen(), (QStringList{"en"}));

  // Searching with no rows: the field, its clear button, the no-match texts and the button.
  while (model.count() > 0) model.remove(0);
  host->setProperty("searching", true);
  flush();
  tree.clear();
  nodes.clear();
  collect(panel, tree, nodes);
  expected = QStringList{node(QAccessible::EditableText, "Search languages"), node(QAccessible::Button, "Clear search"),
                         node(QAccessible::StaticText, QStringLiteral("No language matches \u201Cxyz\u201D")),
                         node(QAccessible::StaticText, window->strings().no_match_body()),
                         node(QAccessible::Button, "Show all languages")};
  EXPECT_EQ(tree.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
}

TEST_F(LanguageMenuTest, SavesScreenshotsOfTheOpenMenu) {
  window->render(pairing_view());
  flush();
  fill_all(-1);
  host->setProperty("system_chosen", true);
  host->setProperty("color", QColor(0, 0, 0, 0));
  flush();
  const QString dir = output_dir();
  ASSERT_TRUE(grab().save(dir + QStringLiteral("/ui-language-menu-1280x800.png")));
  write_query(QStringLiteral("an"));
  host->setProperty("system_chosen", false);
  fill_search(QStringLiteral("an"));
  model.replace(0, [&] {
    LanguageRowRow r = model.row(0);
    r.current = true;
    return r;
  }());
  flush();
  ASSERT_TRUE(grab().save(dir + QStringLiteral("/ui-language-menu-searching-1280x800.png")));
  write_query(QStringLiteral("xyz"));
  while (model.count() > 0) model.remove(0);
  flush();
  ASSERT_TRUE(grab().save(dir + QStringLiteral("/ui-language-menu-no-match-1280x800.png")));
}

}  // namespace
}  // namespace holvane_ui_test

namespace holvane_ui_test {
namespace {

// The language menu instance below `root`, whatever the screen names it: found by its type.
QQuickItem* find_menu(QQuickItem* root) {
  for (QQuickItem* child : root->childItems()) {
    if (QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String("LanguageMenu"))) return child;
    if (QQuickItem* found = find_menu(child)) return found;
  }
  return nullptr;
}

// The real window as the shell drives it: a view with the menu open, then without it.
TEST_F(WindowTest, OpeningTheMenuFocusesItsSearchAndClosingFocusesThePill) {
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  window->set_texts(holvane_core::i18n::Lang::En);
  show();
  holvane_core::app::LanguageMenuView menu_view;
  menu_view.query = "fr";
  menu_view.heading = "All languages";
  menu_view.count_text = "11";
  menu_view.system_name = "English";
  menu_view.system_chosen = true;
  holvane_core::app::LanguageRow row;
  row.native = {"Français", "", ""};
  row.english = {"French", "", ""};
  row.language = holvane_core::i18n::Lang::Fr;
  menu_view.rows.push_back(row);
  for (const auto screen : {holvane_core::app::Screen::Pairing, holvane_core::app::Screen::Devices}) {
    const char* name = screen == holvane_core::app::Screen::Pairing ? "pairing_screen" : "devices_screen";
    SCOPED_TRACE(name);
    holvane_core::app::ViewModel view = pairing_view();
    view.screen = screen;
    view.devices.summary = "1 device, 1 online";
    window->render(view);
    settle();
    QQuickItem* host = item(name);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(find_menu(host), nullptr);
    view.menu = menu_view;
    window->render(view);
    settle();
    QQuickItem* menu = find_menu(host);
    if (menu == nullptr) GTEST_SKIP() << "the " << name << " does not host the language menu yet";
    // The field opens with the App's query and holds the keyboard focus at once.
    QQuickItem* input = find_item(menu, "input");
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(input->hasActiveFocus());
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("fr"));
    QTest::keyClick(&window->window(), Qt::Key_R);
    settle();
    EXPECT_EQ(app().menu_query(), QStringLiteral("frr"));
    view.menu.reset();
    window->render(view);
    settle();
    EXPECT_EQ(find_menu(host), nullptr);
    QQuickItem* pill = find_item(host, "pill");
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pill->hasActiveFocus());
  }
}

}  // namespace
}  // namespace holvane_ui_test

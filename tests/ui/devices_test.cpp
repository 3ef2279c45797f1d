// The devices screen: header and column geometry, the sections on demand and their order, the
// banners, the device list and the empty state, and the overlays.
#include "devices_view.hpp"

#include <QAccessible>
#include <QPointer>
#include <QSignalSpy>
#include <QStringListModel>

#include <algorithm>
#include <cmath>

#include "core/i18n/lang.hpp"
#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_ui_test {
namespace {

// Every item named `name` below `root`, depth first, in tree order.
void find_all(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& found) {
  // A match is added before its own descendants are searched, and the search goes on below it, so
  // nested matches are found too. The root itself is not tested.
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) found.push_back(child);
    find_all(child, name, found);
  }
}
// A null root gives an empty list, so callers can pass screen() without checking that the screen
// exists.
std::vector<QQuickItem*> all(QQuickItem* root, const char* name) {
  std::vector<QQuickItem*> found;
  if (root != nullptr) find_all(root, QString::fromLatin1(name), found);
  return found;
}

// Cards in the order of their place on the screen.
std::vector<QQuickItem*> by_y(std::vector<QQuickItem*> items) {
  // Scene positions make items with different parents comparable. Items at the same height may
  // come out in either order, since this sort is not stable.
  std::ranges::sort(items, [](QQuickItem* a, QQuickItem* b) { return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y(); });
  return items;
}

// The place comes from the scene but the size from the item, so right() and bottom() hold while no
// ancestor scales or rotates it.
QRectF scene_rect(const QQuickItem* item) { return QRectF(item->mapToScene({0, 0}), item->size()); }

// SetUp() fixes the language but does not show the window, which lets a test resize it first.
// Tests change the screen through render() with a whole view model and then look items up from
// screen().
class DevicesTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    window->set_texts(i18n::Lang::En);
  }

  void render(const holvane_core::app::ViewModel& view) {
    window->render(view);
    settle();
    // Removed delegates go on deferred deletion; run it so lookups see the screen as drawn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deleting the old delegates can queue further work, so the events are settled once more
    // before the frame is drawn and the layouts are read.
    settle();
    grab();
  }

  // Looked up anew at each use and null while the devices screen is not shown, so no stale pointer
  // is kept between renders.
  QQuickItem* screen() { return item("devices_screen"); }
  // The cards come in tree order. A test that needs them in the order of the rows passes them
  // through by_y().
  std::vector<QQuickItem*> cards() { return all(screen(), "device_card"); }
};

TEST_F(DevicesTest, RenderingFewerDevicesLeavesOneCardPerRow) {
  show();
  // The counts shrink, grow and pass through zero, so rows are removed, added and built again from
  // nothing. Going from 8 to 1 must drop seven cards, and a delegate left behind would show up in
  // the count.
  for (const int count : {1, 3, 8, 1, 3, 0, 2}) {
    render(devices_view(i18n::Lang::En, count, false));
    const auto shown = by_y(cards());
    // The message prints the model's own row count, which tells a wrong model from a view that did
    // not follow it.
    ASSERT_EQ(shown.size(), static_cast<size_t>(count)) << count << " rows " << window->devices().count();
    for (int i = 0; i < count; ++i) EXPECT_EQ(shown[i]->property("device_id").toString().toStdString(), device_id(i));
  }
  window->set_texts(i18n::Lang::De);
  render(devices_view(i18n::Lang::De, 1, false));
  EXPECT_EQ(cards().size(), 1U);
}

TEST_F(DevicesTest, HeaderAndColumnFollowTheWindowWidth) {
  show();
  render(devices_view(i18n::Lang::En, 1, false));
  struct Case {
    int width;
    double row_width, x;
  };
  // The row is at most 840 px wide and keeps at least 24 px on both sides. At 900 it is 840 with
  // (900 - 840) / 2 = 30 left over, at 720 it is 720 - 48 = 672, and at 1280 it starts at (1280 -
  // 840) / 2 = 220.
  for (const Case c : {Case{900, 840, 30}, Case{720, 672, 24}, Case{1280, 840, 220}}) {
    window->window().resize(c.width, 800);
    settle();
    const QRectF row = scene_rect(find_item(screen(), "header_row"));
    const QRectF column = scene_rect(find_item(screen(), "content_column"));
    EXPECT_EQ(row, QRectF(c.x, 24, c.row_width, 48)) << c.width;
    EXPECT_EQ(column.x(), c.x) << c.width;
    EXPECT_EQ(column.width(), c.row_width) << c.width;
    // The scroll area takes the whole window width, not just the column, and starts at 24 + 48 +
    // 24 = 96, below the header row and its margins.
    EXPECT_EQ(scene_rect(find_item(screen(), "scroll_area")), QRectF(0, 96, c.width, 800 - 96)) << c.width;
    // The chip is centred in the 48 px row; the controls end the row.
    EXPECT_EQ(scene_rect(find_item(screen(), "network_chip")).y(), 32) << c.width;
    const QRectF controls = scene_rect(find_item(screen(), "controls"));
    EXPECT_EQ(controls.right(), row.right()) << c.width;
    EXPECT_EQ(controls.height(), 48);
    const QRectF summary = scene_rect(find_item(screen(), "devices_summary"));
    EXPECT_EQ(summary.right(), controls.x() - 12) << c.width;
    EXPECT_EQ(summary.height(), 48);
    EXPECT_EQ(scene_rect(find_item(screen(), "brand")).x(), c.x);
    const QRectF add = scene_rect(find_item(screen(), "add_button"));
    EXPECT_EQ(add.width(), c.row_width);
    EXPECT_EQ(add.height(), 64);
  }
}

// The header row gives and takes width at the chip alone: wider than its cells want, the chip
// keeps its own width; narrower, it shrinks, down to nothing. The brand, the summary and the
// controls keep theirs, 12 px apart, the controls ending the row.
TEST_F(DevicesTest, HeaderRowResizesOnlyTheChipAndNeverWidensIt) {
  // The screen alone, so that it can be narrower than the window allows.
  show();
  QQuickItem* s = load(R"(import Holvane.Ui
DevicesScreen {
    width: 1280; height: 600
    network_name: "Home"; network_summary: "Wi-Fi network: Home"
    language_name: "English"; language_label: "Language: English"
})");
  ASSERT_NE(s, nullptr);
  // The summary is taken from the view model's text, so its width here is the one the real screen
  // has to fit.
  s->setProperty("devices_summary", QString::fromStdString(devices_view(i18n::Lang::En, 1, false).devices.summary));
  grab();
  QQuickItem* chip = find_item(s, "network_chip");
  QQuickItem* summary = find_item(s, "devices_summary");
  ASSERT_TRUE(chip && summary);
  for (const int width : {1280, 480, 440, 400}) {
    s->setWidth(width);
    grab();  // the row lays itself out before the frame is drawn
    const QRectF row = scene_rect(find_item(s, "header_row"));
    const QRectF brand = scene_rect(find_item(s, "brand"));
    const QRectF controls = scene_rect(find_item(s, "controls"));
    // The cells are given whole pixels, so the text's implicit width is rounded up before it is
    // compared or subtracted.
    const double summary_width = std::ceil(summary->implicitWidth());
    EXPECT_EQ(brand.width(), std::ceil(find_item(s, "brand")->implicitWidth())) << width;
    EXPECT_EQ(controls.width(), find_item(s, "controls")->implicitWidth()) << width;
    EXPECT_EQ(controls.right(), row.right()) << width;
    EXPECT_EQ(scene_rect(summary).right(), controls.x() - 12) << width;
    // What the three fixed cells and four gaps of 12 px leave over goes to the chip. The clamp
    // below covers both ends: a rest of -20 gives a chip of 0, and a rest larger than the chip's
    // implicit width gives just that width.
    const double rest = row.width() - brand.width() - summary_width - controls.width() - 4 * 12;
    EXPECT_EQ(scene_rect(chip).x(), brand.right() + 12) << width;
    EXPECT_EQ(chip->width(), std::clamp(rest, 0.0, chip->implicitWidth())) << width;
    // At 1280 the chip has its full width and at the three smaller widths it must have shrunk, so
    // the loop is sure to reach both cases.
    EXPECT_EQ(chip->width() < chip->implicitWidth(), width < 1280) << width;
  }
  // The loop ended at 400, where nothing is left for the chip; the other cells still held their
  // widths there.
  EXPECT_EQ(chip->width(), 0);
}

// With every banner and the paths open, in every language, the column keeps the header row's
// width and place and every banner lies inside the window, 24 px from its edges.
TEST_F(DevicesTest, BannersKeepTheColumnUnderTheHeaderInEveryLanguage) {
  // Text widths and line breaks depend on the font, so the bundled ones are installed before the
  // window is shown and the translations are measured.
  holvane_desktop::adapters::fonts::install_bundled_fonts();
  show();
  struct Case {
    QSize size;
    double width, x;
  };
  for (const i18n::Lang lang : i18n::kAllLangs) {
    window->set_texts(lang);
    render(devices_view(lang, 3, true));
    for (const Case c : {Case{{1280, 800}, 840, 220}, Case{{720, 480}, 672, 24}}) {
      window->window().resize(c.size);
      grab();
      // One loop body serves all languages and both sizes, so the failure message has to say which
      // of them it was.
      const std::string where = std::string(i18n::tag(lang)) + " at " + std::to_string(c.size.width());
      EXPECT_EQ(scene_rect(find_item(screen(), "header_row")).x(), c.x) << where;
      EXPECT_EQ(scene_rect(find_item(screen(), "header_row")).width(), c.width) << where;
      EXPECT_EQ(scene_rect(find_item(screen(), "content_column")).x(), c.x) << where;
      EXPECT_EQ(scene_rect(find_item(screen(), "content_column")).width(), c.width) << where;
      // The two paths banners are collected first and the two single banners added to them, so
      // that all four go through the same checks.
      std::vector<QQuickItem*> banners = all(screen(), "paths_banner");
      ASSERT_EQ(banners.size(), 2U) << where;
      banners.push_back(find_item(screen(), "disk_banner"));
      banners.push_back(find_item(screen(), "archive_banner"));
      for (QQuickItem* banner : banners) {
        // find_item gives null for a banner that is not there, and the lines below would
        // dereference it.
        ASSERT_NE(banner, nullptr) << where;
        EXPECT_EQ(scene_rect(banner).x(), c.x) << where << " " << banner->objectName().toStdString();
        // The right edge is 220 + 840 = 1060 in the wide window and 24 + 672 = 696 in the narrow
        // one. A translation too long to wrap would push it further out.
        EXPECT_EQ(scene_rect(banner).right(), c.x + c.width) << where << " " << banner->objectName().toStdString();
      }
    }
  }
}

TEST_F(DevicesTest, SectionsStackInOrderWithGapsOf24) {
  window->window().resize(1280, 3000);
  show();
  for (const bool alerts : {true, false}) {
    for (const int count : {0, 2}) {
      render(devices_view(i18n::Lang::En, count, alerts));
      std::vector<QQuickItem*> order;
      if (alerts) {
        order.push_back(find_item(screen(), "disk_banner"));
        order.push_back(find_item(screen(), "archive_banner"));
        // The two paths banners share one name, so they are put in order of their place before
        // they join the expected sequence.
        for (QQuickItem* banner : by_y(all(screen(), "paths_banner"))) order.push_back(banner);
        ASSERT_EQ(order.size(), 4U);
      } else {
        // Without alerts the banners must not exist at all. A hidden one could still take up a gap
        // in the column.
        EXPECT_EQ(find_item(screen(), "disk_banner"), nullptr);
        EXPECT_EQ(find_item(screen(), "archive_banner"), nullptr);
        EXPECT_TRUE(all(screen(), "paths_banner").empty());
      }
      order.push_back(find_item(screen(), "heading_block"));
      order.push_back(find_item(screen(), count > 0 ? "device_list" : "empty_state"));
      // The list and the empty state exclude each other, so exactly one of them stands between the
      // heading and the add button.
      EXPECT_EQ(find_item(screen(), count > 0 ? "empty_state" : "device_list"), nullptr);
      order.push_back(find_item(screen(), "add_button"));
      // The lookups above may have stored null, so this has to come before the first scene_rect().
      for (QQuickItem* part : order) ASSERT_NE(part, nullptr);
      // Whichever part comes first, a banner or the heading, starts at the top of the scroll area
      // at 96, so absent banners leave no space behind.
      EXPECT_EQ(scene_rect(order[0]).y(), 96);
      for (size_t i = 1; i < order.size(); ++i) {
        // Each part is measured against the one before it, so the check does not depend on text
        // heights: if a banner ends at 250, the next part must start at 274.
        EXPECT_EQ(scene_rect(order[i]).y(), scene_rect(order[i - 1]).bottom() + 24)
            << "alerts " << alerts << " devices " << count << " part " << i << " " << order[i]->objectName().toStdString();
        EXPECT_EQ(scene_rect(order[i]).width(), 840);
      }
      // The summary exists only with devices; without it the controls still end the row.
      QQuickItem* summary = find_item(screen(), "devices_summary");
      EXPECT_EQ(summary != nullptr, count > 0);
      // 1060 is the column's left edge at 220 plus its width of 840.
      EXPECT_EQ(scene_rect(find_item(screen(), "controls")).right(), 1060);
      const QRectF heading = scene_rect(find_item(screen(), "devices_title"));
      EXPECT_EQ(heading.y(), scene_rect(find_item(screen(), "heading_block")).y() + 8);
    }
  }
}

TEST_F(DevicesTest, EmptyStateShowsForAnEmptyListAndForNoModel) {
  show();
  render(devices_view(i18n::Lang::En, 0, false));
  QQuickItem* empty = find_item(screen(), "empty_state");
  ASSERT_NE(empty, nullptr);
  QQuickItem* text = find_item(empty, "empty_text");
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("No paired devices. Add one to start receiving files."));
  EXPECT_EQ(text->mapToItem(empty, {0, 0}), QPointF(24, 24));
  // The text has 24 px on both sides of the 840 px panel, which leaves 792.
  EXPECT_EQ(text->width(), 840 - 48);
  EXPECT_EQ(empty->height(), std::ceil(text->height()) + 48);
  const QImage frame = grab();
  // Half a pixel below the top edge the sample hits the 1 px border. The next one, 8 px down, lies
  // above the text at 24 and shows the fill.
  EXPECT_EQ(pixel(frame, empty, {empty->width() / 2, 0.5}), 0xFF343C37U);
  EXPECT_EQ(pixel(frame, empty, {empty->width() / 2, 8}), 0xFF1B201DU);
  // A narrow column wraps the message and the panel grows.
  const double wide = empty->height();
  window->window().resize(720, 800);
  settle();
  // At a window width of 720 the column is still 672 px wide, so the panel itself is narrowed to
  // 200 to make sure that the message wraps.
  empty->setWidth(200);
  settle();
  EXPECT_GT(empty->height(), wide);
  // A screen without any model shows the empty state too.
  QQuickItem* bare = load("import Holvane.Ui\nDevicesScreen { width: 900; height: 600 }");
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(find_item(bare, "empty_state"), nullptr);
  EXPECT_EQ(find_item(bare, "device_list"), nullptr);
}

TEST_F(DevicesTest, DiskBannerFillsItsShareAndAsksToCheckAgain) {
  show();
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 1, true);
  for (const uint16_t per_mille : {0, 250, 1000}) {
    view.devices.disk->per_mille = per_mille;
    render(view);
    QQuickItem* track = find_item(screen(), "usage_track");
    QQuickItem* fill = find_item(screen(), "usage_fill");
    ASSERT_NE(fill, nullptr);
    // The main column starts at 92 and ends 24 px before the right edge, together the 116 px taken
    // off: 840 - 116 = 724.
    EXPECT_EQ(track->width(), 840 - 116);
    EXPECT_EQ(track->height(), 8);
    // The share is in thousandths, so 250 fills 724 * 250 / 1000 = 181 px, 0 leaves the fill empty
    // and 1000 covers the track. The comparison allows for floating-point rounding.
    EXPECT_DOUBLE_EQ(fill->width(), track->width() * per_mille / 1000.0) << per_mille;
  }
  QQuickItem* banner = find_item(screen(), "disk_banner");
  EXPECT_EQ(find_item(banner, "main_column")->mapToItem(banner, {0, 0}), QPointF(92, 20));
  QQuickItem* free = find_item(banner, "free_figure");
  // Mapping the figure's right edge, not its left, shows that it ends with the column whatever its
  // text is.
  EXPECT_EQ(free->mapToItem(find_item(banner, "main_column"), {free->width(), 0}).x(), 840 - 116);
  QQuickItem* button = find_item(banner, "check_disk_button");
  calls.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(button, {20, 20}));
  QMetaObject::invokeMethod(button, "take_focus");
  QTest::keyClick(&window->window(), Qt::Key_Space);
  QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  // The mouse, Space and the accessibility action must each report once. A key press that also
  // counted as a click would make a fourth entry.
  EXPECT_EQ(calls, std::vector<std::string>(3, "check_disk_again"));
  // The banner changes nothing by itself.
  EXPECT_EQ(find_item(screen(), "disk_banner"), banner);
}

TEST_F(DevicesTest, ArchiveBannerKeepsItsMinimumAndPlacesItsTexts) {
  show();
  QQuickItem* banner = load(
      "import Holvane.Ui\nWarningBanner { width: 600; height: preferred_height; title: 'T'; body: 'B' }");
  ASSERT_NE(banner, nullptr);
  QQuickItem* title = find_item(banner, "title");
  QQuickItem* body = find_item(banner, "body");
  // The content is never lower than 48 px, so two short lines give 20 + 48 + 20 = 88. Title and
  // body count with a gap of 4 once they need more than that.
  EXPECT_EQ(banner->height(), 20 + std::max(48.0, title->height() + 4 + body->height()) + 20);
  EXPECT_GE(banner->height(), 88);
  EXPECT_EQ(title->mapToItem(banner, QPointF(0, 0)), QPointF(92, 20));
  // 484 is the banner's 600 less 92 px before the text and 24 after it.
  EXPECT_EQ(title->width(), 484);
  EXPECT_EQ(body->mapToItem(banner, QPointF(0, 0)), QPointF(92, 20 + title->height() + 4));
  EXPECT_EQ(find_item(banner, "badge")->position(), QPointF(24, 20));
  // A long message wraps, the card grows and the badge stays at the top.
  banner->setProperty("body", QString(QStringLiteral("A sentence that goes on. ")).repeated(30));
  settle();
  // The floor of 48 no longer plays a part here, as the wrapped body alone is higher, so the
  // height is the plain sum.
  EXPECT_EQ(banner->height(), 20 + title->height() + 4 + body->height() + 20);
  EXPECT_GT(banner->height(), 88);
  EXPECT_EQ(find_item(banner, "badge")->position(), QPointF(24, 20));
  // Shown on the screen with the screen's text under the translated title.
  render(devices_view(i18n::Lang::En, 1, true));
  QQuickItem* shown = find_item(screen(), "archive_banner");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->property("title").toString(), QStringLiteral("Archiving failed"));
  window->set_texts(i18n::Lang::De);
  settle();
  // No new render happens after the language change, so the title on the existing banner has to
  // follow the translations by itself.
  EXPECT_EQ(shown->property("title").toString(), QString::fromStdString(tr(i18n::Lang::De, cat::archive_failed_title)));
}

// Builds a view with one device and one paths alert for each number given. The number ends up in
// the alert's device id, and alert 3 is the one that is expanded, so a test can follow that banner
// by its state as well as by its id.
holvane_core::app::ViewModel alerts_view(std::initializer_list<int> devices) {
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 1, false);
  for (const int n : devices) view.devices.too_long.push_back(too_long_alert(i18n::Lang::En, n, 4, n == 3));
  return view;
}

TEST_F(DevicesTest, RemovingTheMiddleBannerKeepsTheOthersAndClicksCarryTheirRowsIds) {
  window->window().resize(1280, 2000);
  show();
  render(alerts_view({1, 2, 3}));
  auto banners = by_y(all(screen(), "paths_banner"));
  ASSERT_EQ(banners.size(), 3U);
  // QPointers, so a banner that was deleted and built again would be null here and could not pass
  // for the old one.
  const QPointer<QQuickItem> first = banners[0], last = banners[2];
  const double last_y = scene_rect(last).y();
  render(alerts_view({1, 3}));
  banners = by_y(all(screen(), "paths_banner"));
  ASSERT_EQ(banners.size(), 2U);
  EXPECT_EQ(banners[0], first.data());
  EXPECT_EQ(banners[1], last.data());
  EXPECT_LT(scene_rect(last).y(), last_y);
  // The expanded state belongs to the row for device 3 and must stay with it when the row moves
  // from index 2 to index 1.
  EXPECT_TRUE(last->property("expanded").toBool());
  EXPECT_FALSE(first->property("expanded").toBool());
  EXPECT_NE(find_item(last, "path_list_slot")->property("item").value<QObject*>(), nullptr);
  // After the rows before it went, the remaining banner still sends its own id, by every means.
  render(alerts_view({3}));
  // at() throws when the list is empty, so a missing banner ends the test instead of reading past
  // the vector.
  QQuickItem* banner = all(screen(), "paths_banner").at(0);
  ASSERT_EQ(banner, last.data());
  calls.clear();
  for (const char* name : {"dismiss_button", "toggle_button"}) {
    QQuickItem* button = find_item(banner, name);
    QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(button, {20, 20}));
    QMetaObject::invokeMethod(button, "take_focus");
    // Return is used here while other tests press Space, so both keys are covered for buttons.
    QTest::keyClick(&window->window(), Qt::Key_Return);
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  settle();
  std::vector<std::string> expected(3, "dismiss_too_long:" + device_id(3));
  // resize() keeps the three dismiss entries and fills the three new places with the toggle entry,
  // which gives the order in which the loop presses the buttons.
  expected.resize(6, "toggle_too_long:" + device_id(3));
  EXPECT_EQ(calls, expected);
  // The buttons only report to the App. The banner stays until a view without its alert is
  // rendered, which is also why the toggle button could still be pressed after three dismissals.
  EXPECT_EQ(all(screen(), "paths_banner").size(), 1U);
}

TEST_F(DevicesTest, BannerLayoutAndItsPathList) {
  show();
  QQuickItem* banner = load(R"(import Holvane.Ui
PathsBanner {
    width: 600
    height: preferred_height
    body: "Two files from Pixel were not saved."
    toggle_text: "Hide paths"
    toggle_label: "Hide paths of Pixel"
    dismiss_alert_label: "Dismiss for Pixel"
    expanded: false
})");
  ASSERT_NE(banner, nullptr);
  QQuickItem* title = find_item(banner, "title");
  QQuickItem* body = find_item(banner, "body");
  const double collapsed = banner->height();
  EXPECT_EQ(title->mapToItem(banner, {0, 0}), QPointF(92, 20));
  EXPECT_EQ(title->width(), 484);
  // From top to bottom: a 20 px margin, the title, 12, the body, 12, the 40 px button row and
  // another 20 px margin. This height is the base for the expanded checks below.
  EXPECT_EQ(collapsed, 20 + title->height() + 12 + body->height() + 12 + 40 + 20);
  QQuickItem* toggle = find_item(banner, "toggle_button");
  QQuickItem* dismiss = find_item(banner, "dismiss_button");
  EXPECT_EQ(toggle->mapToItem(banner, {0, 0}).x(), 92);
  EXPECT_EQ(dismiss->mapToItem(banner, {0, 0}).x(), 92 + toggle->width() + 12);
  EXPECT_EQ(dismiss->property("label").toString(), QStringLiteral("Dismiss for Pixel"));
  // While collapsed the slot holds no item, so the path list is not merely hidden.
  EXPECT_EQ(find_item(banner, "path_list_slot")->property("item").value<QObject*>(), nullptr);

  // Open with no paths and no remainder: an empty list that still adds its 12 px gap.
  banner->setProperty("expanded", true);
  grab();
  auto* list = qobject_cast<QQuickItem*>(find_item(banner, "path_list_slot")->property("item").value<QObject*>());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->height(), 0);
  EXPECT_EQ(banner->height(), collapsed + 12);
  EXPECT_EQ(find_item(toggle, "chevron")->rotation(), 180);

  // Three paths and a remainder: four rows 4 px apart, the remainder in the secondary colour.
  QStringListModel paths(QStringList{QStringLiteral("DCIM/a.jpg"), QStringLiteral("<b>x</b>\\u{200B}.jpg"),
                                     QString(QStringLiteral("very/long/segment/")).repeated(20) + QStringLiteral("end.jpg")});
  // The property takes the model as a QObject pointer in a QVariant. The same list instance picks
  // it up, so `list` stays valid for the checks below.
  banner->setProperty("paths", QVariant::fromValue(static_cast<QObject*>(&paths)));
  banner->setProperty("more", QStringLiteral("and 7 more"));
  grab();
  const auto rows = all(list, "path_row");
  ASSERT_EQ(rows.size(), 3U);
  QQuickItem* more = find_item(list, "more_line");
  ASSERT_NE(more, nullptr);
  // Runs down the list, adding a row's height and the 4 px gap after it. Rows of 20, 20, 60 and 20
  // px give 136.
  double y = 0;
  for (QQuickItem* row : {rows[0], rows[1], rows[2], more}) {
    EXPECT_EQ(row->mapToItem(list, {0, 0}), QPointF(0, y));
    EXPECT_EQ(row->width(), 484);
    y += row->height() + 4;
  }
  // The last row has no gap after it, so 4 px are taken back: 136 becomes 132.
  EXPECT_EQ(list->height(), y - 4);
  // The path with tags in it takes one line like the plain path, so the tags did not change its
  // layout.
  EXPECT_EQ(rows[0]->height(), rows[1]->height());
  EXPECT_GT(rows[2]->height(), 2 * rows[0]->height());  // the long path wraps
  EXPECT_EQ(rows[1]->property("text").toString(), QStringLiteral("<b>x</b>\\u{200B}.jpg"));
  EXPECT_EQ(rows[1]->property("textFormat").toInt(), 0);  // plain text: nothing is markup
  EXPECT_EQ(rows[0]->property("color").value<QColor>(), QColor(0xE5EBE6));
  EXPECT_EQ(more->property("color").value<QColor>(), QColor(0xA8B2AC));
  // The open list adds its own height and one gap of 12 to the collapsed banner.
  EXPECT_EQ(banner->height(), collapsed + list->height() + 12);

  // A remainder of one space still shows; an empty one removes the line.
  banner->setProperty("more", QStringLiteral(" "));
  grab();
  EXPECT_NE(find_item(list, "more_line"), nullptr);
  banner->setProperty("more", QString());
  grab();
  // The dropped line is deleted through a deferred event. Without this the lookup below could
  // still find it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(find_item(list, "more_line"), nullptr);
  // Closing drops the list.
  banner->setProperty("expanded", false);
  grab();
  EXPECT_EQ(find_item(banner, "path_list_slot")->property("item").value<QObject*>(), nullptr);
  EXPECT_EQ(banner->height(), collapsed);
}

TEST_F(DevicesTest, AnEqualRenderNotifiesNoModelAndKeepsEveryInstance) {
  show();
  const holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, true);
  render(view);
  // QSignalSpy can be neither copied nor moved, so the vector holds pointers to the spies.
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  // Both models are cast to their common base because the braces need elements of one type.
  for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(&window->devices()),
                                    static_cast<QAbstractItemModel*>(&window->too_long_alerts())}) {
    // Together these cover a changed, added or removed row and a full reset. The text must match
    // the model's signals exactly, since a spy on an unknown signal counts nothing and the test
    // would pass without having looked.
    for (const char* sig : {SIGNAL(dataChanged(QModelIndex, QModelIndex, QList<int>)), SIGNAL(rowsInserted(QModelIndex, int, int)),
                            SIGNAL(rowsRemoved(QModelIndex, int, int)), SIGNAL(modelReset())}) {
      spies.push_back(std::make_unique<QSignalSpy>(model, sig));
    }
  }
  // Filled in a fixed order: cards, then banners, then the panels inside the cards. The
  // comparisons below walk through it with one running index and depend on that order.
  std::vector<QPointer<QQuickItem>> before;
  for (QQuickItem* i : cards()) before.emplace_back(i);
  for (QQuickItem* i : all(screen(), "paths_banner")) before.emplace_back(i);
  for (QQuickItem* i : all(screen(), "panel_slot")) before.emplace_back(qobject_cast<QQuickItem*>(i->property("item").value<QObject*>()));
  render(view);
  for (const auto& spy : spies) EXPECT_EQ(spy->count(), 0);
  // The index is not reset between the two loops, so the banners are compared with the entries
  // that follow the cards.
  size_t k = 0;
  for (QQuickItem* i : cards()) EXPECT_EQ(before[k++], i);
  for (QQuickItem* i : all(screen(), "paths_banner")) EXPECT_EQ(before[k++], i);
  // This is the check that covers the panels. render() runs the deferred deletions, so a panel
  // that had been replaced would have left a null pointer.
  for (const auto& p : before) EXPECT_FALSE(p.isNull());
}

// One element as a screen reader would get it. The defaulted comparison covers role, name and
// description together, so a search needs all three to match.
struct Node {
  QAccessible::Role role;
  QString name, description;
  friend bool operator==(const Node&, const Node&) = default;
};

// Flattens the accessibility tree with a parent before its children, so the element it starts from
// is entry 0. A null interface is skipped, and the depth limit of 40 ends the walk if the tree
// should lead back into itself.
void collect(QAccessibleInterface* a11y, std::vector<Node>& out, int depth = 0) {
  if (a11y == nullptr || depth > 40) return;
  out.push_back({a11y->role(), a11y->text(QAccessible::Name), a11y->text(QAccessible::Description)});
  for (int i = 0; i < a11y->childCount(); ++i) collect(a11y->child(i), out, depth + 1);
}

TEST_F(DevicesTest, AssistiveTechnologySeesTheTablesRolesAndLabels) {
  window->window().resize(1280, 3000);
  show();
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, true);
  // With its folder unavailable, the first card must offer the choose button in its folder panel,
  // a branch the loop over the cards looks for below.
  view.devices.cards[0].folder->available = false;
  render(view);
  std::vector<Node> tree;
  collect(QAccessible::queryAccessibleInterface(screen()), tree);
  // An omitted description means an empty one, not an arbitrary one: has(StaticText, "Holvane")
  // fails if that element also carries a description.
  const auto has = [&](QAccessible::Role role, const std::string& name, const std::string& description = {}) {
    return std::ranges::find(tree, Node{role, QString::fromStdString(name), QString::fromStdString(description)}) != tree.end();
  };
  // Counts by name alone, whatever the role, and so finds texts that are read twice or should not
  // be read by themselves. Both helpers hold `tree` by reference and keep working after it is
  // filled again.
  const auto named = [&](const std::string& name) {
    return std::ranges::count_if(tree, [&](const Node& n) { return n.name == QString::fromStdString(name); });
  };
  const holvane_core::app::DevicesView& d = view.devices;
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree[0], (Node{QAccessible::Pane, QStringLiteral("Devices"), QString()}));
  EXPECT_TRUE(has(QAccessible::StaticText, "Holvane"));
  EXPECT_TRUE(has(QAccessible::StaticText, "Devices"));
  EXPECT_TRUE(has(QAccessible::StaticText, d.summary));
  EXPECT_TRUE(has(QAccessible::Button, "Add device"));
  // Low-disk banner: the group carries the title and the free figure; the title is not read again.
  EXPECT_TRUE(has(QAccessible::Grouping, "Not enough disk space", d.disk->free_of_total));
  EXPECT_TRUE(has(QAccessible::StaticText, d.disk->body));
  EXPECT_TRUE(has(QAccessible::Graphic, d.disk->percent));
  EXPECT_TRUE(has(QAccessible::StaticText, d.disk->used));
  // The figure is already the description of the group, so no element may have it as its name too.
  EXPECT_EQ(named(d.disk->free_of_total), 0);
  // The one match is the group itself; the visible title inside it must stay out of the tree.
  EXPECT_EQ(named("Not enough disk space"), 1);
  EXPECT_TRUE(has(QAccessible::Button, "Check again"));
  // Archive banner and the paths banners.
  EXPECT_TRUE(has(QAccessible::Grouping, "Archiving failed", *d.archive_alert));
  EXPECT_TRUE(has(QAccessible::StaticText, *d.archive_alert));
  EXPECT_EQ(named("Archiving failed"), 1);
  for (const auto& alert : d.too_long) {
    EXPECT_TRUE(has(QAccessible::Grouping, "Paths too long", alert.body));
    EXPECT_TRUE(has(QAccessible::StaticText, alert.body));
    EXPECT_TRUE(has(QAccessible::Button, alert.toggle_label));
    EXPECT_TRUE(has(QAccessible::Button, alert.dismiss_label));
    for (const auto& path : alert.paths) EXPECT_TRUE(has(QAccessible::StaticText, path));
    if (!alert.more.empty()) {
      EXPECT_TRUE(has(QAccessible::StaticText, alert.more));
    }
  }
  // There are two alerts, so two groups carry this name. Titles exposed as texts of their own
  // would make it four.
  EXPECT_EQ(named("Paths too long"), 2);
  EXPECT_EQ(named("Dismiss"), 0);  // the Dismiss buttons are named after their device
  // Cards, chips, kind icons and both panels.
  for (const auto& card : d.cards) {
    EXPECT_TRUE(has(QAccessible::ListItem, card.name, card.detail));
    EXPECT_TRUE(has(QAccessible::StaticText, card.status));
    EXPECT_TRUE(has(QAccessible::Button, card.remove_label));
    if (card.folder) {
      EXPECT_TRUE(has(QAccessible::Grouping, card.folder->label, card.folder->description));
      if (card.folder->open_label) {
        EXPECT_TRUE(has(QAccessible::Button, *card.folder->open_label));
      }
      if (!card.folder->available) {
        EXPECT_TRUE(has(QAccessible::Button, card.choose_label));
      }
    } else {
      EXPECT_TRUE(has(QAccessible::StaticText, "No download folder",
                      "Files from this device wait on it until you choose where to save them."));
      EXPECT_TRUE(has(QAccessible::Button, card.choose_label));
    }
  }
  EXPECT_TRUE(has(QAccessible::Graphic, "Phone"));
  EXPECT_TRUE(has(QAccessible::Graphic, "Tablet"));
  // This sentence is the description of the "No download folder" text, so it must not appear as a
  // name as well.
  EXPECT_EQ(named("Files from this device wait on it until you choose where to save them."), 0);
  EXPECT_EQ(named("Pictures"), 0);  // folder name, path and size only through the panel's labels
  EXPECT_EQ(named("3.2 GB"), 0);
  EXPECT_EQ(named("Folder size"), 0);
  // The expand button's state and the empty state.
  render(devices_view(i18n::Lang::En, 0, false));
  tree.clear();
  collect(QAccessible::queryAccessibleInterface(screen()), tree);
  EXPECT_TRUE(has(QAccessible::StaticText, "No paired devices. Add one to start receiving files."));
  EXPECT_EQ(named("No paired devices. Add one to start receiving files."), 1);
}

TEST_F(DevicesTest, LanguageMenuAndRemoveConfirmationOverThePage) {
  show();
  render(devices_view(i18n::Lang::En, 2, false));
  QQuickItem* controls = find_item(screen(), "controls");
  QQuickItem* pill = find_item(controls, "pill");
  app().set_menu_query(QStringLiteral("fr"));
  app().set_menu_open(true);
  settle();
  QQuickItem* menu = find_item(screen(), "language_menu");
  ASSERT_NE(menu, nullptr);
  // The menu item covers the whole screen and not just its panel, so its size says nothing about
  // where the panel is drawn.
  EXPECT_EQ(scene_rect(menu), QRectF(0, 0, 1280, 800));
  // The anchors come from what the controls publish, less the screen's place in the window.
  const QPointF pill_at = controls->property("pill_position").toPointF();
  // The pill is 40 px high, so this is its lower edge. The screen sits at the window's origin
  // here, and there is no offset to take away.
  EXPECT_EQ(menu->property("anchor_bottom").toDouble(), pill_at.y() + 40);
  EXPECT_EQ(menu->property("anchor_right").toDouble(), controls->property("pill_right").toDouble());
  // The query starts from the App's and is one value on every side; no edit was reported.
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("fr"));
  EXPECT_TRUE(calls.empty());
  // Nothing was clicked first, so the search field must have taken the focus when the menu opened.
  // The letter goes after the existing text and turns "fr" into "frd".
  QTest::keyClick(&window->window(), Qt::Key_D);
  settle();
  EXPECT_EQ(app().menu_query(), QStringLiteral("frd"));
  EXPECT_EQ(screen()->property("menu_query").toString(), QStringLiteral("frd"));
  EXPECT_EQ(calls, std::vector<std::string>{"language_query_changed:frd"});
  app().set_menu_query(QStringLiteral("de"));
  settle();
  EXPECT_EQ(menu->property("query").toString(), QStringLiteral("de"));
  // The count stays at the one typed letter: a query set through the App must not be reported back
  // to it as an edit.
  EXPECT_EQ(calls.size(), 1U);
  // The confirmation lies above the menu and takes the focus on its Cancel button.
  app().set_remove_title(QStringLiteral("Remove Pixel 8?"));
  app().set_remove_open(true);
  settle();
  QQuickItem* dialog = find_item(screen(), "remove_dialog");
  ASSERT_NE(dialog, nullptr);
  // Among siblings with equal z the later child is drawn on top, so z plus the index is compared
  // with the menu's index. This relies on both parents being children of the screen, since indexOf
  // gives -1 otherwise.
  EXPECT_GT(dialog->parentItem()->z() + screen()->childItems().indexOf(dialog->parentItem()),
            screen()->childItems().indexOf(menu->parentItem()));
  EXPECT_EQ(scene_rect(dialog), QRectF(0, 0, 1280, 800));
  EXPECT_EQ(find_item(dialog, "title")->property("text").toString(), QStringLiteral("Remove Pixel 8?"));
  EXPECT_EQ(find_item(dialog, "body")->property("text").toString(),
            QStringLiteral("It stops sending files here and has to scan a new code to pair again. Files already saved stay in their folder."));
  EXPECT_EQ(window->window().activeFocusItem(), find_item(dialog, "cancel_button"));
  app().set_remove_title(QStringLiteral("Remove Moto G?"));
  settle();
  // A new title while the dialog is open must change its text without building a new dialog, which
  // would disturb the focus.
  EXPECT_EQ(find_item(screen(), "remove_dialog"), dialog);
  EXPECT_EQ(find_item(dialog, "title")->property("text").toString(), QStringLiteral("Remove Moto G?"));
  calls.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(find_item(dialog, "confirm_button"), {10, 10}));
  // The dialog is still there after the click on confirm, because the buttons only report and
  // remove_open is what closes it.
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(find_item(dialog, "cancel_button"), {10, 10}));
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"confirm_remove", "cancel_remove"}));
  app().set_remove_open(false);
  settle();
  EXPECT_EQ(find_item(screen(), "remove_dialog"), nullptr);
  // Closing the menu by any means puts the focus on the pill; opening and closing in one go does not.
  app().set_menu_open(false);
  settle();
  EXPECT_EQ(find_item(screen(), "language_menu"), nullptr);
  EXPECT_EQ(window->window().activeFocusItem(), pill);
  // The focus is moved off the pill first; otherwise the check below could not tell whether
  // closing the menu had put it there.
  QMetaObject::invokeMethod(find_item(screen(), "add_button"), "take_focus");
  app().set_menu_open(true);
  // There is no settle() between opening and closing, so the two changes arrive together and must
  // not count as a menu that was closed.
  app().set_menu_open(false);
  settle();
  EXPECT_NE(window->window().activeFocusItem(), pill);
  // A new menu shows the current query.
  app().set_menu_open(true);
  settle();
  // "de" was set while the first menu was open. The new menu must take it over from the App, since
  // the old menu is gone.
  EXPECT_EQ(find_item(screen(), "language_menu")->property("query").toString(), QStringLiteral("de"));
}

TEST_F(DevicesTest, MenuAnchorsAreInTheScreensCoordinates) {
  show();
  QQuickItem* holder = load(R"(import Holvane.Ui
Item {
    width: 1280
    height: 800
    DevicesScreen { objectName: "moved"; y: 30; width: 1280; height: 770; menu_open: true }
})");
  ASSERT_NE(holder, nullptr);
  QQuickItem* moved = find_item(holder, "moved");
  QQuickItem* menu = find_item(moved, "language_menu");
  ASSERT_NE(menu, nullptr);
  const QPointF pill_at = find_item(moved, "controls")->property("pill_position").toPointF();
  const double pill_right = find_item(moved, "controls")->property("pill_right").toDouble();
  // The controls publish the pill's place in the window, and the screen starts 30 px down. A pill
  // at 58 therefore has its lower edge at 58 + 40 - 30 = 68 in the screen.
  EXPECT_EQ(menu->property("anchor_bottom").toDouble(), pill_at.y() + 40 - 30);
  EXPECT_EQ(menu->property("anchor_right").toDouble(), pill_right);
  EXPECT_EQ(QRectF(menu->mapToItem(moved, {0, 0}), menu->size()), QRectF(0, 0, 1280, 770));
  // A move of an ancestor alone shifts the pill and the screen alike: the anchors stay.
  const double anchor_bottom = menu->property("anchor_bottom").toDouble();
  // Only the holder moves. The screen's own x and y stay the same, so the published position has
  // to notice a change further up.
  holder->setPosition(QPointF(7, 20));
  settle();
  EXPECT_EQ(find_item(moved, "controls")->property("pill_position").toPointF(), pill_at + QPointF(7, 20));
  // The pill's window position grew by 20 and so did the screen's, so the difference is the same
  // as before.
  EXPECT_EQ(menu->property("anchor_bottom").toDouble(), anchor_bottom);
  EXPECT_EQ(menu->property("anchor_right").toDouble(), pill_right);
}

TEST_F(DevicesTest, ScreenCallbacksReachTheApp) {
  show();
  render(devices_view(i18n::Lang::En, 1, false));
  calls.clear();
  QQuickItem* add = find_item(screen(), "add_button");
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(add, {20, 20}));
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(find_item(screen(), "pill"), {10, 10}));
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(find_item(screen(), "info_button"), {24, 24}));
  settle();
  // The order also shows that the click on the pill opened nothing by itself: a menu over the
  // screen would have caught the click on the info button.
  EXPECT_EQ(calls, (std::vector<std::string>{"add_device", "toggle_language_menu", "open_about"}));
}

TEST_F(DevicesTest, WheelScrollsTheColumnAndAMouseDragDoesNot) {
  show();
  render(devices_view(i18n::Lang::En, 8, false));
  QQuickItem* scroll = find_item(screen(), "scroll_area");
  // The content must be higher than the view, or the column could not scroll and the drag check
  // below would prove nothing.
  ASSERT_GT(scroll->property("contentHeight").toDouble(), scroll->height());
  const QPoint at = scene_point(scroll, {600, 300});
  QTest::mousePress(&window->window(), Qt::LeftButton, {}, at);
  // Ten moves of 20 px add up to 200 px with the button held, far more than the distance at which
  // a drag usually starts.
  for (int i = 1; i <= 10; ++i) QTest::mouseMove(&window->window(), at - QPoint(0, 20 * i));
  QTest::mouseRelease(&window->window(), Qt::LeftButton, {}, at - QPoint(0, 200));
  settle();
  EXPECT_EQ(scroll->property("contentY").toDouble(), 0);
  // The angle is in eighths of a degree and one notch of a common wheel is 120, so -240 is two
  // notches down. The pixel delta is left empty, as for an ordinary mouse.
  QWheelEvent wheel(QPointF(at), QPointF(window->window().mapToGlobal(at)), QPoint(), QPoint(0, -240), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&window->window(), &wheel);
  settle();
  EXPECT_GT(scroll->property("contentY").toDouble(), 0);
  // The header stays in place.
  EXPECT_EQ(scene_rect(find_item(screen(), "header_row")).y(), 24);
  // Scrolled to the end, the button is followed by 24 px of blank space.
  for (int i = 0; i < 40; ++i) QCoreApplication::sendEvent(&window->window(), &wheel);
  grab();
  const QRectF add = scene_rect(find_item(screen(), "add_button"));
  // The window is 800 px high, so at the end of the scroll the button's lower edge must stand at
  // 776.
  EXPECT_EQ(add.bottom() + 24, 800);
}

}  // namespace
}  // namespace holvane_ui_test

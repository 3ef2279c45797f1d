// The devices screen: header and column geometry, the sections on demand and their order, the
// banners, the device list and the empty state, and the overlays.
#include "devices_view.hpp"

#include <QAccessible>
#include <QPointer>
#include <QSignalSpy>

#include "desktop/adapters/fonts.hpp"
#include "desktop/ui/row_models.hpp"

namespace holvane_ui_test {
namespace {

// Every item named `name` below `root`, depth first, in tree order.
void find_all(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& found) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) found.push_back(child);
    find_all(child, name, found);
  }
}
std::vector<QQuickItem*> all(QQuickItem* root, const char* name) {
  std::vector<QQuickItem*> found;
  if (root != nullptr) find_all(root, QString::fromLatin1(name), found);
  return found;
}

// Cards in the order of their place on the screen.
std::vector<QQuickItem*> by_y(std::vector<QQuickItem*> items) {
  std::ranges::sort(items, [](QQuickItem* a, QQuickItem* b) { return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y(); });
  return items;
}

QRectF scene_rect(const QQuickItem* item) { return QRectF(item->mapToScene({0, 0}), item->size()); }

class DevicesTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    holvane_desktop::adapters::fonts::install_bundled_fonts();
    window->set_texts(i18n::Lang::En);
  }

  void render(const holvane_core::app::ViewModel& view) {
    window->render(view);
    settle();
    // Removed delegates go on deferred deletion; run it so lookups see the screen as drawn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    grab();
  }

  QQuickItem* screen() { return item("devices_screen"); }
  std::vector<QQuickItem*> cards() { return all(screen(), "device_card"); }
};

TEST_F(DevicesTest, RenderingFewerDevicesLeavesOneCardPerRow) {
  show();
  for (const int count : {1, 3, 8, 1, 3, 0, 2}) {
    render(devices_view(i18n::Lang::En, count, false));
    const auto shown = by_y(cards());
    ASSERT_EQ(shown.size(), static_cast<size_t>(count)) << count << " rows " << window->devices().count();
    for (int i = 0; i < count; ++i) EXPECT_EQ(shown[i]->property("device_id").toString().toStdString(), device_id(i));
  }
  window->set_texts(i18n::Lang::De);
  render(devices_view(i18n::Lang::De, 1, false));
  EXPECT_EQ(cards().size(), 1U);
}

namespace event = holvane_core::app::event;

std::string id_of(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.device_id; }) return v.device_id.str();
        return {};
      },
      e);
}

TEST_F(DevicesTest, HeaderAndColumnFollowTheWindowWidth) {
  show();
  render(devices_view(i18n::Lang::En, 1, false));
  struct Case {
    int width;
    double row_width, x;
  };
  for (const Case c : {Case{900, 840, 30}, Case{720, 672, 24}, Case{1280, 840, 220}}) {
    window->window().resize(c.width, 800);
    settle();
    const QRectF row = scene_rect(find_item(screen(), "header_row"));
    const QRectF column = scene_rect(find_item(screen(), "content_column"));
    EXPECT_EQ(row, QRectF(c.x, 24, c.row_width, 48)) << c.width;
    EXPECT_EQ(column.x(), c.x) << c.width;
    EXPECT_EQ(column.width(), c.row_width) << c.width;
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
        for (QQuickItem* banner : by_y(all(screen(), "paths_banner"))) order.push_back(banner);
        ASSERT_EQ(order.size(), 4U);
      } else {
        EXPECT_EQ(find_item(screen(), "disk_banner"), nullptr);
        EXPECT_EQ(find_item(screen(), "archive_banner"), nullptr);
        EXPECT_TRUE(all(screen(), "paths_banner").empty());
      }
      order.push_back(find_item(screen(), "heading_block"));
      order.push_back(find_item(screen(), count > 0 ? "device_list" : "empty_state"));
      EXPECT_EQ(find_item(screen(), count > 0 ? "empty_state" : "device_list"), nullptr);
      order.push_back(find_item(screen(), "add_button"));
      for (QQuickItem* part : order) ASSERT_NE(part, nullptr);
      EXPECT_EQ(scene_rect(order[0]).y(), 96);
      for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_EQ(scene_rect(order[i]).y(), scene_rect(order[i - 1]).bottom() + 24)
            << "alerts " << alerts << " devices " << count << " part " << i << " " << order[i]->objectName().toStdString();
        EXPECT_EQ(scene_rect(order[i]).width(), 840);
      }
      // The summary exists only with devices; without it the controls still end the row.
      QQuickItem* summary = find_item(screen(), "devices_summary");
      EXPECT_EQ(summary != nullptr, count > 0);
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
  EXPECT_EQ(text->width(), 840 - 48);
  EXPECT_EQ(empty->height(), std::ceil(text->height()) + 48);
  const QImage frame = grab();
  EXPECT_EQ(pixel(frame, empty, {empty->width() / 2, 0.5}), 0xFF343C37U);
  EXPECT_EQ(pixel(frame, empty, {empty->width() / 2, 8}), 0xFF1B201DU);
  // A narrow column wraps the message and the panel grows.
  const double wide = empty->height();
  window->window().resize(720, 800);
  settle();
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
    EXPECT_EQ(track->width(), 840 - 116);
    EXPECT_EQ(track->height(), 8);
    EXPECT_DOUBLE_EQ(fill->width(), track->width() * per_mille / 1000.0) << per_mille;
  }
  QQuickItem* banner = find_item(screen(), "disk_banner");
  EXPECT_EQ(find_item(banner, "main_column")->mapToItem(banner, {0, 0}), QPointF(92, 20));
  QQuickItem* free = find_item(banner, "free_figure");
  EXPECT_EQ(free->mapToItem(find_item(banner, "main_column"), {free->width(), 0}).x(), 840 - 116);
  QQuickItem* button = find_item(banner, "check_disk_button");
  events.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(button, {20, 20}));
  QMetaObject::invokeMethod(button, "take_focus");
  QTest::keyClick(&window->window(), Qt::Key_Space);
  QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  ASSERT_EQ(events.size(), 3U);
  for (const Event& e : events) EXPECT_TRUE(std::holds_alternative<event::CheckDiskAgain>(e));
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
  EXPECT_EQ(banner->height(), 20 + std::max(48.0, title->height() + 4 + body->height()) + 20);
  EXPECT_GE(banner->height(), 88);
  EXPECT_EQ(title->position(), QPointF(92, 20));
  EXPECT_EQ(title->width(), 484);
  EXPECT_EQ(body->position(), QPointF(92, 20 + title->height() + 4));
  EXPECT_EQ(find_item(banner, "badge")->position(), QPointF(24, 20));
  // A long message wraps, the card grows and the badge stays at the top.
  banner->setProperty("body", QString(QStringLiteral("A sentence that goes on. ")).repeated(30));
  settle();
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
  EXPECT_EQ(shown->property("title").toString(), QString::fromStdString(tr(i18n::Lang::De, cat::archive_failed_title)));
}

}  // namespace
}  // namespace holvane_ui_test

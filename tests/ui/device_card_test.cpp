// The device card: its status chip, kind, panels and their swap, its height rules, and the
// actions of the cards in the device list.
#include "devices_view.hpp"

#include <QAccessible>
#include <QPointer>


namespace holvane_ui_test {
namespace {

// Checks the device card in two settings: alone, loaded from a QML snippet by card(), and in the
// device list, rendered from a view model and found again with cards(). A lone card is changed
// through setProperty() and then refresh(), which settles the window, runs pending deletions and
// draws a frame, so that lookups and geometry are current. panel_of() reads what the card's slot
// holds at that moment, so it has to be called again after has_folder changes. Pointers kept
// across a change show whether an item was reused or replaced.
QQuickItem* panel_of(QQuickItem* card) {
  return qobject_cast<QQuickItem*>(find_item(card, "panel_slot")->property("item").value<QObject*>());
}

// Only the origin is mapped and the size is the item's own, so the result is right as long as no
// ancestor scales or rotates the item.
QRectF scene_rect(const QQuickItem* item) { return QRectF(item->mapToScene({0, 0}), item->size()); }

class CardTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    window->set_texts(i18n::Lang::En);
    show();
  }

  // `props` is pasted into the QML body as it stands, so several properties need a semicolon or a
  // new line between them. The height is bound to preferred_height, so the card grows and shrinks
  // with its content when a test changes the width.
  QQuickItem* card(const char* props = "", int width = 600) {
    return load("import Holvane.Ui\nDeviceCard { width: " + QByteArray::number(width) + "; height: preferred_height\n" +
                props + " }");
  }

  // Items that QML drops are deleted through deferred events, which ordinary event processing may
  // leave in the queue. Sending them with a null receiver covers all objects; without it a lookup
  // could still find a removed item. The frame drawn last brings the layouts up to date.
  void refresh() {
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    grab();
  }

  void render(const holvane_core::app::ViewModel& view) {
    window->render(view);
    refresh();
  }

  // Looks at the direct children of the list and skips those that are not cards. They are sorted
  // by y because the order of child items need not be the order on the screen. Without a list the
  // result is empty.
  std::vector<QQuickItem*> cards() {
    std::vector<QQuickItem*> found;
    QQuickItem* list = item("device_list");
    if (list == nullptr) return found;
    for (QQuickItem* child : list->childItems()) {
      if (child->objectName() == QLatin1String("device_card")) found.push_back(child);
    }
    std::ranges::sort(found, [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    return found;
  }
};

TEST_F(CardTest, ChipFollowsTheStateTable) {
  struct Case {
    const char* state;
    QRgb background, foreground;
    const char* icon;
  };
  // The first four rows are the states with a meaning. The others must fall back to the offline
  // look, among them the empty state, a different case and a trailing space.
  const Case cases[] = {
      {"receiving", 0x1B2E46, 0x9FC3EF, "download"}, {"paused", 0x3B2E12, 0xEFC067, "pause-circle"},
      {"connected", 0x1C3727, 0x83D2A3, "check-circle"}, {"offline", 0x232926, 0xA8B2AC, "wifi-off"},
      {"expired", 0x232926, 0xA8B2AC, "wifi-off"},       {"", 0x232926, 0xA8B2AC, "wifi-off"},
      {"Connected", 0x232926, 0xA8B2AC, "wifi-off"},     {"receiving ", 0x232926, 0xA8B2AC, "wifi-off"},
  };
  QQuickItem* c = card("status: 'Status'");
  ASSERT_NE(c, nullptr);
  QQuickItem* chip = find_item(c, "status_chip");
  for (const Case& k : cases) {
    c->setProperty("device_state", QString::fromLatin1(k.state));
    refresh();
    // The table's colours have no alpha byte. QColor built from a QRgb ignores alpha and is
    // opaque, so they compare equal here, while the pixel check below has to add 0xFF000000.
    EXPECT_EQ(chip->property("color").value<QColor>(), QColor(k.background)) << k.state;
    EXPECT_EQ(find_item(chip, "status_text")->property("color").value<QColor>(), QColor(k.foreground)) << k.state;
    EXPECT_EQ(find_item(chip, "chip_icon")->property("name").toString(), QString::fromLatin1(k.icon)) << k.state;
    EXPECT_EQ(find_item(chip, "chip_icon")->property("tint").value<QColor>(), QColor(k.foreground)) << k.state;
    const QImage frame = grab();
    // The sample lies 4 px from the right end at half of the 32 px height, beyond the status text,
    // where the background shows.
    EXPECT_EQ(pixel(frame, chip, {chip->width() - 4, 16}), 0xFF000000U | k.background) << k.state;
  }
  // The chip is 44 px plus the status text, which is never elided; an empty status keeps 44 x 32.
  EXPECT_EQ(chip->width(), 44 + std::ceil(find_item(chip, "status_text")->property("implicitWidth").toDouble()));
  EXPECT_EQ(chip->height(), 32);
  c->setProperty("status", QString());
  refresh();
  EXPECT_EQ(chip->size(), QSizeF(44, 32));
}

TEST_F(CardTest, KindPicksTheTabletLookOnlyForTablet) {
  QQuickItem* c = card();
  QQuickItem* icon = find_item(c, "kind_icon");
  for (const auto& [kind, tablet] : {std::pair{"tablet", true}, std::pair{"Tablet", false}, std::pair{"phone", false},
                                     std::pair{"", false}}) {
    c->setProperty("kind", QString::fromLatin1(kind));
    refresh();
    EXPECT_EQ(icon->property("name").toString(), tablet ? QStringLiteral("tablet") : QStringLiteral("phone")) << kind;
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(icon);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::Graphic);
    EXPECT_EQ(a11y->text(QAccessible::Name), tablet ? QStringLiteral("Tablet") : QStringLiteral("Phone")) << kind;
  }
}

TEST_F(CardTest, MinimumHeightWithEmptyTextsAndNoFolderPanelGrowingWhenNarrow) {
  // Wide enough for the no-folder body on one line.
  for (const char* props : {"", "has_folder: true"}) {
    QQuickItem* c = card(props, 900);
    ASSERT_NE(c, nullptr);
    // 152 is 12 above the header, 48 for the header, 12 between, 64 for the panel and 16 below.
    EXPECT_EQ(c->height(), 152) << props;
    EXPECT_EQ(find_item(c, "header_row")->height(), 48) << props;
    EXPECT_EQ(panel_of(c)->height(), 64) << props;
    EXPECT_EQ(panel_of(c)->mapToItem(c, {0, 0}), QPointF(16, 12 + 48 + 12)) << props;
    EXPECT_EQ(panel_of(c)->width(), 900 - 32) << props;
  }
  // The no-folder panel: the body wraps at narrow widths and the panel grows; the button stays
  // 40 high and centred, the title on one line.
  QQuickItem* c = card();
  QQuickItem* panel = panel_of(c);
  QQuickItem* title = find_item(panel, "no_folder_title");
  QQuickItem* body = find_item(panel, "no_folder_body");
  QQuickItem* button = find_item(panel, "choose_folder_button");
  double last = panel->height();
  for (const double width : {480.0, 360.0, 300.0}) {
    c->setWidth(width);
    refresh();
    // The panel is as high as the button or the two texts, whichever is more, plus 12 above and
    // below. Short texts give 40 + 24 = 64, and texts of 70 px give 94.
    EXPECT_EQ(panel->height(), std::max(40.0, title->height() + body->height()) + 24) << width;
    EXPECT_GE(panel->height(), last) << width;
    EXPECT_EQ(c->height(), 12 + 48 + 12 + panel->height() + 16) << width;
    EXPECT_EQ(button->height(), 40);
    // The button is centred in the space inside the margins: in a panel of 94 that is 12 + (70 -
    // 40) / 2 = 27.
    EXPECT_EQ(button->y(), 12 + (panel->height() - 24 - 40) / 2) << width;
    EXPECT_EQ(button->x() + button->width(), panel->width() - 12);
    EXPECT_EQ(body->width(), panel->width() - 44 - button->width());
    last = panel->height();
  }
  // Without this the loop would also pass if the body never wrapped and the panel kept its 64 px.
  EXPECT_GT(last, 64);
}

TEST_F(CardTest, PanelSwapsOnHasFolderWithANewInstanceEachTime) {
  QQuickItem* c = card();
  // A QPointer turns null when its panel is deleted. A raw pointer could match a new panel that
  // was given the same address, and the comparison below would fail for no reason.
  std::vector<QPointer<QQuickItem>> seen;
  for (const bool has_folder : {false, true, false, true}) {
    c->setProperty("has_folder", has_folder);
    refresh();
    QQuickItem* panel = panel_of(c);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(find_item(panel, "no_folder_title") != nullptr, !has_folder);
    EXPECT_EQ(find_item(panel, "size_column") != nullptr, has_folder);
    for (const auto& earlier : seen) EXPECT_NE(earlier.data(), panel);
    seen.emplace_back(panel);
  }
}

TEST_F(CardTest, FolderNameIsALinkOnlyWhileFoldersCanBeOpened) {
  QQuickItem* c = card("has_folder: true; folder_name: 'Pictures'; folder_path: '/home/ana/Pictures'; "
                       "folder_size: '3.2 GB'; folder_available: true; folder_open_label: 'Open folder Pictures'");
  QQuickItem* panel = panel_of(c);
  QQuickItem* link = find_item(panel, "open_folder_button");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(find_item(panel, "folder_name"), nullptr);
  EXPECT_EQ(link->width(), link->implicitWidth());  // only as wide as its caption
  EXPECT_EQ(link->property("label").toString(), QStringLiteral("Open folder Pictures"));
  EXPECT_NE(find_item(panel, "size_caption"), nullptr);
  EXPECT_TRUE(find_item(panel, "size_caption")->isVisible());
  EXPECT_EQ(find_item(panel, "choose_folder_button"), nullptr);
  c->setProperty("folder_open_label", QString());
  c->setProperty("folder_available", false);
  refresh();
  // `panel` is still the one fetched before the change: has_folder stayed true, so only what the
  // panel contains was swapped.
  EXPECT_EQ(find_item(panel, "open_folder_button"), nullptr);
  QQuickItem* plain = find_item(panel, "folder_name");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->property("text").toString(), QStringLiteral("Pictures"));
  EXPECT_EQ(plain->property("color").value<QColor>(), QColor(0xE5EBE6));
  EXPECT_FALSE(find_item(panel, "size_caption")->isVisible());
  QQuickItem* choose = find_item(panel, "choose_folder_button");
  ASSERT_NE(choose, nullptr);
  EXPECT_EQ(choose->height(), 40);
  const double choose_x = choose->mapToItem(panel, {0, 0}).x();
  EXPECT_EQ(choose_x + choose->width(), panel->width() - 16);
  // The size column keeps its whole text right-aligned before the button.
  QQuickItem* size = find_item(panel, "size_column");
  EXPECT_EQ(size->x() + size->width() + 12, choose_x);
}

TEST_F(CardTest, TheSecondCardsButtonsSendItsIdByClickSpaceAndAccessibility) {
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, false);
  // The label for opening the folder is left in place, so this card has the folder link as well
  // and all three buttons can be tried on it.
  view.devices.cards[1].folder->available = false;  // shows the folder panel's "Choose folder"
  render(view);
  const auto shown = cards();
  ASSERT_EQ(shown.size(), 3U);
  QQuickItem* second = shown[1];
  ASSERT_EQ(second->property("device_id").toString().toStdString(), device_id(1));
  struct Case {
    const char* button;
    const char* callback;
  };
  const Case cases[] = {{"remove_button", "ask_remove"}, {"choose_folder_button", "choose_folder"}, {"open_folder_button", "open_folder"}};
  for (const Case& k : cases) {
    QQuickItem* button = find_item(second, k.button);
    ASSERT_NE(button, nullptr) << k.button;
    calls.clear();
    QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(button, {button->width() / 2, button->height() / 2}));
    // The key goes to whichever item has the focus, so the button must take it before Space is
    // sent.
    QMetaObject::invokeMethod(button, "take_focus");
    QTest::keyClick(&window->window(), Qt::Key_Space);
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    // Click, key and accessibility action each add one entry, such as "ask_remove:" followed by
    // the id. The inner parentheses make a std::string first, as two character pointers cannot be
    // added.
    EXPECT_EQ(calls, std::vector<std::string>(3, k.callback + (":" + device_id(1)))) << k.button;
  }
  // A click on the card outside its buttons does nothing.
  calls.clear();
  QTest::mouseClick(&window->window(), Qt::LeftButton, {}, scene_point(second, {second->width() / 2, 30}));
  settle();
  EXPECT_TRUE(calls.empty());
}

TEST_F(CardTest, StatusChangeKeepsInstancesAndRemovingTheFirstCardMovesTheOthersUp) {
  holvane_core::app::ViewModel view = devices_view(i18n::Lang::En, 3, false);
  render(view);
  auto shown = cards();
  ASSERT_EQ(shown.size(), 3U);
  // These are QPointers so that the first card's deletion can be seen later as a null pointer.
  const QPointer<QQuickItem> first = shown[0], second = shown[1], third = shown[2];
  const QPointer<QQuickItem> panel = panel_of(second);
  view.devices.cards[1].status = "Receiving · 3 files left";
  render(view);
  EXPECT_EQ(cards(), (std::vector<QQuickItem*>{first, second, third}));
  EXPECT_EQ(panel_of(second), panel.data());
  EXPECT_EQ(find_item(second, "status_text")->property("text").toString(), QStringLiteral("Receiving · 3 files left"));
  // The list is the cards' preferred heights and two gaps of 16.
  QQuickItem* list = item("device_list");
  EXPECT_EQ(list->height(), first->height() + second->height() + third->height() + 32);

  // Measured before the row goes: the cards below must move up by the height of the first card and
  // the 16 px gap after it.
  const double second_y = scene_rect(second).y(), third_y = scene_rect(third).y(), removed = first->height() + 16;
  view.devices.cards.erase(view.devices.cards.begin());
  render(view);
  shown = cards();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(shown[0], second.data());
  EXPECT_EQ(shown[1], third.data());
  EXPECT_EQ(scene_rect(second).y(), second_y - removed);
  EXPECT_EQ(scene_rect(third).y(), third_y - removed);
  EXPECT_EQ(second->property("device_id").toString().toStdString(), device_id(1));
  // has_folder turning on swaps the panel in place.
  view.devices.cards[1].folder.reset();
  render(view);
  // Index 1 of the view is the third card by now, because the first row was erased above.
  EXPECT_NE(find_item(panel_of(third), "no_folder_title"), nullptr);
  EXPECT_EQ(cards()[1], third.data());
}

}  // namespace
}  // namespace holvane_ui_test

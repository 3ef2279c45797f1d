// The shell side of the window: what a render writes to App and how it edits the row models.
#include "support.hpp"

#include <QMetaMethod>
#include <QSignalSpy>

#include "desktop/adapters/qr.hpp"

namespace holvane_ui_test {
namespace {

namespace app = holvane_core::app;
using holvane_desktop::ui::DeviceCardModel;

// Which of App's properties were written (notified) since the log began, sorted by name.
class PropertyLog {
 public:
  // Puts one spy on the notify signal of each property that App itself declares; starting at
  // `propertyOffset()` leaves out the inherited ones. Counting begins here, so build the log after
  // the render that sets the starting state.
  explicit PropertyLog(App& app) {
    const QMetaObject* meta = app.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      spies_.emplace_back(QString::fromLatin1(property.name()), std::make_unique<QSignalSpy>(&app, property.notifySignal()));
    }
  }
  // A name is listed once however often its signal fired. Sorting makes expected lists independent
  // of the order in which App declares its properties.
  QStringList written() const {
    QStringList names;
    for (const auto& [name, spy] : spies_) {
      if (spy->count() > 0) names.push_back(name);
    }
    names.sort();
    return names;
  }
  // Forgets the recorded signals but keeps the spies connected, so one log can serve several
  // renders in turn.
  void clear() {
    for (auto& entry : spies_) entry.second->clear();
  }

 private:
  // The spies are held by pointer because a QSignalSpy cannot be copied or moved, while the vector
  // has to move its entries when it grows.
  std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies_;
};

// Counts row-level notifications of one model.
struct RowLog {
  explicit RowLog(QAbstractItemModel& model)
      : inserted(&model, &QAbstractItemModel::rowsInserted),
        removed(&model, &QAbstractItemModel::rowsRemoved),
        changed(&model, &QAbstractItemModel::dataChanged),
        reset(&model, &QAbstractItemModel::modelReset) {}
  // Counts notifications, not rows: inserting three rows in one step adds one.
  int total() const { return inserted.count() + removed.count() + changed.count() + reset.count(); }
  QSignalSpy inserted, removed, changed, reset;
};

// The letter fixes both id and name, so two cards with the same letter are the same device, and a
// different `status` makes it a changed row instead of a new one.
app::DeviceCard card(char letter, std::string status = "Connected") {
  app::DeviceCard c;
  c.id = std::string(32, letter);
  c.name = std::string("Phone ") + letter;
  c.status = std::move(status);
  c.state = app::DeviceState::Connected;
  return c;
}

// Builds a fresh view on each call with the disk alert, menu and pairing confirmation filled in,
// on top of what `pairing_view()` gives. Tests change or reset single parts of it and look at what
// the next render does.
app::ViewModel full_view() {
  app::ViewModel view = pairing_view();
  view.screen = app::Screen::Devices;
  view.devices.summary = "2 devices, 1 online";
  view.devices.cards = {card('a'), card('b')};
  // The last number is the disk fill in thousandths: 900 reaches App as 0.9 and 1000 as 1.0.
  view.devices.disk = app::DiskAlert{"Only 1 GB is free", "9 GB used", "1 GB free of 10 GB", "Disk 90% full", 900};
  view.devices.too_long = {app::TooLongAlert{std::string(32, 'a'), "2 paths", {"x/y", "z"}, "", "Hide", "Hide paths", "Dismiss", true}};
  app::LanguageMenuView menu;
  menu.query = "fr";
  menu.heading = "Results";
  menu.count_text = "1 language";
  menu.searching = true;
  app::LanguageRow row;
  row.language = holvane_core::i18n::Lang::Fr;
  // The name is split around the part that matches the query: text before, match, text after. Here
  // the match is at the start, so the first piece is empty.
  row.native = {"", "Fr", "ançais"};
  row.english = {"", "Fr", "ench"};
  menu.rows = {row};
  view.menu = menu;
  view.pair_confirm = app::PairConfirmView{"Pixel", "Allow Pixel?", "Pixel 8 · Android 14.", "042 117", std::nullopt};
  return view;
}

TEST_F(WindowTest, EqualRenderWritesNothingAndNotifiesNoModel) {
  window->render(full_view());
  // The logs start after the first render, so its writes are not counted. The second render gets a
  // separately built but equal view, so it can stay silent only if the contents are compared, not
  // the objects.
  PropertyLog log(app());
  RowLog devices(*app().devices()), menu(*app().menu_rows()), too_long(*app().too_long_alerts());
  window->render(full_view());
  settle();
  EXPECT_TRUE(log.written().isEmpty()) << log.written().join(u',').toStdString();
  EXPECT_EQ(devices.total() + menu.total() + too_long.total(), 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(WindowTest, FirstRenderFillsPropertiesAndRows) {
  const app::ViewModel view = full_view();
  window->render(view);
  EXPECT_EQ(app().screen(), QStringLiteral("devices"));
  EXPECT_EQ(app().product_name(), QStringLiteral("Holvane"));
  // The expected text has U+2011, the non-breaking hyphen, which does not compare equal to a plain
  // "-".
  EXPECT_EQ(app().network_summary(), QStringLiteral("Wi\u2011Fi network: Home"));
  EXPECT_FLOAT_EQ(app().disk_fill(), 0.9F);
  EXPECT_EQ(app().disk_full_text(), QStringLiteral("Disk 90% full"));
  EXPECT_EQ(app().pair_code(), QStringLiteral("042 117"));
  EXPECT_TRUE(app().menu_open());
  EXPECT_EQ(app().menu_query(), QStringLiteral("fr"));
  EXPECT_TRUE(app().has_devices());
  EXPECT_EQ(app().pairing_qr(), holvane_desktop::adapters::qr::qr_image(view.pairing->qr_text));
  // Stops the test on a wrong count, before row 1 is read.
  ASSERT_EQ(window->devices().count(), 2U);
  EXPECT_EQ(window->devices().row(1).id, QString(32, u'b'));
  EXPECT_EQ(window->devices().row(1).state, QStringLiteral("connected"));
  EXPECT_TRUE(window->devices().row(1).folder_available);
  EXPECT_FALSE(window->devices().row(1).has_folder);
  ASSERT_EQ(window->menu_rows().count(), 1U);
  EXPECT_EQ(window->menu_rows().row(0).tag, QStringLiteral("fr"));
  // The native name arrives joined from its three pieces, while the English name keeps them apart,
  // as `english_post` shows.
  EXPECT_EQ(window->menu_rows().row(0).native, QStringLiteral("Fran\u00E7ais"));
  EXPECT_EQ(window->menu_rows().row(0).english_post, QStringLiteral("ench"));
  ASSERT_EQ(window->too_long_alerts().count(), 1U);
  EXPECT_EQ(window->too_long_alerts().row(0).paths->stringList(), QStringList({"x/y", "z"}));
  const QHash<int, QByteArray> roles = app().devices()->roleNames();
  // In QML `id` is a reserved word and every Item already has a `state` property, so these two
  // roles carry longer names. Bindings find roles by name, so renaming one here breaks them.
  EXPECT_TRUE(roles.values().contains("device_id"));
  EXPECT_TRUE(roles.values().contains("device_state"));
}

TEST_F(WindowTest, FirstRenderWithoutPairingLeavesPairingPropertiesAlone) {
  app::ViewModel view = full_view();
  view.pairing.reset();
  window->render(view);
  EXPECT_TRUE(app().code_countdown_text().isEmpty());
  EXPECT_TRUE(app().pairing_qr().isNull());
  // False although the view holds two cards: this property is filled from the pairing part, not
  // from the card list.
  EXPECT_FALSE(app().has_devices());
  // Losing the pairing part later keeps what was shown.
  window->render(full_view());
  // Unlike the menu and the disk alert, whose absence clears their properties, a missing pairing
  // part leaves the last values in place.
  view.pairing.reset();
  window->render(view);
  EXPECT_EQ(app().code_countdown_text(), QStringLiteral("New code in 0:42"));
}

TEST_F(WindowTest, RowsAreEditedRowByRow) {
  app::ViewModel view = full_view();
  view.devices.cards = {card('a'), card('b'), card('c')};
  window->render(view);
  DeviceCardModel& model = window->devices();
  RowLog rows(model);
  std::vector<std::pair<char, int>> ops;  // 'i'nsert / 'r'emove / 'c'hange, at row
  // The three connections feed one list, which keeps the order across different signals; separate
  // spies would lose it. Only the first row of each range is recorded.
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int) { ops.push_back({'i', first}); });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int) { ops.push_back({'r', first}); });
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& at, const QModelIndex&) { ops.push_back({'c', at.row()}); });

  view.devices.cards = {card('c'), card('a')};
  window->render(view);
  // From a, b, c to c, a: removing row 1 drops b and leaves a, c; removing row 1 again drops c;
  // inserting at 0 puts c in front of a. A device that moves up is thus removed and inserted
  // again, while a keeps its row.
  EXPECT_EQ(ops, (std::vector<std::pair<char, int>>{{'r', 1}, {'r', 1}, {'i', 0}}));
  ASSERT_EQ(model.count(), 2U);
  EXPECT_EQ(model.row(0).id, QString(32, u'c'));
  EXPECT_EQ(model.row(1).id, QString(32, u'a'));

  ops.clear();
  view.devices.cards = {card('c'), card('a', "Receiving"), card('d')};
  window->render(view);
  // c is equal and stays silent, a has a new status and changes in place at row 1, and d is
  // appended at row 2.
  EXPECT_EQ(ops, (std::vector<std::pair<char, int>>{{'c', 1}, {'i', 2}}));
  // Covers both renders above. A model reset would make attached views rebuild all their rows, so
  // edits must stay row by row.
  EXPECT_EQ(rows.reset.count(), 0);

  // A too-long alert that only toggles is one fresh row; the menu closing removes its rows.
  QSignalSpy alert_changes(app().too_long_alerts(), &QAbstractItemModel::dataChanged);
  QSignalSpy menu_removed(app().menu_rows(), &QAbstractItemModel::rowsRemoved);
  // Kept only to compare addresses. It must not be dereferenced after the render, which may have
  // released the old list.
  const QStringListModel* old_paths = window->too_long_alerts().row(0).paths.get();
  view.devices.too_long[0].expanded = false;
  view.devices.too_long[0].paths.clear();
  view.menu.reset();
  PropertyLog log(app());
  window->render(view);
  EXPECT_EQ(alert_changes.count(), 1);
  EXPECT_NE(window->too_long_alerts().row(0).paths.get(), old_paths);
  EXPECT_EQ(menu_removed.count(), 1);
  // An absent menu is written as closed, with empty texts and no search, so nothing of the old
  // query is left for the next opening.
  EXPECT_FALSE(app().menu_open());
  EXPECT_TRUE(app().menu_query().isEmpty());
  EXPECT_TRUE(app().menu_heading().isEmpty());
  EXPECT_FALSE(app().menu_searching());
}

TEST_F(WindowTest, TypedQueryIsNotWrittenBack) {
  app::ViewModel view = full_view();
  window->render(view);
  app().set_menu_query(QStringLiteral("fra"));  // the search field, as the user types
  // Created after the simulated typing, so that write is not counted.
  QSignalSpy query(&app(), &App::menu_query_changed);
  view.menu->query = "fra";
  // The added space makes the view differ in something other than the query, so the render has a
  // real change to apply while the query must stay untouched.
  view.menu->count_text = "1 language ";
  window->render(view);
  // The last rendered query was "fr" and the new one is "fra", but the property already holds
  // "fra". Writing it again could disturb a field that is being edited.
  EXPECT_EQ(query.count(), 0);
  view.menu->query = "fr";  // the core changed it
  window->render(view);
  EXPECT_EQ(query.count(), 1);
  EXPECT_EQ(app().menu_query(), QStringLiteral("fr"));
}

TEST_F(WindowTest, CountdownOnlyRenderWritesTheTwoCountdownProperties) {
  app::ViewModel view = full_view();
  window->render(view);
  PropertyLog log(app());
  view.pairing->countdown = "New code in 0:41";
  view.pairing->life = 0.68F;
  window->render(view);
  // The QR image is not in the list: with an unchanged `qr_text`, the ticking countdown must not
  // write it again.
  EXPECT_EQ(log.written(), QStringList({"code_countdown_text", "code_life"}));

  log.clear();
  // Only the encoded text changes, so only the image may be written; the log was cleared to drop
  // the two countdown entries.
  view.pairing->qr_text += "x";
  window->render(view);
  EXPECT_EQ(log.written(), QStringList({"pairing_qr"}));
  EXPECT_EQ(app().pairing_qr(), holvane_desktop::adapters::qr::qr_image(view.pairing->qr_text));
}

TEST_F(WindowTest, OptionalPartsCompareAsTheirShownValues) {
  app::ViewModel view = full_view();
  window->render(view);
  PropertyLog log(app());
  view.devices.archive_alert = "";  // absent and empty show the same
  window->render(view);
  EXPECT_TRUE(log.written().isEmpty());
  view.devices.disk.reset();
  window->render(view);
  // The log needs no clearing before this, since the render above wrote nothing. Removing the
  // alert writes its four texts and the fill back to their empty values.
  EXPECT_EQ(log.written(), QStringList({"disk_alert_text", "disk_fill", "disk_free_text", "disk_full_text", "disk_used_text"}));
  EXPECT_FLOAT_EQ(app().disk_fill(), 0.0F);
  // The texts are as empty as with no alert at all, so only the fill tells the two states apart.
  view.devices.disk = app::DiskAlert{"", "", "", "", 1000};
  window->render(view);
  EXPECT_FLOAT_EQ(app().disk_fill(), 1.0F);
}

}  // namespace
}  // namespace holvane_ui_test

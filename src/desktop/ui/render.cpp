/*
 * Brings the app's properties and three row models in line with a view model, by comparing it with
 * the view kept from the previous call. Single values go through setters guarded by such a
 * comparison. Lists are turned into fresh rows and handed to a keyed sync, which edits the model
 * one row at a time. The first call has nothing to compare with, so it writes every section except
 * an absent menu or pairing. The new view is stored only after the last write, as the base for the
 * next call.
 */
#include "desktop/ui/render.hpp"

#include <QQmlEngine>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "desktop/adapters/qr.hpp"
#include "desktop/ui/app.hpp"

namespace holvane_desktop::ui {

namespace app = holvane_core::app;
namespace i18n = holvane_core::i18n;

namespace {

// The size is passed along because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString state_word(app::DeviceState state) {
  switch (state) {
    case app::DeviceState::Connected: return QStringLiteral("connected");
    case app::DeviceState::Receiving: return QStringLiteral("receiving");
    case app::DeviceState::Paused: return QStringLiteral("paused");
    case app::DeviceState::Offline: return QStringLiteral("offline");
    case app::DeviceState::Expired: return QStringLiteral("expired");
  }
  // Reached only by a value outside the listed states. With no default case above, a compiler can
  // warn when a new state lacks its word.
  return QStringLiteral("offline");
}

// Linear search of the language table; a language without an entry gives an empty view, which
// becomes an empty text in the row.
std::string_view english_name(i18n::Lang lang) {
  for (const auto& entry : i18n::kLanguageTable) {
    if (entry.lang == lang) return entry.english;
  }
  return {};
}

// Keeps `model` holding exactly the rows keyed `keys`, in order: removes the rows whose key has
// gone, then walks the new rows, appending, replacing a row of the same key only when `differs`
// says so, or inserting at the position (removing the row of that key found further down).
template <class Row>
void sync_rows(RowModel<Row>& model, const std::vector<QString>& keys, const std::function<Row(size_t)>& make,
               const std::function<bool(size_t, const Row&)>& differs) {
  const std::unordered_set<QString> wanted(keys.begin(), keys.end());
  // Runs from the end, so a removal shifts only rows already visited.
  for (size_t r = model.count(); r-- > 0;) {
    if (!wanted.contains(model.row(r).key())) model.remove(r);
  }
  // Before step i, rows 0 to i-1 already match their keys. With rows A B C and keys C A B, step 0
  // removes C from position 2 and inserts it at 0, after which A and B are already in place. The
  // closing loop finds surplus rows only if the model held some key twice.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (model.count() <= i) {
      model.append(make(i));
    } else if (model.row(i).key() == keys[i]) {
      // A row that stays in place and is unchanged gets no edit, so the view hears nothing about
      // it.
      if (differs(i, model.row(i))) model.replace(i, make(i));
    } else {
      for (size_t j = i + 1; j < model.count(); ++j) {
        if (model.row(j).key() == keys[i]) {
          model.remove(j);
          break;
        }
      }
      // A moved row is always built anew, without asking `differs`, because its old copy has just
      // been removed.
      model.insert(i, make(i));
    }
  }
  while (model.count() > keys.size()) model.remove(model.count() - 1);
}

// For row types with equality: keys come from the rows themselves, and a row is replaced when any
// field differs.
template <class Row>
void sync_equal_rows(RowModel<Row>& model, std::vector<Row> rows) {
  std::vector<QString> keys;
  keys.reserve(rows.size());
  for (const Row& row : rows) keys.push_back(row.key());
  // `Row` is spelled out because it cannot be deduced from a lambda passed as a std::function.
  // Both lambdas refer to the local `rows`, which is fine because sync_rows calls them only before
  // it returns.
  sync_rows<Row>(
      model, keys, [&](size_t i) { return rows[i]; }, [&](size_t i, const Row& shown) { return !(rows[i] == shown); });
}

}  // namespace

// Without a folder the folder texts stay empty, and has_folder is what tells such a card from one
// whose folder texts happen to be empty.
DeviceCardRow device_card_row(const app::DeviceCard& card) {
  DeviceCardRow row;
  row.choose_label = q(card.choose_label);
  row.detail = q(card.detail);
  row.has_folder = card.folder.has_value();
  if (card.folder) {
    const app::FolderView& folder = *card.folder;
    row.folder_available = folder.available;
    row.folder_description = q(folder.description);
    row.folder_label = q(folder.label);
    row.folder_name = q(folder.name);
    // A missing label and an empty one look the same to the window.
    row.folder_open_label = folder.open_label ? q(*folder.open_label) : QString();
    row.folder_path = q(folder.path);
    row.folder_size = q(folder.size);
  } else {
    row.folder_available = true;
  }
  row.id = q(card.id);
  // Any kind other than Tablet is shown as a phone.
  row.kind = card.kind == holvane_core::protocol::device::DeviceKind::Tablet ? QStringLiteral("tablet") : QStringLiteral("phone");
  row.name = q(card.name);
  row.remove_device_label = q(card.remove_label);
  row.state = state_word(card.state);
  row.status = q(card.status);
  return row;
}

// The full names and the tag are looked up by language, while the pre, hit and post pieces are
// copied from the search result in `source`. The tag is also the key by which the sync recognises
// the row.
LanguageRowRow language_row(const app::LanguageRow& source) {
  LanguageRowRow row;
  row.current = source.current;
  row.english = q(english_name(source.language));
  row.english_hit = q(source.english.matched);
  row.english_post = q(source.english.after);
  row.english_pre = q(source.english.before);
  row.native = q(i18n::native_name(source.language));
  row.native_hit = q(source.native.matched);
  row.native_post = q(source.native.after);
  row.native_pre = q(source.native.before);
  row.tag = q(i18n::tag(source.language));
  return row;
}

TooLongRow too_long_model(const app::TooLongAlert& alert) {
  TooLongRow row;
  row.body = q(alert.body);
  row.dismiss_alert_label = q(alert.dismiss_label);
  row.expanded = alert.expanded;
  row.id = q(alert.id);
  row.more = q(alert.more);
  QStringList paths;
  paths.reserve(static_cast<qsizetype>(alert.paths.size()));
  for (const std::string& path : alert.paths) paths.push_back(q(path));
  // The list model gets no QObject parent, so the row's unique_ptr is its only owner.
  row.paths.reset(new QStringListModel(paths));
  // The pointer is handed to QML through the `paths` role; this keeps the engine's garbage
  // collector from deleting an object that the row will delete itself.
  QQmlEngine::setObjectOwnership(row.paths.get(), QQmlEngine::CppOwnership);
  row.toggle_label = q(alert.toggle_label);
  row.toggle_text = q(alert.toggle_text);
  return row;
}

// Only references are kept, so the app and the three models must outlive the renderer.
ViewRenderer::ViewRenderer(App& app, DeviceCardModel& devices, LanguageRowModel& menu_rows, TooLongModel& too_long_alerts)
    : app_(app), devices_(devices), menu_rows_(menu_rows), too_long_alerts_(too_long_alerts) {}

void ViewRenderer::render(const app::ViewModel& view) {
  std::optional<app::ViewModel> last = std::move(last_view_);
  // Moving from an optional leaves it engaged, hence the reset. Should a write below throw, no
  // stored view remains, and the next call writes everything again instead of trusting a
  // half-applied view.
  last_view_.reset();
  // Tested first in the conditions below, since `last` may be dereferenced only when it holds a
  // view.
  const bool first = !last.has_value();

  if (first || last->product_name != view.product_name) app_.set_product_name(q(view.product_name));
  if (first || last->pairing_title != view.pairing_title) app_.set_pairing_title(q(view.pairing_title));
  if (first || last->pairing_instruction != view.pairing_instruction) app_.set_pairing_instruction(q(view.pairing_instruction));
  if (first || last->network != view.network) {
    app_.set_network_name(q(view.network.name));
    app_.set_network_summary(q(view.network.summary));
  }
  if (first || last->screen != view.screen) {
    app_.set_screen(view.screen == app::Screen::Devices ? QStringLiteral("devices") : QStringLiteral("pairing"));
  }

  const app::DevicesView& devices = view.devices;
  if (first || last->devices.summary != devices.summary) app_.set_devices_summary(q(devices.summary));
  // A change in one card rebuilds the rows of all cards, but the sync then touches only the rows
  // that differ.
  if (first || last->devices.cards != devices.cards) {
    std::vector<DeviceCardRow> rows;
    rows.reserve(devices.cards.size());
    for (const app::DeviceCard& card : devices.cards) rows.push_back(device_card_row(card));
    sync_equal_rows(devices_, std::move(rows));
  }
  if (first || last->devices.disk != devices.disk) {
    // Stands in for an absent alert, so its default values overwrite the texts of an alert that
    // has gone.
    const app::DiskAlert empty;
    const app::DiskAlert& disk = devices.disk ? *devices.disk : empty;
    app_.set_disk_alert_text(q(disk.body));
    app_.set_disk_used_text(q(disk.used));
    app_.set_disk_free_text(q(disk.free_of_total));
    app_.set_disk_full_text(q(disk.percent));
    // Per mille to a fraction: 935 gives 0.935.
    app_.set_disk_fill(devices.disk ? static_cast<float>(disk.per_mille) / 1000.0F : 0.0F);
  }
  // An absent alert counts as an empty text, so going from one to the other writes nothing.
  const auto archive_text = [](const app::DevicesView& d) { return d.archive_alert.value_or(std::string()); };
  if (first || archive_text(last->devices) != archive_text(devices)) app_.set_archive_alert_text(q(archive_text(devices)));
  if (first || last->devices.too_long != devices.too_long) {
    std::vector<QString> keys;
    keys.reserve(devices.too_long.size());
    for (const app::TooLongAlert& alert : devices.too_long) keys.push_back(q(alert.id));
    sync_rows<TooLongRow>(
        too_long_alerts_, keys, [&](size_t i) { return too_long_model(devices.too_long[i]); },
        [&](size_t i, const TooLongRow&) {
          // These rows have no equality, so the source alerts are compared. The search covers the
          // whole previous list, so an alert that only changed position still counts as unchanged.
          // One whose `expanded` flips is not found, and its row is replaced, path list included.
          return first || std::ranges::find(last->devices.too_long, devices.too_long[i]) == last->devices.too_long.end();
        });
  }
  // Title and open flag are compared separately: a new title while the question is open leaves the
  // flag alone, and on opening the title is in place before the flag turns true.
  const auto remove_title = [](const app::DevicesView& d) { return d.confirm ? d.confirm->title : std::string(); };
  if (first || remove_title(last->devices) != remove_title(devices)) app_.set_remove_title(q(remove_title(devices)));
  if (first || last->devices.confirm.has_value() != devices.confirm.has_value()) app_.set_remove_open(devices.confirm.has_value());

  if (first || last->notice != view.notice) {
    app_.set_notice_title(view.notice ? q(view.notice->title) : QString());
    app_.set_notice_body(view.notice ? q(view.notice->body) : QString());
  }
  if (first || last->pair_confirm != view.pair_confirm) {
    // As with the disk alert, a default view overwrites the old texts once the confirmation has
    // gone.
    const app::PairConfirmView empty;
    const app::PairConfirmView& pair = view.pair_confirm ? *view.pair_confirm : empty;
    app_.set_pair_title(q(pair.title));
    app_.set_pair_body(q(pair.body));
    app_.set_pair_code(q(pair.code));
    app_.set_pair_name_warning(q(pair.name_warning.value_or(std::string())));
  }
  if (first || last->quit_open != view.quit_open) app_.set_quit_open(view.quit_open);
  if (first || last->language_name != view.language_name || last->language_label != view.language_label) {
    app_.set_language_name(q(view.language_name));
    app_.set_language_label(q(view.language_label));
  }

  if (first || last->menu.has_value() != view.menu.has_value()) app_.set_menu_open(view.menu.has_value());
  const bool menu_settled = !first && last->menu == view.menu;
  // Skips a menu that is unchanged or was closed and stays closed, including a first render
  // without one. When the menu has just closed, the block still runs once, with the default view
  // `closed`.
  if (!menu_settled && (view.menu || (!first && last->menu))) {
    const app::LanguageMenuView closed;
    const app::LanguageMenuView& menu = view.menu ? *view.menu : closed;
    // Compared with the property, which the search field writes as the user types.
    const QString query = q(menu.query);
    if (app_.menu_query() != query) app_.set_menu_query(query);
    app_.set_menu_searching(menu.searching);
    app_.set_menu_system_chosen(menu.system_chosen);
    app_.set_menu_system_name(q(menu.system_name));
    app_.set_menu_heading(q(menu.heading));
    app_.set_menu_count_text(q(menu.count_text));
    app_.set_menu_no_match_text(q(menu.no_match));
    std::vector<LanguageRowRow> rows;
    rows.reserve(menu.rows.size());
    for (const app::LanguageRow& row : menu.rows) rows.push_back(language_row(row));
    sync_equal_rows(menu_rows_, std::move(rows));
  }

  // Without a pairing view nothing is written here, and the properties keep their last values.
  if (view.pairing) {
    const app::PairingView& pairing = *view.pairing;
    // Null on the first render and when the previous view had no pairing, so a pairing that
    // returns has all its properties written again.
    const app::PairingView* before = first || !last->pairing ? nullptr : &*last->pairing;
    if (before == nullptr || before->countdown != pairing.countdown) app_.set_code_countdown_text(q(pairing.countdown));
    if (before == nullptr || !(before->life == pairing.life)) app_.set_code_life(pairing.life);
    if (before == nullptr || before->network_hint != pairing.network_hint) app_.set_network_hint(q(pairing.network_hint));
    // The image is drawn again only for a new text, not each time the countdown changes.
    if (before == nullptr || before->qr_text != pairing.qr_text) app_.set_pairing_qr(adapters::qr::qr_image(pairing.qr_text));
    if (before == nullptr || before->copy_label != pairing.copy_label) app_.set_copy_label(q(pairing.copy_label));
    if (before == nullptr || before->this_computer != pairing.this_computer) app_.set_this_computer_text(q(pairing.this_computer));
    if (before == nullptr || before->has_devices != pairing.has_devices) app_.set_has_devices(pairing.has_devices);
  }

  last_view_ = view;
}

}  // namespace holvane_desktop::ui

/*
 * Turns each event into state changes and an ordered list of effects. `handle` visits the event to
 * pick the matching `on` overload, then slips in a clipboard clear if one is pending. Handlers
 * answer with an empty list when the event does not apply, often because `started()` finds no
 * pairing token yet or a dialog is open. Outside work carries a serial, so an answer that a newer
 * request has overtaken is ignored. `render()` captures the view at the moment of the call, so it
 * comes after the state changes it should show.
 */
#include "core/app/app_core.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/utf8.hpp"
#include "core/app/compare.hpp"

namespace holvane_core::app {
namespace {

using holvane_base::Duration;

template <typename T, size_t I = 0>
constexpr size_t event_number() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Event>, T>) {
    return I;
  } else {
    return event_number<T, I + 1>();
  }
}

// Tray, window and About events, which are dropped once a quit has been decided.
bool dropped_while_quitting(size_t number) {
  // The range depends on the order of alternatives in Event: whatever stands between these two,
  // both included, is dropped. Moving or inserting an alternative there changes what is ignored
  // during a quit.
  return (number >= event_number<event::TrayHostChanged>() && number <= event_number<event::TerminationSignal>()) ||
         number == event_number<event::OpenAbout>();
}

// The first `limit` characters of `text`; ill-formed UTF-8 is made lossy first.
std::string first_chars(const std::string& text, size_t limit) {
  // Repairing the text first means that each `decode` step moves by one whole character, so the
  // cut at `pos` cannot split one. The limit counts code points, not bytes.
  std::string valid = holvane_base::utf8::is_valid(text) ? text : holvane_base::utf8::from_lossy(text);
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < valid.size(); ++n) holvane_base::utf8::decode(valid, pos);
  valid.resize(pos);
  return valid;
}

}  // namespace

AppCore AppCore::with_registry(registry::DeviceRegistry registry) { return AppCore(std::move(registry)); }

std::vector<Effect> AppCore::handle(Event event) {
  if (quitting_ && dropped_while_quitting(event.index())) return {};
  std::vector<Effect> list = std::visit([this](const auto& e) { return on(e); }, event);
  // A handler only marks clipboard text as stale; the clearing effect is added here, whichever
  // handler ran. A moved-from optional still holds a value, so the reset is needed to stop the
  // next event from clearing again.
  if (clipboard_stale_) {
    effect::ClearClipboard clear{std::move(*clipboard_stale_)};
    clipboard_stale_.reset();
    const auto last_render =
        std::find_if(list.rbegin(), list.rend(), [](const Effect& fx) { return std::holds_alternative<effect::Render>(fx); });
    if (last_render == list.rend()) {
      list.emplace_back(std::move(clear));
    } else {
      // The base of a reverse iterator points one past its element, so std::prev gives the Render
      // itself. A list of SaveDevices, Render becomes SaveDevices, ClearClipboard, Render.
      list.emplace(std::prev(last_render.base()), std::move(clear));
    }
  }
  return list;
}

// Pauses and missing folders are laid over a copy of the entries. The registry keeps the
// configured folder, which counts again once the device leaves `unavailable_folders_`.
std::vector<GateEntry> AppCore::gate_entries() const {
  std::vector<GateEntry> entries = registry_.gate_entries(now_);
  for (GateEntry& entry : entries) {
    if (paused_.contains(entry.id)) entry.paused = true;
    if (unavailable_folders_.contains(entry.id)) entry.folder.reset();
  }
  return entries;
}

protocol::pairing::PairPayload AppCore::payload_for(const PairingToken& token) const {
  protocol::pairing::PairPayload payload;
  // Without an IPv4 address the host list stays empty, and the payload is still built.
  if (network_.ipv4) payload.hosts.push_back(*network_.ipv4);
  payload.port = port_;
  payload.fingerprint = own_fingerprint_;
  payload.token = token.token;
  payload.expires = token.expires.unix_secs_or_zero();
  return payload;
}

std::string AppCore::pairing_payload_text() const { return token_ ? payload_for(*token_).encode() : std::string(); }

const registry::Device* AppCore::device(const DeviceId& id) const {
  for (const registry::Device& d : registry_.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Casting const away is legal because this overload runs on a non-const core. The pointer leads
// into the registry's own list and must not be kept across adding or removing devices.
registry::Device* AppCore::device(const DeviceId& id) {
  return const_cast<registry::Device*>(std::as_const(*this).device(id));
}

const registry::Device* AppCore::device_with_fingerprint(const Fingerprint& fingerprint) const {
  for (const registry::Device& d : registry_.devices) {
    if (d.fingerprint == fingerprint) return &d;
  }
  return nullptr;
}

registry::Device* AppCore::device_with_fingerprint(const Fingerprint& fingerprint) {
  return const_cast<registry::Device*>(std::as_const(*this).device_with_fingerprint(fingerprint));
}

void AppCore::close_menu() {
  menu_open_ = false;
  language_query_.clear();
}

Effect AppCore::save_devices(const registry::DeviceRegistry& stored) {
  // The flag is cleared when the save is requested, not when it succeeds. A failure is remembered
  // separately, in `save_owed_`, once DevicesSaved arrives.
  registry_dirty_ = false;
  return effect::SaveDevices{stored.to_snapshot(), removal_unsaved_};
}

// The store's answer to the last SaveDevices: a failed save is owed until a later one succeeds.
std::vector<Effect> AppCore::on(const event::DevicesSaved& e) {
  save_owed_ = !e.saved;
  // A failed save leaves `removal_unsaved_` set, so the next SaveDevices carries it again.
  if (e.saved) removal_unsaved_ = false;
  return pairing_saved(e.saved);
}

// Start-up and the tick.

std::vector<Effect> AppCore::on(const event::Started& e) {
  network_ = e.network;
  port_ = e.port;
  own_fingerprint_ = e.own_fingerprint;
  now_ = e.now;
  utc_offset_minutes_ = e.utc_offset_minutes;
  rotate(e.token);
  show_devices_ = !registry_.devices.empty();
  const bool expired_changed = refresh_expired();
  std::vector<Effect> list = measure_folders();
  // The archive check may alter the registry, so it runs before the save takes its snapshot.
  auto [registry_changed, jobs] = archive_check();
  if (registry_changed) list.push_back(save_devices());
  for (archive::ArchiveJob& job : jobs) list.emplace_back(effect::ArchiveFolder{std::move(job)});
  // The gate update goes to the front, ahead of measuring, saving and archiving, so the server's
  // list of devices is refreshed first.
  if (expired_changed) list.emplace(list.begin(), effect::UpdateGate{gate_entries()});
  list.push_back(render());
  return list;
}

std::vector<Effect> AppCore::on(const event::Tick& e) {
  if (!started()) return {};
  now_ = e.now;
  utc_offset_minutes_ = e.utc_offset_minutes;
  if (token_due(now_)) rotate(e.token);
  if (copied_at_ && spaced(*copied_at_, now_, Duration::from_secs(2))) copied_at_.reset();
  bool registry_changed = false;
  std::vector<archive::ArchiveJob> jobs;
  if (archive_check_is_due(now_)) std::tie(registry_changed, jobs) = archive_check();
  const bool expired_changed = refresh_expired();

  std::vector<Effect> list = expire_sessions(now_);
  // One SaveDevices carries a full snapshot, so a second in the same tick would add nothing. The
  // archive check has already run, so its marks are in the registry before sessions are expired.
  const bool saves = std::any_of(list.begin(), list.end(),
                                 [](const Effect& fx) { return std::holds_alternative<effect::SaveDevices>(fx); });
  // A save the store did not take is tried again every tick until one succeeds.
  if ((registry_changed || save_owed_) && !saves) {
    // The save goes behind the leading ExpireSession effects. With two of them followed by
    // something else, it becomes the third entry.
    const auto after_expiries = std::find_if(
        list.begin(), list.end(), [](const Effect& fx) { return !std::holds_alternative<effect::ExpireSession>(fx); });
    list.insert(after_expiries, save_devices());
  }
  for (Effect& fx : remeasure_due(now_)) list.push_back(std::move(fx));
  for (Effect& fx : probe_due_disks(now_)) list.push_back(std::move(fx));
  for (archive::ArchiveJob& job : jobs) list.emplace_back(effect::ArchiveFolder{std::move(job)});
  if (auto denied = deny_unanswered_pair()) list.push_back(std::move(*denied));
  if (expired_changed) list.emplace(list.begin(), effect::UpdateGate{gate_entries()});
  list.push_back(render());
  return list;
}

// Screens and the pairing code.

std::vector<Effect> AppCore::on(const event::RenewNow& e) {
  if (!started()) return {};
  now_ = e.now;
  rotate(e.token);
  return {render()};
}

std::vector<Effect> AppCore::on(const event::AddDevice& e) {
  if (!started()) return {};
  now_ = e.now;
  rotate(e.token);
  show_devices_ = false;
  // AskRemove is accepted only while the device list is shown, so leaving the list also drops an
  // open removal question.
  removing_.reset();
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::BackToDevices& e) {
  // With no devices there is no list to return to, so the pairing screen stays.
  if (!started() || registry_.devices.empty()) return {};
  now_ = e.now;
  rotate(e.token);
  show_devices_ = true;
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::OpenPlayStore&) { return {effect::OpenUrl{std::string(kStorePageUrl)}}; }

// Removal.

std::vector<Effect> AppCore::on(const event::AskRemove& e) {
  if (!show_devices_ || device(e.device_id) == nullptr) return {};
  removing_ = e.device_id;
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::CancelRemove&) {
  if (!removing_) return {};
  removing_.reset();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::ConfirmRemove&) { return confirm_remove(); }

std::vector<Effect> AppCore::confirm_remove() {
  if (!removing_) return {};
  // The id is moved into a local before the reset, because `remove_device` takes a reference and
  // the optional's value is gone by then.
  const DeviceId id = std::move(*removing_);
  removing_.reset();
  return remove_device(id);
}

std::vector<Effect> AppCore::on(const event::Unpair& e) {
  if (!started()) return {};
  const registry::Device* d = device_with_fingerprint(e.fingerprint);
  if (d == nullptr) return {};
  // The id is copied because `d` points into the registry and would not survive the removal of its
  // entry.
  const DeviceId id = d->id;
  return remove_device(id);
}

// Folders and the notice dialog.

std::vector<Effect> AppCore::on(const event::ChooseFolder& e) { return choose_folder(e.device_id); }

std::vector<Effect> AppCore::on(const event::OpenFolder& e) { return open_folder(e.device_id); }

std::vector<Effect> AppCore::on(const event::FolderOpenFailed& e) {
  // One notice is shown at a time; a failure that arrives while another is open is dropped, not
  // queued.
  if (!started() || notice_) return {};
  notice_ = FolderNotice{FolderNotice::OpenFailed{e.folder}};
  return {render()};
}

std::vector<Effect> AppCore::on(const event::DismissFolderError&) {
  if (!notice_) return {};
  notice_.reset();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::FolderChecked& e) {
  // This comes before the guards, so the device leaves `choosing_folder_` even when the refusal
  // itself cannot be shown.
  choosing_folder_.erase(e.device_id);
  if (!started() || notice_) return {};
  notice_ = FolderNotice{FolderNotice::Refused{e.folder, e.reason}};
  return {render()};
}

std::vector<Effect> AppCore::on(const event::FolderPicked& e) { return folder_picked(e.device_id, e.folder); }

std::vector<Effect> AppCore::on(const event::FolderMeasured& e) {
  return folder_measured(e.measurement, e.device_id, e.serial);
}

// What the server reports.

std::vector<Effect> AppCore::on(const event::Seen& e) {
  if (!started()) return {};
  registry::Device* d = device_with_fingerprint(e.fingerprint);
  if (d == nullptr) return {};
  d->last_seen = e.now;
  now_ = e.now;
  seen_.insert(d->id);
  // Being seen only marks the registry as dirty. The new time is written with the next save, at
  // the latest by Shutdown, which avoids a write for each contact.
  registry_dirty_ = true;
  return {render()};
}

std::vector<Effect> AppCore::on(const event::SyncOpened& e) {
  if (!started() || device(e.device_id) == nullptr) return {};
  now_ = e.now;
  // Opening a session counts as a disk check made now. The session then replaces an earlier one of
  // the same device, with all of its files still to come.
  last_disk_check_.insert_or_assign(e.device_id, e.now);
  sessions_.insert_or_assign(e.device_id, OpenSession{e.files, e.files, e.serial, e.now});
  return {render()};
}

std::vector<Effect> AppCore::on(const event::FileReceived& e) {
  const auto it = sessions_.find(e.device_id);
  // If session 7 was replaced by session 8, a late report with serial 7 ends here and cannot alter
  // the newer counts.
  if (it == sessions_.end() || it->second.serial != e.serial) return {};
  it->second.files_left = e.files_left;
  it->second.last_activity = e.now;
  now_ = e.now;
  return {render()};
}

std::vector<Effect> AppCore::on(const event::SyncClosed& e) { return sync_closed(e.device_id, e.serial); }

std::vector<Effect> AppCore::on(const event::FolderUnavailable& e) { return remeasure_folder(e.device_id); }

// Too-long paths: reported by the server, loaded from the index on demand.

std::vector<Effect> AppCore::on(const event::PathsTooLong& e) {
  if (!started() || device(e.device_id) == nullptr) return {};
  const uint64_t serial = take_serial();
  // A newer request overwrites the serial, so only the latest load is accepted. `after` is the
  // newest id the user dismissed, or 0 if there is none: after dismissing up to 40, the request
  // carries 40.
  too_long_loading_.insert_or_assign(e.device_id, serial);
  const auto dismissed = too_long_dismissed_.find(e.device_id);
  const int64_t after = dismissed == too_long_dismissed_.end() ? 0 : dismissed->second;
  return {effect::LoadTooLong{e.device_id, serial, after}};
}

std::vector<Effect> AppCore::on(const event::TooLongRowsLoaded& e) {
  const auto loading = too_long_loading_.find(e.device_id);
  if (loading == too_long_loading_.end() || loading->second != e.serial) return {};
  too_long_loading_.erase(loading);
  // The alerts are taken before the rows change, so that a load that leaves them the same causes
  // no redraw.
  const std::vector<TooLongAlert> before = too_long_alerts();
  if (e.rows.count == 0) {
    too_long_.erase(e.device_id);
  } else {
    too_long_.insert_or_assign(e.device_id, e.rows);
  }
  if (too_long_alerts() == before) return {};
  return {render()};
}

std::vector<Effect> AppCore::on(const event::ToggleTooLong& e) {
  if (!started() || !show_devices_ || removing_ || quit_confirm_open_ || notice_ || !too_long_.contains(e.device_id)) {
    return {};
  }
  // `erase` returns 0 when the device was not expanded, and only then is it inserted, which makes
  // this a toggle.
  if (!too_long_expanded_.erase(e.device_id)) too_long_expanded_.insert(e.device_id);
  return {render()};
}

std::vector<Effect> AppCore::on(const event::DismissTooLong& e) {
  if (!started() || !show_devices_ || removing_ || quit_confirm_open_ || notice_) return {};
  const auto rows = too_long_.find(e.device_id);
  if (rows == too_long_.end()) return {};
  // Copied first, since erasing the entry invalidates `rows`.
  const int64_t newest = rows->second.newest_id;
  too_long_.erase(rows);
  // Forgetting the load in flight keeps its answer, requested before this dismissal, from bringing
  // the rows back.
  too_long_loading_.erase(e.device_id);
  too_long_expanded_.erase(e.device_id);
  too_long_dismissed_.insert_or_assign(e.device_id, newest);
  return {effect::ForgetTooLong{e.device_id, newest}, render()};
}

// Disk space and archiving.

std::vector<Effect> AppCore::on(const event::DiskProbed& e) { return disk_probed(e.space, e.device_id, e.serial); }

std::vector<Effect> AppCore::on(const event::ProbeAbandoned& e) {
  if (!started()) return {};
  const auto it = probing_.find(e.device_id);
  // Only the probe with this serial is forgotten; a newer one for the same device stays
  // registered.
  if (it != probing_.end() && it->second == e.serial) probing_.erase(it);
  return {};
}

std::vector<Effect> AppCore::on(const event::DiskFull& e) { return disk_full(e); }

std::vector<Effect> AppCore::on(const event::CheckDiskAgain&) { return check_disk_again(); }

std::vector<Effect> AppCore::on(const event::ArchiveFinished& e) {
  return archive_finished(e.folder, e.serial, e.outcome);
}

std::vector<Effect> AppCore::on(const event::NetworkChanged& e) {
  if (!started() || e.network == network_) return {};
  network_ = e.network;
  return {render()};
}

// Window, tray and quitting.

std::vector<Effect> AppCore::on(const event::TrayHostChanged& e) { return tray_host_changed(e.present); }

std::vector<Effect> AppCore::tray_host_changed(bool present) {
  // Recorded even before start-up. If the tray disappears while the window is hidden in it, the
  // user would have no way back, so the window is shown again.
  tray_present_ = present;
  if (!present && hidden_to_tray_) {
    hidden_to_tray_ = false;
    return {effect::ShowWindow{}};
  }
  return {};
}

std::vector<Effect> AppCore::on(const event::CloseRequested&) { return close_requested(); }

std::vector<Effect> AppCore::close_requested() {
  if (!started() || quit_confirm_open_) return {};
  // With a tray, closing merely hides the window, and the flag lets `tray_host_changed` bring it
  // back. Without one, closing would end the program, so the user is asked first.
  if (tray_present_) {
    hidden_to_tray_ = true;
    return {effect::AnswerClose{}};
  }
  quit_confirm_open_ = true;
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::CancelQuit&) {
  if (!quit_confirm_open_) return {};
  quit_confirm_open_ = false;
  return {render()};
}

std::vector<Effect> AppCore::on(const event::ConfirmQuit&) {
  if (!quit_confirm_open_) return {};
  return quit();
}

std::vector<Effect> AppCore::on(const event::TrayChoice& e) {
  switch (e.action) {
    case ports::TrayAction::OpenWindow: return show_window();
    case ports::TrayAction::About: return open_about();
    case ports::TrayAction::Quit: return quit();
  }
  return {};
}

std::vector<Effect> AppCore::on(const event::ShowWindow&) { return show_window(); }

std::vector<Effect> AppCore::on(const event::TerminationSignal&) { return quit(); }

std::vector<Effect> AppCore::on(const event::OpenAbout&) { return open_about(); }

std::vector<Effect> AppCore::show_window() {
  if (!started()) return {};
  hidden_to_tray_ = false;
  return {effect::ShowWindow{}};
}

std::vector<Effect> AppCore::open_about() {
  if (!started()) return {};
  return {effect::OpenAbout{}};
}

std::vector<Effect> AppCore::quit() {
  // Unlike `show_window` and `open_about`, this works before start-up. The flag makes `handle`
  // drop a second TerminationSignal, so it yields no second Quit.
  quitting_ = true;
  return {effect::Quit{}};
}

// The waiting server request ends on its own once its answer channel closes. A pairing whose
// save has not been answered is not kept, whatever that save did.
std::vector<Effect> AppCore::on(const event::Shutdown&) {
  pending_pair_.reset();
  if (saving_pair_) {
    saving_pair_.reset();
    // Forces one more save from the registry as it stands, to replace whatever the unanswered save
    // wrote. This happens before the `started()` test so that the pairing state is cleared in
    // either case.
    save_owed_ = true;
  }
  if (!started()) return {};
  std::vector<Effect> list;
  if (registry_dirty_ || save_owed_) list.push_back(save_devices());
  if (clipboard_) {
    list.emplace_back(effect::ClearClipboard{std::move(*clipboard_)});
    clipboard_.reset();
  }
  return list;
}

// The language menu.

std::vector<Effect> AppCore::on(const event::ToggleLanguageMenu&) {
  if (!started() || quit_confirm_open_ || removing_) return {};
  menu_open_ = !menu_open_;
  // Cleared on opening and on closing, so the menu starts with an empty query each time.
  language_query_.clear();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::CloseLanguageMenu&) {
  if (!started() || !menu_open_) return {};
  close_menu();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::LanguageQueryChanged& e) {
  if (!started() || !menu_open_) return {};
  std::string query = first_chars(e.text, kQueryLimit);
  // The comparison uses the shortened text: with 64 characters held, typing a 65th at the end
  // gives the same query and no redraw.
  if (query == language_query_) return {};
  language_query_ = std::move(query);
  return {render()};
}

std::vector<Effect> AppCore::on(const event::ClearLanguageQuery&) {
  if (!started() || !menu_open_ || language_query_.empty()) return {};
  language_query_.clear();
  return {render()};
}

std::vector<Effect> AppCore::on(const event::ChooseLanguage& e) {
  if (!started() || !menu_open_) return {};
  // The menu closes on any choice, which is why the paths that change no language still render.
  close_menu();
  i18n::Lang active;
  if (!e.language) {
    if (!chosen_language_) return {render()};
    chosen_language_.reset();
    active = system_language_;
  } else if (e.language == chosen_language_) {
    return {render()};
  } else {
    chosen_language_ = e.language;
    active = *e.language;
  }
  std::vector<Effect> list;
  // The choice can change while the language does not. If the system language is active and the
  // user picks that same language explicitly, nothing is applied, but the choice is stored.
  // `language_` is set before `render()` so that the view uses the new language.
  if (active != language_) {
    language_ = active;
    list.emplace_back(effect::ApplyLanguage{active});
  }
  list.emplace_back(effect::StoreLanguage{e.language});
  list.push_back(render());
  return list;
}

}  // namespace holvane_core::app

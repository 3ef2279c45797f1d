// Download folders, their measurement and the sync sessions the server reports.
#include <utility>

#include "core/app/app_core.hpp"
#include "core/app/compare.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"

namespace holvane_core::app {
namespace {

using holvane_base::Duration;

// A folder that stays unreadable or unavailable is measured again this often at most.
constexpr Duration kRemeasureSpacing = Duration::from_secs(30);
// A session without activity for this long is ended.
constexpr Duration kSessionIdle = Duration::from_secs(600);

}  // namespace

// One dialog per device at a time: the id stays in choosing_folder_ until folder_picked takes the
// answer, cancelled or not, or the device is removed. Nothing opens off the devices screen or
// while a removal is being confirmed.
std::vector<Effect> AppCore::choose_folder(const DeviceId& id) {
  if (!show_devices_ || removing_ || choosing_folder_.contains(id)) return {};
  const registry::Device* d = device(id);
  if (d == nullptr) return {};
  std::string title =
      i18n::fill(i18n::text(language_, i18n::entry::choose_folder_dialog_title), {{"name", i18n::isolated(display_name(*d))}});
  choosing_folder_.insert(id);
  return {effect::PickFolder{id, std::move(title)}};
}

// A visible notice or an open quit question blocks this as well, which choose_folder does not
// check.
std::vector<Effect> AppCore::open_folder(const DeviceId& id) {
  if (!can_open_folders_ || !show_devices_ || removing_ || quit_confirm_open_ || notice_) return {};
  const registry::Device* d = device(id);
  if (d == nullptr || !d->folder) return {};
  return {effect::OpenFolder{id, *d->folder}};
}

// Erasing the id comes before every check, so a cancelled or refused pick still lets the dialog
// open again. Picking the same folder once more is not a no-op: it lifts a pause and measures
// afresh, but leaves a running session alone.
std::vector<Effect> AppCore::folder_picked(const DeviceId& id, const std::optional<std::filesystem::path>& folder) {
  choosing_folder_.erase(id);
  if (!folder || !registry::is_valid_folder(*folder)) return {};
  registry::Device* d = device(id);
  if (d == nullptr) return {};

  // Must be worked out before the next line overwrites the old folder; it decides below whether
  // the open session ends.
  const bool changed = !d->folder || !same_folder(*d->folder, *folder);
  d->folder = *folder;
  d->folder_size.reset();
  // The previous period is marked as already archived for the picked folder; when no periods are
  // known the mark is cleared.
  const auto periods = archive_periods();
  d->archived_through = periods ? std::optional(periods->previous) : std::nullopt;
  // Everything learned about the former folder goes, since these sets are keyed by device and not
  // by path. The fresh serial also makes the answer of a measurement still running for the old
  // folder stale.
  unreadable_folders_.erase(id);
  unavailable_folders_.erase(id);
  measure_retry_.erase(id);
  paused_.erase(id);
  probing_.erase(id);
  const uint64_t serial = take_serial();
  measuring_.insert_or_assign(id, serial);

  std::vector<Effect> list{save_devices()};
  if (changed) {
    if (const auto session = sessions_.extract(id)) list.emplace_back(effect::ExpireSession{id, session.mapped().serial});
  }
  // Built after the state changes above, so the gate sees the new folder and the lifted pause.
  list.emplace_back(effect::UpdateGate{gate_entries()});
  list.emplace_back(effect::MeasureFolder{id, *folder, serial});
  list.push_back(render());
  return list;
}

// Only the newest measurement of a device counts. If 7 was running when a pick started 8,
// measuring_ holds 8: the answer to 7 is dropped here and the answer to 8 is applied.
std::vector<Effect> AppCore::folder_measured(const FolderMeasurement& result, const DeviceId& id, uint64_t serial) {
  const auto it = measuring_.find(id);
  if (it == measuring_.end() || it->second != serial) return {};
  measuring_.erase(it);
  registry::Device* d = device(id);
  if (d == nullptr) return {};

  // Snapshots for the comparisons at the end: a result that changes nothing is neither saved nor
  // drawn again.
  const std::optional<FolderView> view_before = folder_view(*d);
  const bool unavailable_before = unavailable_folders_.contains(id);
  const std::optional<uint64_t> size_before = d->folder_size;

  const bool unavailable = std::holds_alternative<FolderMeasurement::Unavailable>(result.value);
  if (const auto* size = std::get_if<FolderMeasurement::Size>(&result.value)) {
    unreadable_folders_.erase(id);
    unavailable_folders_.erase(id);
    measure_retry_.erase(id);
    d->folder_size = size->bytes;
  } else if (unavailable) {
    // Unlike an unreadable folder, an unavailable one keeps its last known size. The two sets
    // exclude each other, so each branch clears the one it does not fill.
    unreadable_folders_.erase(id);
    unavailable_folders_.insert(id);
    // Starts the waiting time that remeasure_due checks before it tries this folder again.
    measure_retry_.insert_or_assign(id, now_);
    paused_.erase(id);
    probing_.erase(id);
  } else {
    d->folder_size.reset();
    unreadable_folders_.insert(id);
    unavailable_folders_.erase(id);
    measure_retry_.insert_or_assign(id, now_);
  }
  forget_unused_archive_folders();

  std::vector<Effect> list;
  if (d->folder_size != size_before) list.push_back(save_devices());
  // A session cannot go on without its folder, so it ends even if the folder was already marked
  // unavailable; the gate is updated only when that mark flips.
  if (unavailable) {
    if (const auto session = sessions_.extract(id)) list.emplace_back(effect::ExpireSession{id, session.mapped().serial});
  }
  if (unavailable_folders_.contains(id) != unavailable_before) list.emplace_back(effect::UpdateGate{gate_entries()});
  if (folder_view(*d) != view_before) list.push_back(render());
  return list;
}

// Replaces the serial of a measurement still under way, whose answer folder_measured then ignores.
// Gives nothing before the start or for a device without a folder.
std::vector<Effect> AppCore::remeasure_folder(const DeviceId& id) {
  if (!started()) return {};
  const registry::Device* d = device(id);
  if (d == nullptr || !d->folder) return {};
  const uint64_t serial = take_serial();
  measuring_.insert_or_assign(id, serial);
  return {effect::MeasureFolder{id, *d->folder, serial}};
}

std::vector<Effect> AppCore::measure_folders() {
  std::vector<Effect> list;
  for (const registry::Device& d : registry_.devices) {
    if (!d.folder) continue;
    const uint64_t serial = take_serial();
    measuring_.insert_or_assign(d.id, serial);
    list.emplace_back(effect::MeasureFolder{d.id, *d.folder, serial});
  }
  return list;
}

// In contrast to remeasure_folder, a running measurement is left to finish. A folder that failed
// at 12:00:00 is passed over at 12:00:10; one without a retry time is measured at once.
std::vector<Effect> AppCore::remeasure_due(TimePoint now) {
  std::vector<Effect> list;
  for (const registry::Device& d : registry_.devices) {
    if (!unavailable_folders_.contains(d.id) && !unreadable_folders_.contains(d.id)) continue;
    if (measuring_.contains(d.id) || !d.folder) continue;
    if (const auto retry = measure_retry_.find(d.id);
        retry != measure_retry_.end() && !spaced(retry->second, now, kRemeasureSpacing)) {
      continue;
    }
    measure_retry_.insert_or_assign(d.id, now);
    const uint64_t serial = take_serial();
    measuring_.insert_or_assign(d.id, serial);
    list.emplace_back(effect::MeasureFolder{d.id, *d.folder, serial});
  }
  return list;
}

// A close with an old serial leaves the current session open but still measures the folder. Only
// the matching close saves outstanding registry changes and redraws.
std::vector<Effect> AppCore::sync_closed(const DeviceId& id, uint64_t serial) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.serial != serial) return remeasure_folder(id);
  sessions_.erase(it);
  std::vector<Effect> list;
  if (registry_dirty_) list.push_back(save_devices());
  for (Effect& fx : remeasure_folder(id)) list.push_back(std::move(fx));
  list.push_back(render());
  return list;
}

// Collects the idle sessions first, then ends them all, saves at most once and measures their
// folders. With the last activity at 10:00:00 a session survives 10:09:59 and ends at 10:10:00. No
// render is among the effects.
std::vector<Effect> AppCore::expire_sessions(TimePoint now) {
  std::vector<DeviceId> idle;
  for (const registry::Device& d : registry_.devices) {
    // A paused device's session does not expire, however long it is quiet.
    if (paused_.contains(d.id)) continue;
    const auto it = sessions_.find(d.id);
    if (it == sessions_.end()) continue;
    const auto since = now.duration_since(it->second.last_activity);
    // No duration means the last activity lies after `now` because the clock went back; the idle
    // time then starts over from `now`.
    if (!since) {
      it->second.last_activity = now;
    } else if (*since >= kSessionIdle) {
      idle.push_back(d.id);
    }
  }
  std::vector<Effect> list;
  for (const DeviceId& id : idle) {
    const auto session = sessions_.extract(id);
    list.emplace_back(effect::ExpireSession{id, session.mapped().serial});
  }
  if (!idle.empty() && registry_dirty_) list.push_back(save_devices());
  for (const DeviceId& id : idle) {
    for (Effect& fx : remeasure_folder(id)) list.push_back(std::move(fx));
  }
  return list;
}

}  // namespace holvane_core::app

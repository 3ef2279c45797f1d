// The disk space watch: pausing and resuming receiving by the free space of a folder's volume.
#include "core/app/app_core.hpp"
#include "core/app/compare.hpp"

namespace holvane_core::app {
namespace {

using holvane_base::Duration;

// A running device is paused at this much free space or less.
constexpr uint64_t kPauseAtOrBelow = 1'999'999'999;
// A paused device resumes above this much free space; in between nothing changes.
constexpr uint64_t kResumeAbove = 2'511'999'999;
// A device's disk is probed again no sooner than this after its last check.
constexpr Duration kProbeSpacing = Duration::from_secs(30);

}  // namespace

Effect AppCore::start_probing(const DeviceId& id, const std::filesystem::path& folder, TimePoint at) {
  const uint64_t serial = take_serial();
  probing_.insert_or_assign(id, serial);
  last_disk_check_.insert_or_assign(id, at);
  return effect::ProbeDisk{id, folder, serial};
}

std::vector<Effect> AppCore::probe_due_disks(TimePoint now) {
  std::vector<Effect> list;
  for (const registry::Device& d : registry_.devices) {
    if (!sessions_.contains(d.id) && !paused_.contains(d.id)) continue;
    if (!d.folder || unavailable_folders_.contains(d.id) || probing_.contains(d.id)) continue;
    if (const auto last = last_disk_check_.find(d.id);
        last != last_disk_check_.end() && !spaced(last->second, now, kProbeSpacing)) {
      continue;
    }
    list.push_back(start_probing(d.id, *d.folder, now));
  }
  return list;
}

std::vector<Effect> AppCore::check_disk_again() {
  if (!started()) return {};
  std::vector<Effect> list;
  for (const registry::Device& d : registry_.devices) {
    if (!paused_.contains(d.id) || unavailable_folders_.contains(d.id) || probing_.contains(d.id) || !d.folder) {
      continue;
    }
    list.push_back(start_probing(d.id, *d.folder, now_));
  }
  return list;
}

std::vector<Effect> AppCore::disk_probed(const std::optional<ports::DiskSpace>& space, const DeviceId& id,
                                         uint64_t serial) {
  const auto probe = probing_.find(id);
  if (probe == probing_.end() || probe->second != serial) return {};
  probing_.erase(probe);
  const auto pause = paused_.find(id);
  const bool was_paused = pause != paused_.end();

  if (!space) return was_paused ? remeasure_folder(id) : std::vector<Effect>{};
  if (was_paused && space->free > kResumeAbove) {
    paused_.erase(pause);
    // The idle time of the session starts again from the resume.
    if (const auto session = sessions_.find(id); session != sessions_.end()) session->second.last_activity = now_;
    return {effect::UpdateGate{gate_entries()}, render()};
  }
  if (was_paused) {
    const std::optional<DiskAlert> before = disk_alert();
    pause->second = Pause{space->free, space->total};
    return render_if_alert_changed(before);
  }
  if (space->free <= kPauseAtOrBelow) {
    paused_.insert_or_assign(id, Pause{space->free, space->total});
    return {effect::UpdateGate{gate_entries()}, render()};
  }
  return {};
}

std::vector<Effect> AppCore::disk_full(const event::DiskFull& report) {
  if (!started()) return {};
  const registry::Device* d = device(report.device_id);
  if (d == nullptr || !d->folder || !same_folder(*d->folder, report.folder) ||
      unavailable_folders_.contains(report.device_id)) {
    return {};
  }
  now_ = report.now;
  last_disk_check_.insert_or_assign(report.device_id, now_);
  probing_.erase(report.device_id);
  const std::optional<DiskAlert> before = disk_alert();
  const bool was_paused = paused_.contains(report.device_id);
  paused_.insert_or_assign(report.device_id, Pause{report.free, report.total});
  if (was_paused) return render_if_alert_changed(before);
  return {effect::UpdateGate{gate_entries()}, render()};
}

}  // namespace holvane_core::app

// Device removal and the expiry of pairings idle for 180 days.
#include <algorithm>
#include <utility>

#include "core/app/app_core.hpp"

namespace holvane_core::app {

std::vector<Effect> AppCore::remove_device(const DeviceId& id) {
  if (removing_ == id) removing_.reset();
  const auto it = std::find_if(registry_.devices.begin(), registry_.devices.end(),
                               [&](const registry::Device& d) { return d.id == id; });
  if (it == registry_.devices.end()) return {render()};
  std::optional<std::filesystem::path> folder = std::move(it->folder);
  registry_.devices.erase(it);

  // ForgetDevice ends the server side of an open session too, so no ExpireSession is sent.
  choosing_folder_.erase(id);
  measuring_.erase(id);
  unreadable_folders_.erase(id);
  unavailable_folders_.erase(id);
  measure_retry_.erase(id);
  sessions_.erase(id);
  seen_.erase(id);
  expired_.erase(id);
  paused_.erase(id);
  last_disk_check_.erase(id);
  probing_.erase(id);
  too_long_.erase(id);
  too_long_expanded_.erase(id);
  too_long_loading_.erase(id);
  too_long_dismissed_.erase(id);
  forget_unused_archive_folders();

  std::vector<Effect> list;
  list.push_back(save_devices());
  list.emplace_back(effect::UpdateGate{gate_entries()});
  list.emplace_back(effect::ForgetDevice{id, std::move(folder)});
  list.push_back(render());
  return list;
}

bool AppCore::refresh_expired() {
  const holvane_base::Duration limit = holvane_base::Duration::from_secs(registry::kIdleLimitSecs);
  std::set<DeviceId> expired;
  for (const registry::Device& d : registry_.devices) {
    const TimePoint last = d.last_seen ? std::max(d.paired_at, *d.last_seen) : d.paired_at;
    const auto idle = now_.duration_since(last);
    if (idle && *idle >= limit) expired.insert(d.id);
  }
  if (expired == expired_) return false;
  expired_ = std::move(expired);
  return true;
}

}  // namespace holvane_core::app

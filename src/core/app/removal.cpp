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

  removal_unsaved_ = true;
  std::vector<Effect> list;
  list.push_back(save_devices());
  list.emplace_back(effect::UpdateGate{gate_entries()});
  list.emplace_back(effect::ForgetDevice{id, std::move(folder)});
  list.push_back(render());
  return list;
}

// Expired are exactly the devices the registry no longer admits at the gate.
bool AppCore::refresh_expired() {
  const std::vector<GateEntry> admitted = registry_.gate_entries(now_);
  std::set<DeviceId> expired;
  for (const registry::Device& d : registry_.devices) {
    const bool is_admitted =
        std::any_of(admitted.begin(), admitted.end(), [&](const GateEntry& entry) { return entry.id == d.id; });
    if (!is_admitted) expired.insert(d.id);
  }
  if (expired == expired_) return false;
  expired_ = std::move(expired);
  return true;
}

}  // namespace holvane_core::app

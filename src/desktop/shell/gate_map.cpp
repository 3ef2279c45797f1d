/*
 * Holds the lookup of paired devices that readers consult under a shared lock. A rebuild prepares
 * the new map first, then compares it with the old one and swaps it in under the exclusive lock.
 * Ending outdated sync sessions and logging come afterwards, when readers can already use the new
 * map.
 */
#include "desktop/shell/gate_map.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "core/protocol.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
using holvane_server::gate::Fingerprint;
using holvane_server::gate::GateDevice;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

}  // namespace

GateDevices gate_map(std::vector<holvane_core::app::GateEntry> entries) {
  GateDevices map;
  for (holvane_core::app::GateEntry& e : entries) {
    map.insert_or_assign(e.fingerprint, GateDevice{e.id.str(), std::move(e.folder), e.paused});
  }
  return map;
}

bool GateMap::contains(const Fingerprint& fingerprint) const {
  std::shared_lock lock(mutex_);
  return !unreliable_ && devices_.contains(fingerprint);
}

std::optional<GateDevice> GateMap::device(const Fingerprint& fingerprint) const {
  std::shared_lock lock(mutex_);
  if (unreliable_) return std::nullopt;
  const auto it = devices_.find(fingerprint);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

GateDevices GateMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

void GateMap::rebuild(std::vector<holvane_core::app::GateEntry> entries, holvane_server::sync::Shared* sync) {
  std::map<Fingerprint, std::string> lookup;
  // Ids are copied before the entries are moved from below. The last entry wins here as in
  // `gate_map`, so both agree on a repeated fingerprint.
  for (const auto& e : entries) lookup.insert_or_assign(e.fingerprint, e.id.str());
  GateDevices next = gate_map(std::move(entries));

  std::vector<Fingerprint> revoked;  // ascending: the map's order
  std::vector<std::pair<std::string, bool>> pauses;
  {
    std::unique_lock lock(mutex_);
    unreliable_ = true;  // stays set only if what follows is interrupted
    for (const auto& [fingerprint, device] : devices_) {
      if (!next.contains(fingerprint)) revoked.push_back(fingerprint);
    }
    for (const auto& [fingerprint, device] : next) {
      const auto was = devices_.find(fingerprint);
      // A new device counts only if it starts paused, a known one if its flag differs: true before
      // and false now adds {id, false}.
      if (was == devices_.end() ? device.paused : was->second.paused != device.paused) pauses.emplace_back(device.device_id, device.paused);
    }
    std::stable_sort(pauses.begin(), pauses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    devices_ = std::move(next);
    unreliable_ = false;
  }

  // Runs after the swap, so a revoked certificate no longer passes `contains` while its session is
  // ended. A certificate that moved from device d1 to d2 is not in `revoked`, yet its d1 session
  // ends here.
  if (sync != nullptr) {
    auto sessions = sync->sessions();
    std::erase_if(sessions.table, [&](const auto& item) {
      const auto it = lookup.find(item.first);
      return it == lookup.end() || it->second != item.second.device_id;
    });
  }

  for (const Fingerprint& fingerprint : revoked) {
    log::info(kTarget, "revoked a device certificate", {{"fingerprint", holvane_core::protocol::fingerprint_hex(fingerprint)}});
  }
  for (const auto& [device_id, paused] : pauses) {
    log::info(kTarget, paused ? "paused receiving: the disk of its download folder is low" : "resumed receiving", {{"device_id", device_id}});
  }
}

}  // namespace holvane_desktop::shell

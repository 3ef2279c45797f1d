// The server's view of the paired devices, keyed by certificate fingerprint: owned by the shell,
// replaced whole on the UI thread, read by the server's tasks through the gate bridge.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/app/gate_entry.hpp"
#include "server/gate.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_desktop::shell {

using GateDevices = std::map<holvane_server::gate::Fingerprint, holvane_server::gate::GateDevice>;

// The map behind its reader-writer lock. While `unreliable` stands (a rebuild was interrupted
// while it held the write lock) readers answer as if the map were empty.
class GateMap {
 public:
  explicit GateMap(GateDevices devices) : devices_(std::move(devices)) {}

  bool contains(const holvane_server::gate::Fingerprint& fingerprint) const;
  std::optional<holvane_server::gate::GateDevice> device(const holvane_server::gate::Fingerprint& fingerprint) const;
  // A copy of the whole map (for tests and diagnostics).
  GateDevices snapshot() const;

  // Replaces the map with `entries`, ends the sync sessions whose certificate left the map or
  // now belongs to another device (when `sync` is given), then logs the revoked certificates and
  // the pause changes, each sorted.
  void rebuild(std::vector<holvane_core::app::GateEntry> entries, holvane_server::sync::Shared* sync);

 private:
  mutable std::shared_mutex mutex_;
  GateDevices devices_;
  bool unreliable_ = false;
};

// The map of `entries` in list order; a later entry with the same fingerprint replaces an earlier one.
GateDevices gate_map(std::vector<holvane_core::app::GateEntry> entries);

}  // namespace holvane_desktop::shell

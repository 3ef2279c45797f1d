// The disk space watch: pausing and resuming receiving by the free space of a folder's volume.
#include "core/app/app_core.hpp"

namespace holvane_core::app {

std::vector<Effect> AppCore::disk_probed(const std::optional<ports::DiskSpace>&, const DeviceId&, uint64_t) {
  return {};
}

std::vector<Effect> AppCore::disk_full(const event::DiskFull&) { return {}; }

std::vector<Effect> AppCore::check_disk_again() { return {}; }

std::vector<Effect> AppCore::probe_due_disks(TimePoint) { return {}; }

}  // namespace holvane_core::app

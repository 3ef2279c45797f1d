/*
 * Two mutex-guarded tables keyed by device id: a map where a later request overwrites the earlier
 * generation, so older work stops matching, and a set that holds a device from enter until leave.
 */
#include "desktop/jobs/requests.hpp"

namespace holvane_desktop::jobs {

void NewestWalks::record(const std::string& device_id, uint64_t generation) {
  std::lock_guard lock(mutex_);
  newest_[device_id] = generation;
}

bool NewestWalks::is_newest(const std::string& device_id, uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto it = newest_.find(device_id);
  return it != newest_.end() && it->second == generation;
}

void NewestWalks::answered(const std::string& device_id, uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto it = newest_.find(device_id);
  // Erases only on a match: with 5 recorded and then 6, answered(5) finds 6 and keeps it for the
  // newer request.
  if (it != newest_.end() && it->second == generation) newest_.erase(it);
}

size_t NewestWalks::size() const {
  std::lock_guard lock(mutex_);
  return newest_.size();
}

bool HungProbes::enter(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  return devices_.insert(device_id).second;
}

void HungProbes::leave(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  devices_.erase(device_id);
}

bool HungProbes::contains(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return devices_.contains(device_id);
}

}  // namespace holvane_desktop::jobs

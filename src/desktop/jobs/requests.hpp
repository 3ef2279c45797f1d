// The requests the shell hands to the two long-lived workers, and the small shared tables the
// jobs keep with the UI thread: the newest measurement asked for per device and the devices whose
// disk probe has not returned. Each table's mutex is held for one lookup or update only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/archive/job.hpp"
#include "core/registry/device_id.hpp"
#include "desktop/jobs/frame.hpp"

namespace holvane_desktop::jobs {

using holvane_core::registry::DeviceId;

// One measurement request.
struct Walk {
  DeviceId device_id;
  std::filesystem::path folder;
  JobToken token;
  uint64_t generation = 0;
};

// One archive run request.
struct Archive {
  holvane_core::archive::ArchiveJob job;
  JobToken token;
};

// The generation of the newest measurement requested per device. The UI thread records before it
// sends; the measurement worker reads, and removes the entry after answering its generation.
class NewestWalks {
 public:
  void record(const std::string& device_id, uint64_t generation);
  bool is_newest(const std::string& device_id, uint64_t generation) const;
  // Removes the entry when it still holds `generation`.
  void answered(const std::string& device_id, uint64_t generation);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> newest_;
};

// The devices whose disk probe is still inside the port's call.
class HungProbes {
 public:
  // Inserts the device; false when it was there already.
  bool enter(const std::string& device_id);
  void leave(const std::string& device_id);
  bool contains(const std::string& device_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> devices_;
};

}  // namespace holvane_desktop::jobs

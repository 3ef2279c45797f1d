// The free-space probe of the volume that holds a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace holvane_core::ports {

struct DiskSpace {
  uint64_t free = 0;   // bytes an unprivileged user may still write
  uint64_t total = 0;  // the volume's size in bytes

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

class DiskProbe {
 public:
  virtual ~DiskProbe() = default;
  // Nothing when the volume cannot be queried.
  virtual std::optional<DiskSpace> space(const std::filesystem::path& folder) const = 0;
};

}  // namespace holvane_core::ports

// Small adapters of the harness: the wall clock, fresh token bytes, the disk probe with its
// optional fixed figure, and the stderr log output with HOLVANE_LOG as its filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/time.hpp"
#include "core/ports/disk.hpp"
#include "core/protocol.hpp"
#include "core/registry/device_id.hpp"

namespace holvane_harness {

holvane_base::TimePoint wall_now();
// The local offset from UTC in minutes at `at`; 0 when the zone rules cannot place it.
int32_t utc_offset_minutes(holvane_base::TimePoint at);
holvane_core::protocol::TokenBytes fresh_token();
// A random 128-bit id, as the device id a pair attempt offers.
holvane_core::registry::DeviceId fresh_device_id();

// statvfs of the folder; with a fixed figure set, that many bytes are reported free.
class HarnessDisk final : public holvane_core::ports::DiskProbe {
 public:
  std::optional<holvane_core::ports::DiskSpace> space(const std::filesystem::path& folder) const override;
  void set_free_bytes(std::optional<uint64_t> free);

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> fixed_;
};

// Installs the stderr log subscriber (HOLVANE_LOG, default "info") and the panic hook.
void install_logging();

}  // namespace holvane_harness

// Small adapters of the harness: the disk probe with its optional fixed figure, and the stderr log
// output with HOLVANE_LOG as its filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/time.hpp"
#include "core/ports/disk.hpp"

namespace holvane_harness {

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

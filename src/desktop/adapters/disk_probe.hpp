// The free space of the volume that holds a folder, from statvfs. Blocking: called from a pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/ports/disk.hpp"

namespace holvane_desktop::adapters::disk {

// The volume's figures from its statistics: the fragment size (the block size when it is 0) times
// the available and the total block counts, each product saturating at the uint64 maximum. On a
// volume that counts inodes (`inodes_total` above 0; btrfs, for one, reports none) and has none
// left to an unprivileged user, nothing can be created whatever the blocks: nothing is free then.
holvane_core::ports::DiskSpace space_from(uint64_t fragment_size, uint64_t block_size, uint64_t blocks_available,
                                          uint64_t blocks_total, uint64_t inodes_total, uint64_t inodes_available);

class StatvfsDiskProbe final : public holvane_core::ports::DiskProbe {
 public:
  // Nothing, with two DEBUG lines, when the statistics cannot be read.
  std::optional<holvane_core::ports::DiskSpace> space(const std::filesystem::path& folder) const override;
};

}  // namespace holvane_desktop::adapters::disk

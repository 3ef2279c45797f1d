// The mount table as this process sees it, and the mount that holds a file: the folder module's
// one reader of each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace holvane_server::folder::detail {

// The mount that holds a file: its id (none before Linux 5.8, which names no mounts), whether that
// id is one the kernel never hands out again (asked for with `unique_id`; Linux 6.8 on), and the
// device number of its file system.
struct MountOf {
  std::optional<uint64_t> id;
  bool unique = false;
  dev_t device = 0;
};
// Of the file `fd` is open on.
std::expected<MountOf, holvane_base::IoError> mount_of(int fd, bool unique_id = false);
// Of what `p` leads to, links followed.
std::expected<MountOf, holvane_base::IoError> mount_of(const std::filesystem::path& p);

// One mount of /proc/self/mountinfo.
struct MountEntry {
  uint64_t id = 0;     // as MountOf names it without `unique_id`
  dev_t device = 0;    // of the mounted file system: its superblock's, which binds share
  std::string point;   // where it is mounted
  std::string type;    // "ext4", "fuse.fusefat", "fuseblk"
  std::string source;  // the source's path ("/dev/sdb1"); empty when it names none
  std::string root;    // the folder of its file system mounted there: "/" but for a bind or subvolume
  std::string subvolume;  // btrfs's subvol= option; empty for other types

  // The block device its source names (the source an absolute path to one); none for a file system
  // without a device (overlay, tmpfs, network shares, FUSE without one).
  std::optional<dev_t> block_device() const;
  // Whether it mounts a block device's own file system, its root or a btrfs subvolume: not a bind
  // of a folder, nor a file system without a device.
  bool whole_volume() const;
};

class MountTable {
 public:
  // Reads it; none when it cannot be read.
  static std::optional<MountTable> read();

  // The mount with that id, or the first of that file system's device; null when none is listed.
  const MountEntry* with_id(uint64_t id) const;
  const MountEntry* of_device(dev_t device) const;

 private:
  std::vector<MountEntry> entries_;
};

}  // namespace holvane_server::folder::detail

// Shared pieces of the folder module's sources.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "server/folder.hpp"

namespace holvane_server::folder::detail {

inline constexpr std::string_view kTarget = "holvane_server::folder";

inline FolderIdentity identity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

inline WriteRefusal io_refusal(int err) { return {WriteRefusal::Io{holvane_base::IoError::from_errno(err)}}; }
inline WriteRefusal io_refusal(holvane_base::IoError error) { return {WriteRefusal::Io{std::move(error)}}; }

void run_check_hook(std::string_view point, std::string_view name);

// One download folder of the record of learned mount points, and the record's bytes: a version
// and the folders, oldest use first. Paths that are not UTF-8 are left out of the bytes; reading
// refuses anything but that form (other members are skipped) and keeps the newest 64 folders.
// `beneath` is the mount point of the mount that held the mount point's directory when it was
// learned: where the folder's path falls through to while nothing is mounted at the point. Entries
// of earlier versions have none; the version before this one stored the numbers of the file system
// beneath as `underneath`, which is skipped. `uuid` is the UUID (or FAT or exFAT serial) of the file
// system mounted at the mount point then; empty when it named none or the entry is older. A folder
// last seen on the root file system has "/" as its mount point and nothing else.
struct LearnedMount {
  std::string folder;
  std::string mount_point;
  std::optional<std::string> beneath;
  std::string uuid;
  friend bool operator==(const LearnedMount&, const LearnedMount&) = default;
};
std::string learned_mounts_content(std::span<const LearnedMount> learned);
std::optional<std::vector<LearnedMount>> read_learned_mounts(std::span<const uint8_t> bytes);

// The UUID (or FAT or exFAT serial) of the volume on the block device `device`: the one udev
// recorded for the device, else, where this process can read the device, what libblkid reads there
// (from `node`, or the device's node under /dev), else the name of udev's link that leads to it;
// empty when none names one. The test sources of volume_of apply.
std::string uuid_of_device(dev_t device, const std::filesystem::path& node = {});

// The folder that holds `path`: its parent, or "." for a relative name.
std::filesystem::path holder_of(const std::filesystem::path& path);

}  // namespace holvane_server::folder::detail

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

// The file system a directory lies on, as it is told apart across restarts and reboots: its device
// number and the file system's own id (statfs f_fsid; from the volume's UUID on the common disk
// file systems), never the mount's id, which the next mount gets anew.
struct FileSystemId {
  uint64_t device = 0;
  uint64_t fsid = 0;
  friend bool operator==(const FileSystemId&, const FileSystemId&) = default;
};

// Whether the two name one file system: by their file-system ids where both have one (a device
// number may differ after a reboot), by their device numbers otherwise (FUSE reports no id).
bool same_file_system(const FileSystemId& a, const FileSystemId& b);

// prepare_folder's mount check of the folder (when `exists` is false, of the folder about to be
// made in its parent): false when it would lie on the file system underneath a mount point that
// has nothing mounted on it, one that /etc/fstab names or the one the folder was last seen
// through, in this run or an earlier one on the data folder, while the folder lies on the file
// system that held that point then. True otherwise, and the mount point it lies through now is
// remembered, in the data folder too when that changed.
bool on_its_mount(const std::filesystem::path& folder, bool exists, LearnedMounts& learned);

// One download folder of the record of learned mount points, and the record's bytes: a version
// and the folders, oldest use first. Paths that are not UTF-8 are left out of the bytes; reading
// refuses anything but that form (other members are skipped) and keeps the newest 64 folders.
// `underneath` is the file system that held the mount point's directory when it was learned; a
// record of the previous version has none, and its readers skip the member.
struct LearnedMount {
  std::string folder;
  std::string mount_point;
  std::optional<FileSystemId> underneath;
  friend bool operator==(const LearnedMount&, const LearnedMount&) = default;
};
std::string learned_mounts_content(std::span<const LearnedMount> learned);
std::optional<std::vector<LearnedMount>> read_learned_mounts(std::span<const uint8_t> bytes);

// Whether this run has flushed the folder's parent, making the folder or on its first use.
bool parent_flushed(const std::filesystem::path& folder);
void note_parent_flushed(const std::filesystem::path& folder);

// The folder that holds `path`: its parent, or "." for a relative name.
std::filesystem::path holder_of(const std::filesystem::path& path);

}  // namespace holvane_server::folder::detail

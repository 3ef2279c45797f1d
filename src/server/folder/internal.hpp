// Shared pieces of the folder module's sources.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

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

// prepare_folder's mount check of the folder (when `exists` is false, of the folder about to be
// made in its parent): false when it would lie on the file system underneath a mount point that
// has nothing mounted on it, one that /etc/fstab names or the one the folder was last seen
// through. True otherwise, and the mount point it lies through now is remembered.
bool on_its_mount(const std::filesystem::path& folder, bool exists);

// Whether this run has flushed the folder's parent, making the folder or on its first use.
bool parent_flushed(const std::filesystem::path& folder);
void note_parent_flushed(const std::filesystem::path& folder);

// The folder that holds `path`: its parent, or "." for a relative name.
std::filesystem::path holder_of(const std::filesystem::path& path);

}  // namespace holvane_server::folder::detail

// The volume a file or directory lies on, as the checks of a session's uploads compare it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>

#include "server/folder.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::folder {

namespace fs = std::filesystem;
using holvane_base::IoError;

std::expected<VolumeId, IoError> volume_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return std::unexpected(IoError::last_os_error());
  uint64_t fsid = 0;
  static_assert(sizeof volume.f_fsid == sizeof fsid);
  std::memcpy(&fsid, &volume.f_fsid, sizeof fsid);
  return VolumeId{.mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0,
                  .device = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor,
                  .fsid = fsid};
}

std::expected<VolumeId, IoError> volume_of(const fs::path& p) {
  const UniqueFd fd(retry_eintr([&] { return ::open(p.c_str(), O_PATH | O_CLOEXEC); }));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return volume_of(fd.get());
}

}  // namespace holvane_server::folder

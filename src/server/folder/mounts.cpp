// Volumes and mount points of download folders. A drive, a second disk or a network share that is
// not mounted leaves its mount point as an empty folder of the file system underneath: whatever is
// made or written there is hidden once the drive is mounted again.
#include <fcntl.h>
#include <libmount/libmount.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "server/folder.hpp"
#include "server/folder/internal.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::folder {
namespace {

namespace fs = std::filesystem;
namespace path = holvane_base::path;
using holvane_base::IoError;

struct TableUnref {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterFree {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
using Table = std::unique_ptr<libmnt_table, TableUnref>;

template <typename F>
void for_each_entry(libmnt_table* table, F&& f) {
  std::unique_ptr<libmnt_iter, IterFree> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!iter) return;
  libmnt_fs* entry = nullptr;
  while (mnt_table_next_fs(table, iter.get(), &entry) == 0) f(entry);
}

std::optional<std::string> real_path(const char* p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p, nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Where /etc/fstab mounts file systems (swap areas left out), links resolved where they can be.
std::vector<std::string> fstab_mount_points() {
  std::vector<std::string> points;
  Table table(mnt_new_table());
  if (!table || mnt_table_parse_fstab(table.get(), nullptr) != 0) return points;
  for_each_entry(table.get(), [&](libmnt_fs* entry) {
    const char* target = mnt_fs_get_target(entry);
    if (mnt_fs_is_swaparea(entry) || target == nullptr || !path::is_absolute(target)) return;
    points.push_back(real_path(target).value_or(target));
  });
  return points;
}

// The mount point, as this process sees it, of the mount with that id; nothing when the mount
// table does not list it, and no answer at all when the table cannot be read.
std::optional<std::optional<std::string>> mount_point_of(uint64_t mount_id) {
  Table table(mnt_new_table());
  if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return std::nullopt;
  std::optional<std::string> point;
  for_each_entry(table.get(), [&](libmnt_fs* entry) {
    const char* target = mnt_fs_get_target(entry);
    if (!point && target != nullptr && mnt_fs_get_id(entry) >= 0 && static_cast<uint64_t>(mnt_fs_get_id(entry)) == mount_id) {
      point = target;
    }
  });
  return point;
}

struct Seen {
  std::optional<std::string> mount_point;  // the one the folder lay through when last checked
  bool parent_flushed = false;
};

std::mutex seen_mutex;
std::map<std::string, Seen> seen;

}  // namespace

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

bool on_its_mount(const fs::path& folder) { return detail::on_its_mount(folder, true); }

namespace detail {

bool on_its_mount(const fs::path& folder, bool exists) {
  // The folder's place with links resolved, and the directory whose mount holds it.
  std::string resolved;
  std::string holder;
  if (exists) {
    auto real = real_path(folder.c_str());
    if (!real) return false;
    resolved = holder = *real;
  } else {
    const auto name = path::file_name(folder.native());
    if (!name) return false;
    auto real = real_path(holder_of(folder).c_str());
    if (!real) return false;
    holder = *real;
    resolved = (fs::path(holder) / std::string(*name)).native();
  }
  struct statx stx {};
  if (::statx(AT_FDCWD, holder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0) return false;
  // Without mount ids (kernels before 5.8) or a readable mount table nothing can be told.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return true;
  const auto listed = mount_point_of(stx.stx_mnt_id);
  if (!listed) return true;
  // Unmounted since the statx: examined again on the next call.
  if (!*listed) return false;
  const std::string& current = **listed;

  std::vector<std::string> expected = fstab_mount_points();
  std::lock_guard lock(seen_mutex);
  Seen& entry = seen[folder.native()];
  if (entry.mount_point) expected.push_back(*entry.mount_point);
  for (const std::string& point : expected) {
    // A mount point above the folder that the folder's own mount does not lie at or below has
    // nothing mounted on it.
    if (path::starts_with(resolved, point) && !path::starts_with(current, point)) return false;
  }
  entry.mount_point = current;
  return true;
}

bool parent_flushed(const fs::path& folder) {
  std::lock_guard lock(seen_mutex);
  const auto it = seen.find(folder.native());
  return it != seen.end() && it->second.parent_flushed;
}

void note_parent_flushed(const fs::path& folder) {
  std::lock_guard lock(seen_mutex);
  seen[folder.native()].parent_flushed = true;
}

}  // namespace detail
}  // namespace holvane_server::folder

#include "server/folder/mount_table.hpp"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

// Linux 6.8's mount id that is never handed out again; glibc's headers may not name it yet.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace holvane_server::folder::detail {
namespace {

std::expected<MountOf, holvane_base::IoError> statx_mount(int dir_fd, const char* path, int flags, bool unique_id) {
  struct statx stx {};
  const unsigned int mask = STATX_MNT_ID | (unique_id ? STATX_MNT_ID_UNIQUE : 0);
  if (::statx(dir_fd, path, flags | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0) {
    return std::unexpected(holvane_base::IoError::last_os_error());
  }
  MountOf mount{.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor)};
  if ((stx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) != 0) mount.id = stx.stx_mnt_id;
  mount.unique = (stx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  return mount;
}

// The value of the option `name` in `options`, taken as the last of them: all that follows its
// "=", commas and all; none when it is not there.
std::optional<std::string_view> last_option(std::string_view options, std::string_view name) {
  for (size_t at = 0; at <= options.size();) {
    const size_t end = std::min(options.find(',', at), options.size());
    const std::string_view option = options.substr(at, end - at);
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      return options.substr(at + name.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::expected<MountOf, holvane_base::IoError> mount_of(int fd, bool unique_id) {
  return statx_mount(fd, "", AT_EMPTY_PATH, unique_id);
}

std::expected<MountOf, holvane_base::IoError> mount_of(const std::filesystem::path& p) {
  return statx_mount(AT_FDCWD, p.c_str(), 0, false);
}

std::optional<MountTable> MountTable::read() {
  const std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(), &mnt_unref_table);
  if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return std::nullopt;
  const std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iter(mnt_new_iter(MNT_ITER_FORWARD), &mnt_free_iter);
  if (!iter) return std::nullopt;
  MountTable read;
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    const char* point = mnt_fs_get_target(fs);
    if (point == nullptr || mnt_fs_get_id(fs) < 0) continue;
    const char* type = mnt_fs_get_fstype(fs);
    const char* source = mnt_fs_get_srcpath(fs);
    const char* root = mnt_fs_get_root(fs);
    MountEntry entry{.id = static_cast<uint64_t>(mnt_fs_get_id(fs)),
                     .device = mnt_fs_get_devno(fs),
                     .point = point,
                     .type = type != nullptr ? type : "",
                     .source = source != nullptr ? source : "",
                     .root = root != nullptr ? root : ""};
    char* subvolume = nullptr;
    size_t length = 0;
    if (entry.type == "btrfs" && mnt_fs_get_option(fs, "subvol", &subvolume, &length) == 0 && subvolume != nullptr) {
      entry.subvolume.assign(subvolume, length);
      // libmount takes the kernel's escapes out of the options before it splits them, so a
      // subvolume whose name holds a comma is cut short there; btrfs shows its subvolume last.
      const char* options = mnt_fs_get_fs_options(fs);
      if (const auto whole = last_option(options != nullptr ? options : "", "subvol"); whole && *whole == entry.root) {
        entry.subvolume = *whole;
      }
    }
    read.entries_.push_back(std::move(entry));
  }
  return read;
}

std::optional<dev_t> MountEntry::block_device() const {
  struct stat st;
  if (!source.starts_with('/') || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

bool MountEntry::whole_volume() const {
  return block_device() && (root == "/" || (!subvolume.empty() && root == subvolume));
}

const MountEntry* MountTable::with_id(uint64_t id) const {
  for (const MountEntry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const MountEntry* MountTable::of_device(dev_t device) const {
  for (const MountEntry& entry : entries_) {
    if (entry.device == device) return &entry;
  }
  return nullptr;
}

}  // namespace holvane_server::folder::detail

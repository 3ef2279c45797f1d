// The volume a file or directory lies on, as the checks of a session's uploads compare it. Cards
// and sticks are taken out and put in again under a running session: what names a volume must
// name the drive, not the reader slot or the mount point it was put in.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "server/folder.hpp"
#include "server/folder/mount_table.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::folder {
namespace {

namespace fs = std::filesystem;
using holvane_base::IoError;

std::mutex g_sources_mutex;
VolumeSources g_sources;
std::atomic<bool> g_sources_set{false};

VolumeSources sources() {
  if (!g_sources_set.load(std::memory_order_relaxed)) return VolumeSources{};
  std::lock_guard lock(g_sources_mutex);
  return g_sources;
}

// The sequence number of the disk that holds the block device `device` (the whole disk's, for a
// partition); nothing before Linux 5.15 or where sysfs does not say. `disks` holds a folder per
// device, named MAJOR:MINOR, within its disk's folder for a partition.
std::optional<uint64_t> disk_sequence(dev_t device, const fs::path& disks) {
  const fs::path folder = disks / fmt::format("{}:{}", ::major(device), ::minor(device));
  struct stat st {};
  const bool partition = ::stat((folder / "partition").c_str(), &st) == 0;
  const fs::path file = partition ? folder / ".." / "diskseq" : folder / "diskseq";
  const UniqueFd fd(retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  char text[32];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), text, sizeof text - 1); });
  if (n <= 0) return std::nullopt;
  uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(text, text + n, sequence);
  if (error != std::errc{} || end == text || sequence == 0) return std::nullopt;
  return sequence;
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The name of the link in `links` that leads to the block device `device`; empty when none does.
std::string uuid_of(dev_t device, const fs::path& links) {
  const std::unique_ptr<DIR, DirClose> dir(::opendir(links.c_str()));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      return entry->d_name;
    }
  }
  return {};
}

// The block device a FUSE driver serves the mount `mount_id` (an id of the mount table) from,
// as the mount table's source names it.
std::optional<dev_t> fuse_source(uint64_t mount_id) {
  const auto table = detail::MountTable::read();
  const detail::MountEntry* entry = table ? table->with_id(mount_id) : nullptr;
  struct stat st;
  if (entry == nullptr || entry->source.empty() || ::stat(entry->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return std::nullopt;
  }
  return st.st_rdev;
}

}  // namespace

void set_volume_sources_for_tests(VolumeSources sources) {
  std::lock_guard lock(g_sources_mutex);
  g_sources = std::move(sources);
  g_sources_set.store(true);
}

std::expected<VolumeId, IoError> volume_of(int fd) {
  const VolumeSources from = sources();
  const auto mount = detail::mount_of(fd, from.unique_mount_ids);
  if (!mount) return std::unexpected(mount.error());
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return std::unexpected(IoError::last_os_error());
  uint64_t fsid = 0;
  static_assert(sizeof volume.f_fsid == sizeof fsid);
  std::memcpy(&fsid, &volume.f_fsid, sizeof fsid);
  VolumeId id{.mount = mount->id.value_or(0),
              .device = (static_cast<uint64_t>(::major(mount->device)) << 32) | ::minor(mount->device),
              .fsid = fsid};
  // Without the mount id that is never handed out again, the next volume put into the same slot
  // and mounted at the same place may get the mount id, the device number and the file-system id
  // this one had (xfs and exFAT take the device's number as their file-system id, FUSE drivers
  // report 0). The disk's sequence number tells the two apart: the kernel draws a new one for each
  // medium. Before it (Linux 5.15) the UUID udev names the volume's device by does, as long as no
  // two volumes share one (udev moves the link between them). Both are read on every call (the
  // sequence number some 10 us, a score of links some 20 us, a FUSE volume's look into the mount
  // table some 150 us more), as a cache would need a key that the next volume does not share. Other
  // volumes on an anonymous device (btrfs, tmpfs, network shares) keep what they have: btrfs's
  // file-system id comes from its UUID.
  if (!mount->unique) {
    std::optional<dev_t> device;
    if (::major(mount->device) != 0) {
      device = mount->device;
    } else if (volume.f_type == FUSE_SUPER_MAGIC && mount->id) {
      // A FUSE driver's volume lies on an anonymous device of its own.
      device = fuse_source(*mount->id);
    }
    if (device) {
      if (const auto sequence = disk_sequence(*device, from.disks)) {
        id.disk_sequence = *sequence;
      } else {
        id.serial = uuid_of(*device, from.uuid_links);
      }
    }
  }
  return id;
}

std::expected<VolumeId, IoError> volume_of(const fs::path& p) {
  const UniqueFd fd(retry_eintr([&] { return ::open(p.c_str(), O_PATH | O_CLOEXEC); }));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return volume_of(fd.get());
}

std::expected<VolumeId, IoError> volume_of_folder(const fs::path& folder) {
  // O_DIRECTORY has the kernel mount a drive that is mounted on demand, as walk_dirs's open does;
  // O_PATH alone stops at its placeholder.
  const UniqueFd fd(retry_eintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return volume_of(fd.get());
}

}  // namespace holvane_server::folder

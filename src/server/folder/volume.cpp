// The volume a file or directory lies on, as the checks of a session's uploads compare it. Cards
// and sticks are taken out and put in again under a running session: what names a volume must
// name the drive, not the reader slot or the mount point it was put in.
#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/folder.hpp"
#include "server/folder/internal.hpp"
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

// What the sysfs file `file` holds, as far as `buffer` takes it; empty when it cannot be read.
std::string_view read_attribute(const fs::path& file, std::span<char> buffer) {
  const UniqueFd fd(retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return {};
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
  return n > 0 ? std::string_view(buffer.data(), static_cast<size_t>(n)) : std::string_view();
}

// The sequence number in the sysfs file `file` (a disk's `diskseq`); nothing where it cannot be read.
std::optional<uint64_t> sequence_in(const fs::path& file) {
  char buffer[32];
  const std::string_view text = read_attribute(file, buffer);
  uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
  if (error != std::errc{} || end == text.data() || sequence == 0) return std::nullopt;
  return sequence;
}

// The disk that holds a block device: its folder in sysfs and its sequence number.
struct Disk {
  fs::path folder;
  uint64_t sequence = 0;
};

// The disk of the block device whose folder is `folder`: the device itself, or for a partition
// the disk whose folder holds the partition's (only a disk's folder has `diskseq`, and the folder
// that holds a disk's is none); nothing before Linux 5.15, which numbers no disks, or where sysfs
// does not say. Tried in that order, as the check for a partition would cost a look of its own.
std::optional<Disk> disk_of(const fs::path& folder) {
  if (const auto sequence = sequence_in(folder / "diskseq")) return Disk{folder, *sequence};
  fs::path holder = folder / "..";
  if (const auto sequence = sequence_in(holder / "diskseq")) return Disk{std::move(holder), *sequence};
  return std::nullopt;
}

// The folder in `disks` (one per block device, named MAJOR:MINOR) of the block device `device`.
fs::path folder_of(dev_t device, const fs::path& disks) { return disks / fmt::format("{}:{}", ::major(device), ::minor(device)); }

// The number of the device whose folder is `folder`, from its `dev` file ("MAJOR:MINOR").
std::optional<dev_t> device_in(const fs::path& folder) {
  char buffer[32];
  const std::string_view text = read_attribute(folder / "dev", buffer);
  const char* const last = text.data() + text.size();
  unsigned int major = 0;
  unsigned int minor = 0;
  const auto [colon, error] = std::from_chars(text.data(), last, major);
  if (error != std::errc{} || colon == text.data() || colon == last || *colon != ':') return std::nullopt;
  const auto [end, minor_error] = std::from_chars(colon + 1, last, minor);
  if (minor_error != std::errc{} || end == colon + 1) return std::nullopt;
  return ::makedev(major, minor);
}

uint64_t device_number(dev_t device) { return (static_cast<uint64_t>(::major(device)) << 32) | ::minor(device); }

// Whether the block device `device` may be mapped onto others (device mapper, md, bcache and the
// like, whose majors are handed out as they load). Loop devices, SCSI disks (USB sticks and card
// readers among them) and MMC cards serve a medium of their own: their folders list nothing under
// them, and are not read for it. A partition's major is its disk's (or blkext's, 259, which is
// read).
bool may_be_mapped(dev_t device) {
  const unsigned int major = ::major(device);
  const bool scsi_disk = major == SCSI_DISK0_MAJOR || (major >= SCSI_DISK1_MAJOR && major <= SCSI_DISK7_MAJOR) ||
                         (major >= SCSI_DISK8_MAJOR && major <= SCSI_DISK15_MAJOR);
  return !(major == LOOP_MAJOR || scsi_disk || major == MMC_BLOCK_MAJOR);
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Sysfs stacks mapped devices a few deep at most; a deeper stack (a loop in a folder laid out in
// place of sysfs) is cut there.
constexpr int kMappedDepth = 8;

// Adds the devices under the disk whose folder is `disk` (its slaves: what a device-mapper or md
// device is mapped onto), and those under them, each with its disk's sequence number.
void add_underlying(const fs::path& disk, const fs::path& disks, int depth, std::vector<VolumeId::Underlying>& out) {
  const fs::path slaves = disk / "slaves";
  const std::unique_ptr<DIR, DirClose> dir(::opendir(slaves.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const auto device = device_in(slaves / entry->d_name);
    if (!device) continue;
    const auto below = disk_of(folder_of(*device, disks));
    out.push_back({.device = device_number(*device), .disk_sequence = below ? below->sequence : 0});
    if (below && depth > 1 && may_be_mapped(*device)) add_underlying(below->folder, disks, depth - 1, out);
  }
}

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

struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

struct UdevUnref {
  void operator()(udev* context) const { udev_unref(context); }
};
struct UdevDeviceUnref {
  void operator()(udev_device* device) const { udev_device_unref(device); }
};

// The UUID udev recorded for the block device `device` itself when it probed it (ID_FS_UUID of its
// record under /run/udev, which every user may read); empty without udev (a container, a sandbox)
// or a record naming one. Unlike udev's link, which names one device per UUID, the record stays
// with its device when another of the same UUID comes (a copy of the drive, another member of a
// btrfs).
std::string recorded_uuid(dev_t device) {
  const std::unique_ptr<udev, UdevUnref> context(udev_new());
  if (!context) return {};
  const std::unique_ptr<udev_device, UdevDeviceUnref> record(udev_device_new_from_devnum(context.get(), 'b', device));
  if (!record) return {};
  const char* uuid = udev_device_get_property_value(record.get(), "ID_FS_UUID");
  return uuid != nullptr ? std::string(uuid) : std::string();
}

// The node of the block device `device` under /dev, as sysfs names it (DEVNAME in its uevent);
// empty when it does not or the node there is another device's.
fs::path node_of(dev_t device, const fs::path& disks) {
  char text[1024];
  const std::string_view lines = read_attribute(folder_of(device, disks) / "uevent", text);
  constexpr std::string_view kName = "DEVNAME=";
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(at, end - at);
    if (line.starts_with(kName)) {
      const std::string_view name = line.substr(kName.size());
      if (name.empty() || name.find("..") != std::string_view::npos) return {};
      const fs::path node = fs::path("/dev") / std::string(name);
      struct stat st;
      if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return {};
      return node;
    }
    at = end + 1;
  }
  return {};
}

// The UUID libblkid reads from the superblock on `node` (the block device `device`); empty when it
// cannot open it (no read access: a desktop user) or finds none.
std::string probed_uuid(dev_t device, const fs::path& node) {
  const UniqueFd fd(retry_eintr([&] { return ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return {};
  const std::unique_ptr<blkid_struct_probe, ProbeFree> probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0) return {};
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(probe.get()) != 0) return {};
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, &length) != 0 || value == nullptr) return {};
  // The length counts the terminating NUL.
  return std::string(value, ::strnlen(value, length));
}

// The block device a FUSE driver serves the mount `mount_id` (an id of the mount table) from,
// as the mount table's source names it.
std::optional<dev_t> fuse_source(uint64_t mount_id) {
  const auto table = detail::MountTable::read();
  const detail::MountEntry* entry = table ? table->with_id(mount_id) : nullptr;
  return entry != nullptr ? entry->block_device() : std::nullopt;
}

}  // namespace

void set_volume_sources_for_tests(VolumeSources sources) {
  std::lock_guard lock(g_sources_mutex);
  g_sources = std::move(sources);
  g_sources_set.store(true);
}

namespace detail {

std::string uuid_of_device(dev_t device, const fs::path& node) {
  const VolumeSources from = sources();
  if (from.udev_records) {
    if (std::string uuid = recorded_uuid(device); !uuid.empty()) return uuid;
  }
  if (from.read_devices) {
    if (std::string uuid = probed_uuid(device, node.empty() ? node_of(device, from.disks) : node); !uuid.empty()) return uuid;
  }
  return uuid_of(device, from.uuid_links);
}

}  // namespace detail

bool same_volume(const VolumeId& then, const VolumeId& now) {
  if (then.mount != now.mount || then.device != now.device || then.fsid != now.fsid || then.disk_sequence != now.disk_sequence ||
      then.underlying != now.underlying) {
    return false;
  }
  if (then.serial == now.serial) return true;
  return then.disk_sequence != 0 && (then.serial.empty() || now.serial.empty());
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
  VolumeId id{.mount = mount->id.value_or(0), .device = device_number(mount->device), .fsid = fsid};
  // Without the mount id that is never handed out again, the next volume put into the same slot
  // and mounted at the same place may get the mount id, the device number and the file-system id
  // this one had (xfs and exFAT take the device's number as their file-system id, FUSE drivers
  // report 0). The disk's sequence number tells the two apart: the kernel draws a new one for each
  // medium. A device-mapper device keeps its own when it is reloaded onto another card: the devices
  // under it (sysfs's slaves, and theirs), each by its number and its disk's sequence number, tell
  // that apart. Before sequence numbers (Linux 5.15) the volume's UUID does, and is read only there
  // (udev's record of its device, read from the device, or udev's link to it), as long as no two
  // volumes share one. All of it is read on every call, as a cache would need a key that
  // the next volume does not share: a call on a card's whole disk (one read of sysfs) some 13 us, a
  // partition's one read more, a mapped device two or three more a device under it, a FUSE volume's
  // look into the mount table some 150 us more; before 5.15 a score of links some 30-45 us, and
  // libblkid's read of the device where udev recorded nothing (as root without udev) 0.8-2 ms. Other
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
      if (const auto disk = disk_of(folder_of(*device, from.disks))) {
        id.disk_sequence = disk->sequence;
        if (may_be_mapped(*device)) {
          add_underlying(disk->folder, from.disks, kMappedDepth, id.underlying);
          std::ranges::sort(id.underlying);
        }
      } else {
        id.serial = detail::uuid_of_device(*device);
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

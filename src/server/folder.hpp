// Folder safety for the receiving side: every operation below a download folder goes through
// directory descriptors, never follows a symbolic link there and never enters the data folder.
// Also which folders may serve as download folders, hashing, modification times and placing a
// verified partial file under a free name. Blocking and stateless apart from the placing lock.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "base/time.hpp"
#include "core/registry/device_id.hpp"
#include "server/index_error.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::index {
class Index;
}  // namespace holvane_server::index

namespace holvane_server::folder {

// A directory's (device, inode) pair: two paths with the same identity are the same directory.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the directory at `path`, links followed (the data folder's forbidden identity).
std::expected<FolderIdentity, holvane_base::IoError> identity_of(const std::filesystem::path& path);

// A set of folder identities with randomly seeded hashing.
class DirSet {
 public:
  // Paths that cannot be examined are left out.
  explicit DirSet(std::span<const std::filesystem::path> paths);
  bool contains(uint64_t device, uint64_t inode) const;

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(const FolderIdentity& id) const;
  };
  std::unordered_set<FolderIdentity, Hash> ids_;
};

// Why a folder cannot serve as a download folder now; the callers turn it into their own answer.
struct FolderUnavailable {
  enum class Reason : uint8_t {
    DriveAway,    // it would lie under the empty mount point of a drive that is away
    OtherDrive,   // another file system than the one it was last seen on is mounted at its mount point
    Unreadable,   // it, or what holds it, cannot be examined or made
    NotWritable,  // a read-only file system, or no write access
    AppFiles,     // it lies in the data folder or holds it or the program's folder
  };
  Reason reason = Reason::Unreadable;

  // "the drive last seen at its mount point is away", ...
  std::string_view text() const;
};

// Why a write or a walk below a download folder was refused.
struct WriteRefusal {
  struct Index {
    index::IndexError error;
  };
  struct NoFolder {};     // the download folder is missing, not a directory or not on its volume
  struct UnsafePath {};   // not a plain name, a symbolic link, the data folder, or not examinable
  struct PathBlocked {};  // something that is not a directory stands where one is needed
  struct BadOffset {};    // the partial file's length differs from the upload's offset
  struct Io {
    holvane_base::IoError error;
  };

  std::variant<Index, NoFolder, UnsafePath, PathBlocked, BadOffset, Io> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// A "/"-separated relative path's components, outermost first; empty components are kept.
std::vector<std::string> split_components(std::string_view relative);

// Whether one component may be used as a file or folder name: not empty, "." or "..", and
// without "/", ":", "\" or NUL.
bool is_plain_name(std::string_view name);

// What names a mounted volume within one session, the one type that says which file system a
// descriptor lies on: the mount's id, which from Linux 6.8 on the kernel never hands out again; the
// file system's device number (the next volume in the same device gets it too, and a restart may
// number the devices anew) and the file system's own id (statfs f_fsid: from the volume's UUID on
// ext4, and on btrfs with each subvolume's own id mixed in; the device number on xfs and exFAT; new
// at each mount of a tmpfs; 0 from FUSE drivers). Where the mount id may be handed out again (an
// older kernel), the sequence number of the disk the volume lies on (from Linux 5.15 on: new with
// every medium put in, loop device attached or disk added) and, for a mapped device (device mapper,
// md), the devices it is mapped onto with theirs; on a kernel that numbers no disks, the volume's
// UUID or serial (udev's record of the device, read from the device, or udev's link to it), or
// nothing where none names it. None of these but the UUID names a file system across restarts:
// mount points do, with the UUID (LearnedMounts).
struct VolumeId {
  // A device under a mapped one, as sysfs lists it (its slaves, and theirs): its device number
  // (MAJOR << 32 | MINOR) and its disk's sequence number.
  struct Underlying {
    uint64_t device = 0;
    uint64_t disk_sequence = 0;
    friend auto operator<=>(const Underlying&, const Underlying&) = default;
  };
  uint64_t mount = 0;
  uint64_t device = 0;
  uint64_t fsid = 0;
  uint64_t disk_sequence = 0;
  // Ordered; empty but for a mapped device.
  std::vector<Underlying> underlying;
  std::string serial;
  friend bool operator==(const VolumeId&, const VolumeId&) = default;
};

// Whether `now` is the volume `then` was: every number alike, the devices under a mapped device
// alike (a device-mapper device reloaded onto another card keeps its own number and sequence
// number), and the serial too, except that one of the two may lack it where the disk's sequence
// number tells the disk.
bool same_volume(const VolumeId& then, const VolumeId& now);

// A directory reached by walk_dirs: its path and a descriptor (O_PATH) of the very directory
// that was checked, for the *at calls that follow.
struct WalkedDir {
  std::filesystem::path path;
  UniqueFd fd;
  // With create: the directories the walk made a directory in, outermost first, as walked. Their
  // new entries are durable only once sync_made has run.
  std::vector<std::pair<std::filesystem::path, UniqueFd>> made_in;
};

// Walks from the download folder through `components`, one directory at a time, refusing links,
// the forbidden identity and anything that is not a directory. The download folder itself may be
// a link, but what it leads to must be neither the forbidden directory nor below it. With `create`
// missing directories are made (one level each, mode 0777 before the umask). With `volume` the
// download folder must still lie on that volume, or the walk is refused as NoFolder before
// anything is made: its drive is gone, and what its path leads to now is the mount point on the
// file system underneath (or another volume mounted there since).
std::expected<WalkedDir, WriteRefusal> walk_dirs(const std::filesystem::path& download_folder,
                                                std::span<const std::string> components, FolderIdentity forbidden,
                                                bool create, std::optional<VolumeId> volume = std::nullopt);

// True when `path` lies inside `data_dir` or cannot be judged.
bool is_in_data_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir);
// True when `other` lies inside `container` or cannot be judged.
bool holds_dir(const std::filesystem::path& container, const std::filesystem::path& other);

// The mount points download folders were last seen through with one data folder (when not the root
// file system's), each with the mount point of the mount that held the point's directory then: a
// folder found through that mount, or one above it, while the point has nothing mounted on it lies
// underneath the drive. Kept in "mounts.json" in the data folder, written atomically whenever it
// changes. Whoever opens the data folder makes the one record of it and hands it to everything that
// checks folders (a second record of the same data folder would write over the first's file);
// thread-safe.
class LearnedMounts {
 public:
  // Reads the data folder's record: a missing file holds nothing; an unreadable or damaged one is
  // logged at WARN, holds nothing, and is replaced when a check next learns something.
  explicit LearnedMounts(std::filesystem::path data_folder);
  ~LearnedMounts();
  LearnedMounts(const LearnedMounts&) = delete;
  LearnedMounts& operator=(const LearnedMounts&) = delete;

  const std::filesystem::path& data_folder() const { return data_folder_; }

  // Forgets what was learned of the folder (the user chose it): its next check refuses nothing by
  // it, learns afresh where the folder lies and replaces the stored entry in one write. Until then
  // the entry stays, in the data folder too (other folders' saves keep it), so that the data folder
  // holds one or the other at every moment.
  void forget(const std::filesystem::path& download_folder);

  // The mount check of a download folder (when `exists` is false, of the folder about to be made
  // in its parent, where the folder's own link leads), which makes nothing: false when it would lie
  // on the file system underneath a mount point that has nothing mounted on it, one that /etc/fstab
  // names, or the one the folder was last seen through, in this run or an earlier one on the data
  // folder, while the folder lies through the mount that held that point then or one above it, or
  // through a mount between that is of the same file system as that one or would have to make the
  // folder. True otherwise, and the mount point it lies through now is remembered, in the data
  // folder too when that changed; a mount found over the folder's former place is logged. Where
  // the folder lies through the point it was last seen through, the file system mounted there must
  // be the one it was seen on then, by its UUID (or FAT or exFAT serial): another one (a drive of
  // the same label, a card swapped in the slot, a bind of a system-disk folder, a file system without
  // a block device) makes the folder unavailable, logged once, until that file system is back or the
  // folder is chosen again. A block device whose UUID this process cannot read (no record of udev's
  // for it: a sandbox, a container run as a user) is checked by its mount point alone. An entry that
  // names none (of an earlier version, or of a file system that has none: tmpfs, network shares,
  // FUSE without a device) learns it at its next passed check.
  std::expected<void, FolderUnavailable> on_its_mount(const std::filesystem::path& folder, bool exists = true);

  // Whether the folder's parent was flushed while this record was in use (on making the folder or
  // on its first use), and noting that it was.
  bool parent_flushed(const std::filesystem::path& folder) const;
  void note_parent_flushed(const std::filesystem::path& folder);

 private:
  struct Record;
  // Writes the record when the stored file lags behind it.
  void save();

  std::filesystem::path data_folder_;
  std::unique_ptr<Record> record_;
};

// Checks that a folder may serve as a download folder, creating it (one level) when missing; a
// folder this process cannot write to (read-only file system, no write access) cannot, nor one
// inside `learned`'s data folder or holding it, nor one that fails `learned`'s mount check. The
// folder's parent is flushed the first time `learned` sees the folder used, as a run cut short
// after making it may not have.
std::expected<void, FolderUnavailable> prepare_folder(const std::filesystem::path& download_folder, LearnedMounts& learned,
                                                      const std::optional<std::filesystem::path>& program_dir);

// The volume of the file or directory `fd` (O_PATH will do) is on.
std::expected<VolumeId, holvane_base::IoError> volume_of(int fd);
// The volume of what `path` leads to, links followed.
std::expected<VolumeId, holvane_base::IoError> volume_of(const std::filesystem::path& path);
// The volume of the directory `folder` leads to, opened as walk_dirs opens a download folder: a
// drive mounted on demand is mounted, not read as its placeholder.
std::expected<VolumeId, holvane_base::IoError> volume_of_folder(const std::filesystem::path& folder);

// The largest file the file system that holds `folder` can keep, where that is known to be
// smaller than files a phone may offer: 4 GiB - 1 bytes on FAT, the kernel's (statfs type
// MSDOS_SUPER_MAGIC) or a FUSE driver's whose type names FAT ("fuse.fusefat"). Nothing for
// other file systems, whose limits lie beyond the largest offered file or cannot be told (the C
// library's pathconf(_PC_FILESIZEBITS) answers 32 for every type it does not know, FUSE and
// tmpfs included), and nothing when the folder cannot be examined.
std::optional<uint64_t> largest_file(const std::filesystem::path& folder);

// The SHA-256 of the whole file from offset 0, as 64 lowercase hexadecimal characters.
std::expected<std::string, holvane_base::IoError> hash_of(int fd);

// Sets the modification time (access time untouched); a failure is logged at DEBUG only.
void set_modified_logged(int fd, std::optional<holvane_base::TimePoint> modified);

// Whether the name's extension is one of executable, script, installer, office or archive kinds.
bool marks_as_downloaded(std::string_view name);

// What place needs to know of the planned file.
struct PlannedContent {
  uint64_t size = 0;
  std::string_view sha256;  // 64 lowercase hexadecimal characters
  bool from_index = false;  // the final name is that of a file received earlier from the same path
  // The (device, inode) of the partial file that was checked: the partial name is renamed or
  // removed only while it still leads to that very file.
  std::optional<FolderIdentity> checked;
};

// The process-wide placing lock: held from the final walk_dirs of the target directory until
// place returns, so that two uploads never choose the same free name.
std::mutex& placing_lock();

// The process-wide lock on removing folders below a download folder: an upload holds it shared
// from walking to its partial file until that file exists in the folder, and removing an emptied
// folder holds it exclusively, so a folder just walked or made for a partial file is never removed.
std::shared_mutex& removal_lock();

// What stood at the final name before the placing lock was taken (server/folder/identical.hpp).
struct TargetLook;

// Moves `part_name` in the target directory to `final_name`, or to the first free numbered
// variant ("name (2).ext" ... "name (1000).ext"); an identical file already there is kept and the
// partial file removed. A file at the final name counts as identical only when `look` judged it
// so and its link status is unchanged since; one of the planned size that `look` could not read
// fails the placing with that error while it is unchanged. Nothing is overwritten except in the
// from-index case.
// Returns the name the file ended up with; every failure (WriteRefusal::Io, or UnsafePath for a
// name that is not plain) leaves the partial file in place. A partial name that no longer leads to
// `planned.checked` is a failure. Call under placing_lock().
std::expected<std::string, WriteRefusal> place(const PlannedContent& planned, const WalkedDir& target,
                                               std::string_view part_name, std::string_view final_name,
                                               const TargetLook& look);

// Why receiving a file failed: a refusal, or content other than planned (the partial file and its
// row are gone then).
struct HashMismatch {};
using CommitFailure = std::variant<WriteRefusal, HashMismatch>;

// After a failed content check: removes the partial file `part_name` below `components` (unless
// the folder is no longer safe, or the name leads to another file than `checked`) and the
// device's parts row of `phone_path`. Failures are logged.
void discard(const std::filesystem::path& download_folder, FolderIdentity forbidden, std::span<const std::string> components,
             std::string_view part_name, FolderIdentity checked, index::Index& index,
             const holvane_core::registry::DeviceId& device, std::string_view phone_path);

// Removes the partial file of `relative` ("/"-separated, local names) for the device; true when
// one was removed. A vanished folder, directory or file counts as nothing removed.
std::expected<bool, WriteRefusal> remove_part_file(const std::filesystem::path& download_folder,
                                                   FolderIdentity forbidden, std::string_view device_id,
                                                   std::string_view relative);

// Opens the folder read-only and fsyncs it.
std::expected<void, holvane_base::IoError> sync_folder(const std::filesystem::path& folder);
// Flushes the folder that holds `path`, a folder that was already there, into which a run cut
// short may have made it without that flush. Best effort: a holder this process can pass through
// but not read (modes 0711, 1733), or one on a file system that cannot flush or is read-only, is
// logged at DEBUG and counts as done; other failures are the caller's.
std::expected<void, holvane_base::IoError> flush_holder_of_existing(const std::filesystem::path& path);
// Makes the directory `path` (one level, `mode` before the umask), then fsyncs the folder that
// holds it, so that the new folder outlives a power cut as what is put in it does; a holder this
// process cannot open (EACCES, EPERM: a drop folder, mode 1733) is logged at DEBUG and the new folder is
// fsynced instead. When that fsync fails, the new folder is removed again (it is still empty) and
// the call fails with the fsync's error; a failed mkdir leaves errno's error (EEXIST too) to the
// caller.
std::expected<void, holvane_base::IoError> make_folder(const std::filesystem::path& path, mode_t mode);
// Fsyncs the very directory `fd` (O_PATH will do) refers to; `path` only names it to the hook.
std::expected<void, holvane_base::IoError> sync_dir(int fd, const std::filesystem::path& path);
// Fsyncs every directory the walk made a directory in, innermost first.
std::expected<void, holvane_base::IoError> sync_made(const WalkedDir& walked);

// Runs between a check and the operation it guards: point "walk" with the component about to
// be opened, point "place" with the name about to be renamed to; also point "sync" with the path
// of a directory about to be fsynced, and point "save" with the data folder whose record of
// mount points is about to be written. Set only by tests.
using CheckHook = std::function<void(std::string_view point, std::string_view name)>;
void set_check_hook_for_tests(CheckHook hook);

// Has volume_of read volumes as on a kernel without mount ids that are never handed out again
// (unique_mount_ids false), with the block devices' folders of sysfs in `disks` in place of
// /sys/dev/block (their sequence numbers and the devices under them; a folder without them: a
// kernel before 5.15, which numbers no disks) and the volumes' UUID links in `uuid_links` in place
// of udev's folder. Also what the record of learned mount points reads UUIDs from. Set only by tests.
struct VolumeSources {
  bool unique_mount_ids = true;
  std::filesystem::path disks = "/sys/dev/block";
  std::filesystem::path uuid_links = "/dev/disk/by-uuid";
  // Whether a volume's UUID is taken from udev's record of its device (libudev reads it under
  // /run/udev, over which a test may mount a folder of its own).
  bool udev_records = true;
  // Whether a volume's UUID is read from its device where udev recorded none (where this process
  // may read the device: root, or a container without udev).
  bool read_devices = true;
};
void set_volume_sources_for_tests(VolumeSources sources);

}  // namespace holvane_server::folder

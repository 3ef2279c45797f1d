// The state every sync endpoint shares: the limits of syncing, the index, the disk probe, the
// per-file upload locks, the planning admission (one planning lock per device, two permits in
// all) and the table of open sessions, at most one per phone certificate. Built once by whoever
// starts the server; never changed afterwards but through its mutexes and its counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ports/disk.hpp"
#include "core/protocol.hpp"
#include "core/protocol/sync.hpp"
#include "core/registry/device_id.hpp"
#include "server/async_lock.hpp"
#include "server/folder.hpp"
#include "server/index.hpp"
#include "server/runtime.hpp"
#include "server/sync/expected_files.hpp"

namespace holvane_server::sync {

using holvane_core::protocol::Fingerprint;

inline constexpr uint64_t kAdoptionBudget = 2'000'000'000;
inline constexpr std::chrono::seconds kAdoptionDeadline{10};
inline constexpr std::chrono::seconds kManifestTimeLimit{64};
inline constexpr size_t kPlanningPermits = 2;

// One open upload session of one phone.
struct Session {
  std::string id;         // 32 lowercase hexadecimal characters
  std::string device_id;  // the device the session was opened for
  std::filesystem::path folder;
  // The volume the folder lay on when the manifest was answered; its uploads go there or nowhere.
  folder::VolumeId volume;
  ExpectedFiles files;    // still expected, by phone path
  uint64_t serial = 0;
  uint64_t remaining = 0;
  uint64_t received = 0;
  uint64_t bytes = 0;

  // Files still to come: the expected ones plus the manifest's `remaining`, saturating.
  uint64_t still_to_come() const;
};

// Per-(device, phone path) upload locks. An entry lives while somebody holds or waits for it.
using FileKey = std::pair<std::string, std::string>;  // device id, phone path (or local name)
using FileLocks = async_lock::KeyedLocks<FileKey, async_lock::Prune::OnRelease>;
// How long an upload waits for its file's locks.
inline constexpr std::chrono::seconds kFileLockWait{5};

// Per-device planning locks; an idle entry goes at the next planning lock of any device.
using PlanningLocks = async_lock::KeyedLocks<std::string, async_lock::Prune::OnNextLock>;

// The locks one upload holds from its checks until its file is recorded, taken in this order:
// its phone path's, then its partial file's (device and local name), since two phone paths can map
// to one local name while the first is still unplaced.
struct UploadGuard {
  FileLocks::Guard file;
  FileLocks::Guard part;
};

// The volume's free bytes as the last probe of a folder answered, less the bytes uploads were let
// through with since. An upload whose need that still covers, within `kSpaceReuse` of the probe,
// passes without a new probe: the bytes it may write were free then and are counted against them.
// Any other upload probes again, so a refusal always rests on a fresh answer.
class SpaceCache {
 public:
  static constexpr std::chrono::seconds kSpaceReuse{1};

  // True when the folder's remembered answer still covers `need`; the upload's `bytes` are then
  // counted against it.
  bool covers(const std::filesystem::path& folder, uint64_t need, uint64_t bytes);
  // A fresh probe's free bytes, taken at `at`, that let an upload of `bytes` through.
  void remember(const std::filesystem::path& folder, uint64_t free, uint64_t bytes, std::chrono::steady_clock::time_point at);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    uint64_t free = 0;
    uint64_t admitted = 0;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The largest file each download folder's file system holds: what `folder::largest_file` tells,
// and below that what a write refused as too large (EFBIG) showed, for the plans that follow. A
// learned size is kept with the volume of the folder, so another volume mounted at the same folder
// later starts afresh.
class SizeLimits {
 public:
  // Blocking: examines the folder, which lies on `volume` (the session's, as `volume_of_folder`
  // found it). A limit holds only for the volume it was learned with: device numbers, and mount
  // ids, are handed to the next volume.
  std::optional<uint64_t> largest(const std::filesystem::path& folder, const folder::VolumeId& volume) const;
  // A file of `length` bytes below `folder`, which lay on `volume` (the folder's, as `largest` is
  // given it, not the file's: on an overlay of layers on different file systems the two differ),
  // could grow no longer.
  void learn(const std::filesystem::path& folder, folder::VolumeId volume, uint64_t length);

 private:
  struct Learned {
    folder::VolumeId volume;
    uint64_t largest = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Learned> learned_;
};

struct Shared {
  struct Parts {
    std::filesystem::path data_folder;
    std::optional<std::filesystem::path> program_folder;
    std::shared_ptr<index::Index> index;
    std::shared_ptr<const holvane_core::ports::DiskProbe> disk;
    // Short file I/O (writes, statvfs, single index statements) and long work (manifest reading,
    // planning, hashing).
    std::shared_ptr<runtime::Pool> short_io;
    std::shared_ptr<runtime::Pool> long_work;
  };
  // With the data folder's record of learned mount points, made by whoever opened the data folder.
  static std::shared_ptr<Shared> make(Parts parts, std::shared_ptr<folder::LearnedMounts> learned_mounts);
  Shared(Parts parts, std::shared_ptr<folder::LearnedMounts> learned_mounts);

  // The sessions table under its mutex.
  struct SessionsGuard {
    std::unique_lock<std::mutex> lock;
    std::map<Fingerprint, Session>& table;
  };
  SessionsGuard sessions();

  // The session's serial and files still to come when the session stored under `fingerprint`
  // has this id and device id.
  std::optional<std::pair<uint64_t, uint64_t>> progress(const Fingerprint& fingerprint, std::string_view session_id,
                                                        std::string_view device_id);

  // The device's planning lock, held; waits without a time limit, first come first served.
  boost::asio::awaitable<PlanningLocks::Guard> lock_planning(const std::string& device_id);
  // Planning-lock entries in the map (for tests).
  size_t planning_entries();

  // Takes the next serial; call under the sessions mutex.
  uint64_t take_serial() { return next_serial_.fetch_add(1); }

  const std::filesystem::path data_folder;
  std::optional<std::filesystem::path> program_folder;  // set by the starter right after make
  std::chrono::steady_clock::duration adoption_deadline = kAdoptionDeadline;
  std::chrono::steady_clock::duration manifest_time_limit = kManifestTimeLimit;
  uint64_t adoption_budget = kAdoptionBudget;
  const std::shared_ptr<index::Index> index;
  const std::shared_ptr<const holvane_core::ports::DiskProbe> disk;
  const std::shared_ptr<runtime::Pool> short_io;
  const std::shared_ptr<runtime::Pool> long_work;
  const std::shared_ptr<folder::LearnedMounts> learned_mounts;  // the one given at construction
  const std::shared_ptr<FileLocks> file_locks = FileLocks::make();
  // Keyed by device id and the file's local relative path, whose partial file it guards.
  const std::shared_ptr<FileLocks> part_locks = FileLocks::make();
  const std::shared_ptr<async_lock::Semaphore> planning = async_lock::Semaphore::make(kPlanningPermits);
  SpaceCache space;
  SizeLimits size_limits;
  // Blocking steps of small uploads in flight, by pool (see `on_less_busy_pool` in upload.cpp).
  std::atomic<unsigned> small_on_long_work{0};
  std::atomic<unsigned> small_on_short_io{0};
  // The placing lock is folder::placing_lock(), one per process.

 private:
  std::mutex sessions_mutex_;
  std::map<Fingerprint, Session> sessions_;
  std::atomic<uint64_t> next_serial_{1};
  const std::shared_ptr<PlanningLocks> planning_locks_ = PlanningLocks::make();
};

// What removing a removed device's partial files did.
struct RemovedParts {
  uint64_t removed = 0;
  uint64_t left = 0;
};

// The desktop shell's handle on the shared state.
class SyncContext {
 public:
  explicit SyncContext(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Removes the device's session with that serial; logs either way.
  bool expire_session(std::string_view device_id, uint64_t serial);
  // Blocking: deletes a removed device's partial files (when it had a folder) and its index rows.
  std::expected<void, index::IndexError> forget_device(const holvane_core::registry::DeviceId& device_id,
                                                       const std::optional<std::filesystem::path>& folder);
  // Blocking: deletes the partial files of `rows` from `folder`, never inside the data folder.
  RemovedParts remove_parts(std::string_view device_id, const std::filesystem::path& folder,
                            std::span<const holvane_core::protocol::sync::PartRecord> rows);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace holvane_server::sync

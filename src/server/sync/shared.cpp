/*
 * Holds the state that sync requests share, and the clean-up when a session expires or a device is
 * removed. Sessions, measured free space and learned size limits sit in separate tables, each
 * changed under a mutex. SpaceCache spares repeated measuring by counting what it has admitted
 * against the last figure, and SizeLimits remembers where writes have failed as too large.
 * SyncContext works on top of this, through the shared session table and the index.
 */
#include "server/sync/shared.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/io_error.hpp"
#include "base/arith.hpp"
#include "base/log.hpp"
#include "server/sqlite.hpp"

#if __has_include("server/sync/refusal.hpp")
#include "server/sync/refusal.hpp"
#endif

namespace holvane_server::sync {

namespace {

namespace log = holvane_base::log;

constexpr std::string_view kTarget = "holvane_server::sync";

}  // namespace

// Each listed file adds one to the remaining bytes, so 3 files with 100 bytes left give 103, and a
// session of empty files doesn't count as finished. The sum stops at the maximum instead of
// wrapping.
uint64_t Session::still_to_come() const { return holvane_base::saturating_add_u64(files.size(), remaining); }

// --- SpaceCache ----------------------------------------------------------------------------

bool SpaceCache::covers(const std::filesystem::path& folder, uint64_t need, uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(folder);
  // False means only that this cache can't vouch for the space: the figure may be absent, too old
  // or used up.
  if (it == entries_.end() || now - it->second.at >= kSpaceReuse) return false;
  Entry& entry = it->second;
  // Bytes admitted since the measurement count as spent. With 1000 free and 300 admitted, 700 are
  // left; admitting 600 more leaves 100, and a need of 200 is then refused. The comparison keeps
  // the subtraction from wrapping when more was admitted than was free.
  const uint64_t left = entry.free > entry.admitted ? entry.free - entry.admitted : 0;
  if (left < need) return false;
  entry.admitted = holvane_base::saturating_add_u64(entry.admitted, bytes);
  return true;
}

// Starts a new figure for the folder, with `bytes` as the amount already admitted against it. The
// count of the replaced entry is dropped.
void SpaceCache::remember(const std::filesystem::path& folder, uint64_t free, uint64_t bytes,
                          std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  // Old entries of other folders go here too, so the table doesn't keep folders that are no longer
  // asked about.
  std::erase_if(entries_, [&](const auto& item) { return at - item.second.at >= kSpaceReuse; });
  entries_[folder] = Entry{at, free, bytes};
}

// --- SizeLimits ----------------------------------------------------------------------------

std::optional<uint64_t> SizeLimits::largest(const std::filesystem::path& folder, const folder::VolumeId& volume) const {
  std::optional<uint64_t> largest = folder::largest_file(folder);
  std::lock_guard lock(mutex_);
  const auto it = learned_.find(folder);
  // A learned limit counts only while the folder lies on the volume it was learned on; another
  // volume may take longer files.
  if (it != learned_.end() && it->second.volume == volume) {
    // The smaller limit wins: 3000 reported and 5000 learned give 3000, and with none reported the
    // learned 5000 stands.
    largest = std::min(largest.value_or(it->second.largest), it->second.largest);
  }
  return largest;
}

void SizeLimits::learn(const std::filesystem::path& folder, folder::VolumeId volume, uint64_t length) {
  std::lock_guard lock(mutex_);
  const auto [it, added] = learned_.try_emplace(folder, Learned{volume, length});
  // On the same volume the limit can only go down: after 5000, a length of 4000 replaces it and
  // 6000 doesn't. A different volume replaces the entry whatever the length.
  if (!added && (it->second.volume != volume || length < it->second.largest)) it->second = Learned{volume, length};
}

// --- Shared --------------------------------------------------------------------------------

std::shared_ptr<Shared> Shared::make(Parts parts, std::shared_ptr<folder::LearnedMounts> learned_mounts) {
  return std::make_shared<Shared>(std::move(parts), std::move(learned_mounts));
}

Shared::Shared(Parts parts, std::shared_ptr<folder::LearnedMounts> learned_mounts)
    : data_folder(std::move(parts.data_folder)),
      program_folder(std::move(parts.program_folder)),
      index(std::move(parts.index)),
      disk(std::move(parts.disk)),
      short_io(std::move(parts.short_io)),
      long_work(std::move(parts.long_work)),
      learned_mounts(std::move(learned_mounts)) {}

// The table may be used only while the returned guard lives, as the guard holds the lock.
// `progress` takes the same mutex, so hold the guard briefly.
Shared::SessionsGuard Shared::sessions() { return SessionsGuard{std::unique_lock(sessions_mutex_), sessions_}; }

std::optional<std::pair<uint64_t, uint64_t>> Shared::progress(const Fingerprint& fingerprint, std::string_view session_id,
                                                              std::string_view device_id) {
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(fingerprint);
  // The session id and the device must both match, so a caller holding the id of a replaced
  // session learns nothing about its successor.
  if (it == sessions_.end() || it->second.id != session_id || it->second.device_id != device_id) return std::nullopt;
  return std::pair{it->second.serial, it->second.still_to_come()};
}

boost::asio::awaitable<PlanningLocks::Guard> Shared::lock_planning(const std::string& device_id) {
  return planning_locks_->lock(device_id);
}

size_t Shared::planning_entries() { return planning_locks_->entries(); }

// --- SyncContext ---------------------------------------------------------------------------

bool SyncContext::expire_session(std::string_view device_id, uint64_t serial) {
  // The session is moved out under the lock, so logging and destroying it happen after the lock is
  // released.
  std::optional<Session> removed;
  {
    auto guard = shared_->sessions();
    for (auto it = guard.table.begin(); it != guard.table.end(); ++it) {
      // The table is keyed by fingerprint, hence the search. The serial keeps a call meant for an
      // earlier session from ending a newer one of the same device.
      if (it->second.device_id == device_id && it->second.serial == serial) {
        removed = std::move(it->second);
        guard.table.erase(it);
        break;
      }
    }
  }
  if (!removed) {
    log::debug(kTarget, "no such session to expire", {{"device_id", device_id}, {"serial", serial}});
    return false;
  }
  log::info(kTarget, "expired an idle sync session",
            {{"device_id", device_id}, {"received", removed->received}, {"bytes", removed->bytes}});
  return true;
}

// Deletes the partial files before the rows, because the rows are what tells where the files lie.
// Trouble with the files is only logged and counted; a failure to delete the rows is returned.
std::expected<void, index::IndexError> SyncContext::forget_device(const holvane_core::registry::DeviceId& device_id,
                                                                  const std::optional<std::filesystem::path>& folder) {
  const std::string& id = device_id.str();
  RemovedParts counts;
  auto rows = shared_->index->parts(device_id);
  if (!rows) {
    const std::string error = rows.error().display();
    log::warn(kTarget, "cannot list the partial files of a removed device",
              {{"device_id", id}, {"error", log::ErrorText{error}}});
  } else if (folder) {
    // Without a folder no file is touched and both counts stay 0, but the rows still go.
    counts = remove_parts(id, *folder, *rows);
  }

  // One transaction covers the three tables, so a failure midway leaves the device's rows complete
  // and the call can be repeated.
  auto deleted = shared_->index->guarded([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    constexpr std::array<const char*, 3> kDeletes = {"DELETE FROM files WHERE device_id = ?1",
                                                     "DELETE FROM parts WHERE device_id = ?1",
                                                     "DELETE FROM too_long WHERE device_id = ?1"};
    for (const char* sql : kDeletes) {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(std::move(bound.error()));
      if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
    }
    // An error above leaves the transaction to roll back when it goes out of scope.
    return tx->commit();
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));

  log::info(kTarget, "forgot the partial files of a removed device",
            {{"device_id", id}, {"removed", counts.removed}, {"left", counts.left}});
  return {};
}

// Tries each row on its own, so one refused file doesn't stop the rest.
RemovedParts SyncContext::remove_parts(std::string_view device_id, const std::filesystem::path& folder,
                                       std::span<const holvane_core::protocol::sync::PartRecord> rows) {
  RemovedParts counts;
  // remove_part_file needs the data folder's identity as the place to keep out of. If it can't be
  // read, nothing is deleted and all rows count as left.
  const auto forbidden = folder::identity_of(shared_->data_folder);
  if (!forbidden) {
    log::debug(kTarget, "cannot guard the data folder, leaving the partial files of a removed device",
               {{"device_id", device_id}, {"kind", holvane_base::kind_text(forbidden.error().kind())}});
    counts.left = rows.size();
    return counts;
  }
  for (const auto& row : rows) {
    // A refusal counts as left, true as removed, and false as neither. Five rows with three true,
    // one false and one refusal give 3 removed and 1 left.
    const auto removed = folder::remove_part_file(folder, *forbidden, device_id, row.mapped);
    if (!removed) {
      ++counts.left;
      const std::string reason = refusal_reason(removed.error());
      log::debug(kTarget, "cannot delete a partial file of a removed device",
                 {{"device_id", device_id}, {"reason", reason}});
    } else if (*removed) {
      ++counts.removed;
    }
  }
  return counts;
}

}  // namespace holvane_server::sync

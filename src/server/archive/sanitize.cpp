/*
 * Removes index rows whose file is gone from the download folder, then shrinks the database and
 * its write-ahead log. `sanitize_index` hands pairs of device and fingerprint to
 * `sanitize_device`, which goes through the archived entries page by page and then through the
 * parts. `judge` decides about a row, using folder descriptors kept in a map so that rows of one
 * folder share one lookup. A row is dropped only on a definite "not found"; doubt keeps it. An
 * index failure is logged by `logged_ok` and ends the whole call, including the shrinking.
 */
#include "server/archive/sanitize.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/paths.hpp"
#include "server/index.hpp"
#include "server/sync/shared.hpp"

namespace holvane_server::archive {
namespace {

constexpr std::string_view kTarget = "holvane_server::archive";
constexpr std::string_view kClosedLine = "the index closed while it was being sanitized";

using Components = std::vector<std::string>;

// A folder that should hold a row's file: reached (its descriptor), missing on the way, or not
// judgeable.
struct Chain {
  enum class State : uint8_t { Present, Missing, Unsure };
  State state = State::Unsure;
  // Set only in state `Present`, and open as long as the map that holds the chain.
  UniqueFd fd;
};

Chain resolve(const std::filesystem::path& download_folder, const Components& folders, folder::FolderIdentity data_key) {
  auto walked = folder::walk_dirs(download_folder, folders, data_key, false);
  if (walked) return Chain{Chain::State::Present, std::move(walked->fd)};
  // Only a not-found error proves a folder missing. Other refusals, such as a denied permission,
  // say nothing about the file, so they become `Unsure`.
  if (const auto* io = std::get_if<folder::WriteRefusal::Io>(&walked.error().value);
      io && io->error.kind() == holvane_base::IoErrorKind::NotFound) {
    return Chain{Chain::State::Missing, {}};
  }
  return Chain{Chain::State::Unsure, {}};
}

enum class Judged : uint8_t { Present, Gone, Unsure };

// Judges one row: `name_of` gives the entry name looked for from the row's last component.
template <typename NameOf>
Judged judge(std::string_view mapped, std::map<Components, Chain>& chains, const std::filesystem::path& download_folder,
             folder::FolderIdentity data_key, NameOf name_of) {
  Components parts = folder::split_components(mapped);
  for (const std::string& part : parts) {
    // A path with an unusual part is never looked up, and its row stays.
    if (!folder::is_plain_name(part)) return Judged::Unsure;
  }
  const std::string last = std::move(parts.back());
  parts.pop_back();
  auto it = chains.find(parts);
  if (it == chains.end()) {
    Chain chain = resolve(download_folder, parts, data_key);
    it = chains.emplace(std::move(parts), std::move(chain)).first;
  }
  if (it->second.state == Chain::State::Missing) return Judged::Gone;
  if (it->second.state == Chain::State::Unsure) return Judged::Unsure;
  const std::string name = name_of(last);
  // Checked again because `name_of` may have built a different name from the last component.
  if (!folder::is_plain_name(name)) return Judged::Unsure;
  struct stat st {};
  // Does not follow links, so a link under that name counts as present even when its target is
  // gone.
  if (::fstatat(it->second.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Judged::Present;
  return errno == ENOENT ? Judged::Gone : Judged::Unsure;
}

struct Counts {
  uint64_t files = 0;
  uint64_t parts = 0;
  uint64_t unsure = 0;
};

// False when the call is to end: the failure is logged here.
bool logged_ok(const std::expected<void, index::IndexError>& result, std::string_view device_id) {
  if (result) return true;
  // Closing is an ordinary end and gets a debug line; other errors are warnings.
  if (result.error().is<index::IndexError::Closed>()) {
    holvane_base::log::debug(kTarget, kClosedLine);
  } else {
    const std::string text = result.error().display();
    holvane_base::log::warn(kTarget, "cannot sanitize the file index",
                            {{"device_id", device_id}, {"error", holvane_base::log::ErrorText{text}}});
  }
  return false;
}

// Drops the value, so that results of different types can go through `logged_ok`.
template <typename T>
std::expected<void, index::IndexError> status(const std::expected<T, index::IndexError>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// false: stop the whole call.
bool sanitize_device(const sync::Shared& shared, const holvane_core::registry::DeviceId& device,
                     const holvane_core::protocol::Fingerprint& fingerprint, const std::filesystem::path& download_folder,
                     folder::FolderIdentity data_key, std::string_view log_device, Counts& counts) {
  index::Index& index = *shared.index;
  std::string cursor;
  for (;;) {
    auto page = index.archived_entries(device, fingerprint, cursor, kSanitizePage);
    if (!logged_ok(status(page), log_device)) return false;
    if (page->empty()) break;
    // The position is a path, not a row count, so forgetting rows of this page does not shift the
    // next one.
    cursor = page->back().path;
    std::vector<index::IndexedFile> forget;
    {
      // Held from the look at the disk until the rows are forgotten, so code that takes the same
      // lock cannot place a file in between and lose its row. It is released between pages, and
      // the descriptors are dropped with it.
      std::lock_guard lock(folder::placing_lock());
      std::map<Components, Chain> chains;
      for (const index::IndexedFile& row : *page) {
        const Judged judged =
            judge(row.mapped, chains, download_folder, data_key, [](const std::string& last) { return last; });
        if (judged == Judged::Gone) forget.push_back(row);
        if (judged == Judged::Unsure) ++counts.unsure;
      }
      auto forgotten = index.forget_files(device, forget);
      if (!logged_ok(status(forgotten), log_device)) return false;
      counts.files += *forgotten;
    }
    // Asked after the lock is released; rows forgotten so far stay forgotten.
    if (index.closing()) {
      holvane_base::log::debug(kTarget, kClosedLine);
      return false;
    }
  }

  auto parts = index.parts(device);
  if (!logged_ok(status(parts), log_device)) return false;
  std::map<Components, Chain> chains;
  std::vector<holvane_core::protocol::sync::PartRecord> forget;
  for (const auto& row : *parts) {
    const Judged judged = judge(row.mapped, chains, download_folder, data_key, [&](const std::string& last) {
      // A part lies in the folder of its final file, under a name derived from the file name and
      // the device id.
      return holvane_core::paths::part_name(last, device.str());
    });
    if (judged == Judged::Gone) forget.push_back(row);
    if (judged == Judged::Unsure) ++counts.unsure;
  }
  if (forget.empty()) return true;
  auto deleted = index.guarded([&](sqlite::Connection& conn) -> sqlite::Result<uint64_t> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // All five columns must match, so a part row that changed since it was read is not deleted.
    auto stmt = conn.prepare(
        "DELETE FROM parts WHERE device_id = ?1 AND path = ?2 AND mapped = ?3 AND size = ?4 AND sha256 = ?5");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    uint64_t total = 0;
    for (const auto& row : forget) {
      // SQLite integers are signed, so the unsigned size needs a conversion that can fail. Such an
      // early return comes before the commit.
      auto size = sqlite::sql_size(row.size);
      if (!size) return std::unexpected(std::move(size.error()));
      // One prepared statement serves all rows; SQLite refuses new bindings on a statement that
      // has run and was not reset.
      stmt->reset();
      HOLVANE_TRY(stmt->bind(1, device.str()));
      HOLVANE_TRY(stmt->bind(2, row.path));
      HOLVANE_TRY(stmt->bind(3, row.mapped));
      HOLVANE_TRY(stmt->bind(4, *size));
      HOLVANE_TRY(stmt->bind(5, row.sha256));
      HOLVANE_TRY(stmt->run());
      // Adds 0 for a row that no longer matched, so the total counts real removals.
      total += conn.changes();
    }
    HOLVANE_TRY(tx->commit());
    return total;
  });
  if (!logged_ok(status(deleted), log_device)) return false;
  counts.parts += *deleted;
  return true;
}

struct Compacted {
  // The first column of the checkpoint's row: 0 when it ran through, otherwise it was blocked.
  uint64_t freed_pages = 0;
  int64_t busy = 0;
};

}  // namespace

void sanitize_index(const sync::Shared& shared, const holvane_core::archive::ArchiveJob& job,
                    const std::filesystem::path& download_folder, folder::FolderIdentity data_key) {
  const std::string log_device = job.device_ids.empty() ? std::string() : std::string(job.device_ids.front().str());
  index::Index& index = *shared.index;
  Counts counts;
  // Ids and fingerprints belong together by position; with 3 ids and 2 fingerprints only the first
  // 2 pairs are handled.
  const size_t pairs = std::min(job.device_ids.size(), job.fingerprints.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (index.closing()) {
      holvane_base::log::debug(kTarget, kClosedLine);
      return;
    }
    if (!sanitize_device(shared, job.device_ids[i], job.fingerprints[i], download_folder, data_key, log_device, counts)) {
      return;
    }
  }

  auto compacted = index.guarded([&](sqlite::Connection& conn) -> sqlite::Result<Compacted> {
    Compacted out;
    auto vacuum = conn.prepare("PRAGMA incremental_vacuum");
    if (!vacuum) return std::unexpected(std::move(vacuum.error()));
    for (;;) {
      auto row = vacuum->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      ++out.freed_pages;
    }
    // With no timeout the checkpoint gives up at once instead of making the index wait for a
    // reader. It follows the vacuum so that the vacuum's own changes can leave the log too.
    HOLVANE_TRY(conn.set_busy_timeout(0));
    // The result is kept rather than returned, so that the timeout is set back before an error
    // leaves the function.
    auto checkpoint = [&]() -> sqlite::Result<int64_t> {
      auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(sqlite::Error::conversion("the checkpoint gave no row"));
      return stmt->integer(0);
    }();
    auto restored = conn.set_busy_timeout(5000);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    if (!restored) return std::unexpected(std::move(restored.error()));
    out.busy = *checkpoint;
    return out;
  });
  if (!logged_ok(status(compacted), log_device)) return;
  holvane_base::log::info(kTarget, "sanitized the file index",
                          {{"device_id", std::string_view(log_device)},
                           {"files", counts.files},
                           {"parts", counts.parts},
                           {"freed_pages", compacted->freed_pages}});
  if (counts.unsure > 0) {
    holvane_base::log::debug(kTarget, "rows kept because their path could not be judged",
                             {{"device_id", std::string_view(log_device)}, {"unsure", counts.unsure}});
  }
  // A blocked checkpoint is no failure: the rows are already removed, and only the log file may
  // stay larger.
  if (compacted->busy != 0) holvane_base::log::debug(kTarget, "the file index checkpoint waited for a reader");
}

}  // namespace holvane_server::archive

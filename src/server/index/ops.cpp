// The operations of the file index. Each is one guarded call; every value is a bound parameter.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "server/index.hpp"
#include "server/index/rows.hpp"

namespace holvane_server::index {
namespace {

constexpr std::string_view kTarget = "holvane_server::index";

using sqlite::CachedStatement;
using sqlite::Connection;
using sqlite::Error;
using sqlite::Result;
using sqlite::Statement;

// Deletes the device's parts row of `path`.
Result<void> delete_part_row(Connection& conn, const DeviceId& device, std::string_view path) {
  // A DELETE that matches no row succeeds, so `record_file` can call this for a path that has no
  // parts row.
  auto stmt = conn.prepare_cached("DELETE FROM parts WHERE device_id = ?1 AND path = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  HOLVANE_TRY((*stmt)->bind(1, device.str()));
  HOLVANE_TRY((*stmt)->bind(2, path));
  return (*stmt)->run();
}

// `names` holds each file's mapped path lowercased, so that a name is found without reading
// every row. SQLite cannot lowercase as Unicode does, so the triggers only drop a changed row's
// name and list its path in `names_pending`; the device's next plan names what is listed.
constexpr const char* kNamesBatch =
    "CREATE TABLE IF NOT EXISTS names ("
    "device_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "PRIMARY KEY (device_id, path)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS names_by_name ON names (device_id, name);"
    "CREATE TABLE IF NOT EXISTS names_pending ("
    "device_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "PRIMARY KEY (device_id, path)"
    ") WITHOUT ROWID;"
    // INSERT OR REPLACE removes the old row without a delete trigger, so the insert trigger drops
    // the old name itself.
    "CREATE TRIGGER IF NOT EXISTS files_insert_names AFTER INSERT ON files BEGIN "
    "DELETE FROM names WHERE device_id = NEW.device_id AND path = NEW.path; "
    "INSERT OR IGNORE INTO names_pending (device_id, path) VALUES (NEW.device_id, NEW.path); "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS files_update_names AFTER UPDATE ON files BEGIN "
    "DELETE FROM names WHERE device_id = OLD.device_id AND path = OLD.path; "
    "DELETE FROM names_pending WHERE device_id = OLD.device_id AND path = OLD.path; "
    "INSERT OR IGNORE INTO names_pending (device_id, path) VALUES (NEW.device_id, NEW.path); "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS files_delete_names AFTER DELETE ON files BEGIN "
    "DELETE FROM names WHERE device_id = OLD.device_id AND path = OLD.path; "
    "DELETE FROM names_pending WHERE device_id = OLD.device_id AND path = OLD.path; "
    "END;";

// How many listed rows one transaction names; tests set fewer, and a step between two batches.
constexpr size_t kRowsNamedAtOnce = 5'000;
// Relaxed access is enough: the number stands alone and no other data is published through it.
std::atomic<size_t> g_rows_named_at_once{kRowsNamedAtOnce};
// Guards `g_between_batches`, since a `std::function` cannot be copied while another thread
// assigns it.
std::mutex g_between_batches_mutex;
std::function<void()> g_between_batches;

// Whether `names` can answer lookups: all of its objects are there and it was made with this
// Unicode version's case mappings.
Result<bool> names_usable(Connection& conn) {
  static const std::string version = holvane_base::unicode::case_version();
  // Yields one row holding 0 or 1. All six objects count, because without one of the triggers a
  // changed file would keep its old name or go unlisted. The meta row is written by `make_names`
  // in the transaction that empties and relists the names.
  auto stmt = conn.prepare_cached(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('names', 'names_by_name', 'names_pending', "
      "'files_insert_names', 'files_update_names', 'files_delete_names')) = 6 AND "
      "EXISTS (SELECT 1 FROM meta WHERE key = 'names' AND value = ?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  HOLVANE_TRY((*stmt)->bind(1, version));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto usable = *row ? (*stmt)->integer(0) : Result<int64_t>(0);
  if (!usable) return std::unexpected(std::move(usable.error()));
  return *usable != 0;
}

// Names up to `limit` of the device's listed rows, in path order, in one transaction that also
// takes them off the list; true once none is listed. Each name is written as it is made, so
// memory stays flat however many a transaction names.
Result<bool> name_pending(Connection& conn, const DeviceId& device, size_t limit) {
  {
    // A plain read comes first, so a device with nothing listed costs no write transaction.
    auto any = conn.prepare_cached("SELECT 1 FROM names_pending WHERE device_id = ?1 LIMIT 1");
    if (!any) return std::unexpected(std::move(any.error()));
    HOLVANE_TRY((*any)->bind(1, device.str()));
    auto row = (*any)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return true;
  }
  // The new names and the shortened list commit together; otherwise a row could be off the list
  // and still have no name.
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  size_t named = 0;
  std::string last;
  {
    // The path order matters beyond tidiness: it makes the last path read the upper bound of the
    // batch, which the DELETE below uses. The join takes `mapped` from the current files row, so
    // the name fits the row as it is now.
    auto listed = conn.prepare(
        "SELECT p.path, f.mapped FROM names_pending p JOIN files f ON f.device_id = p.device_id AND f.path = p.path "
        "WHERE p.device_id = ?1 ORDER BY p.path LIMIT ?2");
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto insert = conn.prepare("INSERT OR REPLACE INTO names (device_id, path, name) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    HOLVANE_TRY(listed->bind(1, device.str()));
    // Clamped because a larger value would turn negative in the cast, and SQLite reads a negative
    // LIMIT as no limit.
    HOLVANE_TRY(listed->bind(2, static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max()))));
    for (;;) {
      auto row = listed->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto path = listed->text(0);
      if (!path) return std::unexpected(std::move(path.error()));
      auto mapped = listed->text(1);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      insert->reset();
      HOLVANE_TRY(insert->bind(1, device.str()));
      HOLVANE_TRY(insert->bind(2, *path));
      HOLVANE_TRY(insert->bind(3, holvane_base::unicode::to_lower(*mapped)));
      HOLVANE_TRY(insert->run());
      last = std::move(*path);
      ++named;
    }
  }
  // A short batch held every listed row; a full one, those up to its last path.
  const bool all = named < limit;
  // With a limit of 5000, 3 named rows mean the whole list was read and is cleared at once. 5000
  // named rows clear only the paths up to `last` and give false, even if nothing more is listed;
  // the next call then finds an empty list and gives true. `limit` must be at least 1 for this,
  // which `set_naming_for_tests` keeps by turning 0 into the default.
  auto clear = conn.prepare(all ? "DELETE FROM names_pending WHERE device_id = ?1"
                                : "DELETE FROM names_pending WHERE device_id = ?1 AND path <= ?2");
  if (!clear) return std::unexpected(std::move(clear.error()));
  HOLVANE_TRY(clear->bind(1, device.str()));
  if (!all) HOLVANE_TRY(clear->bind(2, last));
  HOLVANE_TRY(clear->run());
  HOLVANE_TRY(tx->commit());
  return all;
}

// The lowercased names, sorted, of the device's rows that `names` lacks: none when the listed
// rows could be named, the listed ones when that write fails (a full disk must not stop a plan)
// or more are listed than one transaction names, and every row when `names` cannot be used (it
// could not be made, or made again for this Unicode version, at open).
Result<std::vector<std::string>> unsaved_names(Connection& conn, const DeviceId& device, bool& table) {
  {
    auto usable = names_usable(conn);
    if (!usable) return std::unexpected(std::move(usable.error()));
    // Tells the caller whether to query `names` as well as the returned list; without the table,
    // the list alone is the full answer.
    table = *usable;
  }
  std::vector<std::string> out;
  if (table) {
    auto named = name_pending(conn, device, g_rows_named_at_once.load(std::memory_order_relaxed));
    if (named && *named) return out;
    // Damage has to go up so that the database gets replaced. Any other failure falls through to
    // reading the rows that are still listed.
    if (!named && named.error().is_damage()) return std::unexpected(std::move(named.error()));
  }
  // After a full batch this reads what is left on the list; the rows just named are found through
  // `names` instead.
  auto rows = conn.prepare(table ? "SELECT f.mapped FROM names_pending p JOIN files f ON f.device_id = p.device_id AND "
                                   "f.path = p.path WHERE p.device_id = ?1"
                                 : "SELECT mapped FROM files WHERE device_id = ?1");
  if (!rows) return std::unexpected(std::move(rows.error()));
  HOLVANE_TRY(rows->bind(1, device.str()));
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto mapped = rows->text(0);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // Must lowercase as `name_pending` does, or a name would match in one source and not in the
    // other.
    out.push_back(holvane_base::unicode::to_lower(*mapped));
  }
  // `std::binary_search` and `std::lower_bound` in the callers need this order.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a sorted list holds a text in [from, to).
bool holds_between(const std::vector<std::string>& sorted, std::string_view from, std::string_view to) {
  // The first text at or after `from` decides: if that one is not below `to`, no later one is.
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
  return it != sorted.end() && *it < to;
}

// The first text after every text that begins with `prefix`, or empty when there is none.
std::string after_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  // "ab" gives "ac". "a" followed by 0xFF first loses the 0xFF byte, which cannot be raised, and
  // gives "b". A prefix of 0xFF bytes alone ends up empty, which callers read as no upper bound.
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Callers convert before entering the guarded call, so the index lock is not held for it.
std::vector<std::string> hex_all(std::span<const Fingerprint> fingerprints) {
  std::vector<std::string> out;
  out.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) out.push_back(holvane_core::protocol::fingerprint_hex(fp));
  return out;
}

}  // namespace

// The files row is written and the parts row removed in one transaction, so a path does not stay
// listed as a part after its file has been recorded.
std::expected<void, IndexError> Index::record_file(const DeviceId& device, const IndexedFile& file) {
  return guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
      auto insert = conn.prepare_cached(kRecordFileSql);
      if (!insert) return std::unexpected(std::move(insert.error()));
      HOLVANE_TRY(run_with_file(**insert, device, file));
    }
    HOLVANE_TRY(delete_part_row(conn, device, file.path));
    return tx->commit();
  });
}

std::expected<void, IndexError> Index::remove_part(const DeviceId& device, std::string_view path) {
  return guarded([&](Connection& conn) -> Result<void> { return delete_part_row(conn, device, path); });
}

// Deletes a row only when path, mapped path, size and hash all match, so a row that has since been
// written with other content stays. The result counts the rows that were really deleted, which may
// be fewer than `files`.
std::expected<uint64_t, IndexError> Index::forget_files(const DeviceId& device, std::span<const IndexedFile> files) {
  // An empty list returns before the lock is taken, so it gives 0 even on a closed index.
  if (files.empty()) return 0;
  return guarded([&](Connection& conn) -> Result<uint64_t> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // `run_with_file` binds this statement and `kRecordFileSql` alike, so the parameter numbers of
    // both must keep the same meaning.
    auto stmt = conn.prepare_cached(
        "DELETE FROM files WHERE device_id = ?1 AND path = ?2 AND mapped = ?3 AND size = ?4 AND sha256 = ?5");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    uint64_t total = 0;
    for (const auto& file : files) {
      (*stmt)->reset();
      HOLVANE_TRY(run_with_file(**stmt, device, file));
      // Read right after each run, because the count belongs to the latest statement and the next
      // one overwrites it. SQLite leaves out of it the rows that the names triggers delete.
      total += conn.changes();
    }
    HOLVANE_TRY(tx->commit());
    return total;
  });
}

// Gives one flag per content, in the order asked. Hash and size must both match under this
// fingerprint.
std::expected<std::vector<bool>, IndexError> Index::archived_among(const Fingerprint& fingerprint,
                                                                   std::span<const Content> contents) {
  const std::string fp = holvane_core::protocol::fingerprint_hex(fingerprint);
  return guarded([&](Connection& conn) -> Result<std::vector<bool>> {
    std::vector<bool> flags;
    // Checked inside the guarded call, so a closed index is reported even when nothing is asked.
    if (contents.empty()) return flags;
    flags.reserve(contents.size());
    auto stmt = conn.prepare_cached("SELECT 1 FROM archived WHERE fingerprint = ?1 AND sha256 = ?2 AND size = ?3");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const auto& content : contents) {
      // A size that cannot be converted fails the whole call, and the flags gathered so far are
      // dropped.
      auto size = sqlite::sql_size(content.size);
      if (!size) return std::unexpected(std::move(size.error()));
      Statement& s = **stmt;
      s.reset();
      HOLVANE_TRY(s.bind(1, fp));
      HOLVANE_TRY(s.bind(2, content.sha256));
      HOLVANE_TRY(s.bind(3, *size));
      auto row = s.step();
      if (!row) return std::unexpected(std::move(row.error()));
      flags.push_back(*row);
    }
    return flags;
  });
}

// Removes the rows of each device that is not in `keep`; an empty `keep` therefore clears all
// devices. `archived` has no part in this, as it is keyed by fingerprint and not by device.
std::expected<void, IndexError> Index::retain_devices(std::span<const DeviceId> keep) {
  // Holds views and not copies, so `keep` must stay unchanged until the call returns.
  std::unordered_set<std::string_view> kept;
  for (const auto& id : keep) kept.insert(id.str());
  return guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // All three tables are asked because a device may have rows in just one of them, and UNION
    // gives an id found in several only once.
    auto ids = conn.prepare(
        "SELECT DISTINCT device_id FROM files UNION SELECT DISTINCT device_id FROM parts "
        "UNION SELECT DISTINCT device_id FROM too_long");
    if (!ids) return std::unexpected(std::move(ids.error()));
    // The ids are gathered first and deleted afterwards, so the loop does not delete from tables
    // that it is still reading.
    std::vector<std::string> gone;
    for (;;) {
      auto row = ids->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = ids->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!kept.contains(*id)) gone.push_back(std::move(*id));
    }
    // Nothing has been written here; the commit just ends the transaction.
    if (gone.empty()) return tx->commit();

    constexpr std::array<const char*, 3> kDeletes = {"DELETE FROM files WHERE device_id = ?1",
                                                     "DELETE FROM parts WHERE device_id = ?1",
                                                     "DELETE FROM too_long WHERE device_id = ?1"};
    // Prepared once and reset for each device. The rows in `names` and `names_pending` need no
    // statement of their own, since the delete trigger on `files` removes them.
    std::array<Statement, 3> deletes;
    for (size_t i = 0; i < kDeletes.size(); ++i) {
      auto stmt = conn.prepare(kDeletes[i]);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      deletes[i] = std::move(*stmt);
    }
    for (const auto& id : gone) {
      for (auto& stmt : deletes) {
        stmt.reset();
        HOLVANE_TRY(stmt.bind(1, id));
        HOLVANE_TRY(stmt.run());
      }
    }
    return tx->commit();
  });
}

// Returns the count and newest id of all rows past `after`, but at most `listed` paths. With 12
// such rows and `listed` 5, `count` is 12 and `paths` holds 5. Passing `newest_id` to
// `forget_too_long` later drops what was counted and leaves rows with higher ids.
std::expected<TooLongSample, IndexError> Index::too_long_rows(const DeviceId& device, int64_t after, int64_t listed) {
  return guarded([&](Connection& conn) -> Result<TooLongSample> {
    TooLongSample sample;
    {
      // max() over no rows is NULL, which COALESCE turns into 0, so an empty result reads as count
      // 0 and newest id 0.
      auto counted = conn.prepare("SELECT count(*), COALESCE(max(id), 0) FROM too_long WHERE device_id = ?1 AND id > ?2");
      if (!counted) return std::unexpected(std::move(counted.error()));
      HOLVANE_TRY(counted->bind(1, device.str()));
      HOLVANE_TRY(counted->bind(2, after));
      auto row = counted->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        auto count = counted->size(0);
        if (!count) return std::unexpected(std::move(count.error()));
        auto newest = counted->integer(1);
        if (!newest) return std::unexpected(std::move(newest.error()));
        sample.count = *count;
        sample.newest_id = *newest;
      }
    }
    // Sorted by path and not by id, so the sample is the first paths by name, not the latest rows.
    auto paths = conn.prepare_cached("SELECT path FROM too_long WHERE device_id = ?1 AND id > ?2 ORDER BY path LIMIT ?3");
    if (!paths) return std::unexpected(std::move(paths.error()));
    HOLVANE_TRY((*paths)->bind(1, device.str()));
    HOLVANE_TRY((*paths)->bind(2, after));
    HOLVANE_TRY((*paths)->bind(3, listed));
    while (true) {
      auto row = (*paths)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto path = (*paths)->text(0);
      if (!path) return std::unexpected(std::move(path.error()));
      sample.paths.push_back(std::move(*path));
    }
    return sample;
  });
}

// The bound is inclusive and has no lower end: forgetting up to 14 also removes rows with ids of
// 10 and below that an earlier `too_long_rows` call had skipped through `after`.
std::expected<uint64_t, IndexError> Index::forget_too_long(const DeviceId& device, int64_t id) {
  return guarded([&](Connection& conn) -> Result<uint64_t> {
    auto stmt = conn.prepare("DELETE FROM too_long WHERE device_id = ?1 AND id <= ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    HOLVANE_TRY(stmt->bind(1, device.str()));
    HOLVANE_TRY(stmt->bind(2, id));
    HOLVANE_TRY(stmt->run());
    return conn.changes();
  });
}

// Records each content under each fingerprint: 2 fingerprints and 3 contents make 6 inserts,
// committed together. If either list is empty there is no pair to store, and the index is not
// touched.
std::expected<void, IndexError> Index::record_archived(std::span<const Fingerprint> fingerprints,
                                                       std::span<const Content> contents) {
  if (fingerprints.empty() || contents.empty()) return {};
  const std::vector<std::string> fps = hex_all(fingerprints);
  return guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // OR IGNORE leaves a row that is already there as it is, with its `undeletable_in` value; a
    // replace would wipe that.
    auto stmt = conn.prepare("INSERT OR IGNORE INTO archived (fingerprint, sha256, size) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const auto& fp : fps) {
      for (const auto& content : contents) {
        auto size = sqlite::sql_size(content.size);
        if (!size) return std::unexpected(std::move(size.error()));
        stmt->reset();
        HOLVANE_TRY(stmt->bind(1, fp));
        HOLVANE_TRY(stmt->bind(2, content.sha256));
        HOLVANE_TRY(stmt->bind(3, *size));
        HOLVANE_TRY(stmt->run());
      }
    }
    return tx->commit();
  });
}

// Pages by path: the caller passes the last path of one page as `after` for the next, and an empty
// text to begin. Rows added or removed between pages do not shift the ones still to come, as an
// offset would. A `page_size` of 0 gives an empty page.
std::expected<std::vector<IndexedFile>, IndexError> Index::archived_entries(const DeviceId& device,
                                                                            const Fingerprint& fingerprint,
                                                                            std::string_view after,
                                                                            uint64_t page_size) {
  const std::string fp = holvane_core::protocol::fingerprint_hex(fingerprint);
  // A page larger than SQLite's integers can say is no page limit at all.
  const int64_t limit = page_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(page_size);
  return guarded([&](Connection& conn) -> Result<std::vector<IndexedFile>> {
    // The parameters are numbered by meaning, not by place: ?2 comes first in the text but is the
    // fingerprint.
    auto stmt = conn.prepare_cached(
        "SELECT f.path, f.mapped, f.size, f.sha256 FROM files f JOIN archived a ON a.fingerprint = ?2 AND "
        "a.sha256 = f.sha256 AND a.size = f.size WHERE f.device_id = ?1 AND f.path > ?3 ORDER BY f.path LIMIT ?4");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Statement& s = **stmt;
    HOLVANE_TRY(s.bind(1, device.str()));
    HOLVANE_TRY(s.bind(2, fp));
    HOLVANE_TRY(s.bind(3, after));
    HOLVANE_TRY(s.bind(4, limit));
    std::vector<IndexedFile> page;
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto file = content_row<IndexedFile>(s);
      if (!file) return std::unexpected(std::move(file.error()));
      page.push_back(std::move(*file));
    }
    return page;
  });
}

// Gathers the marked contents of all fingerprints into one set, so a content marked with the same
// archive under two fingerprints appears once.
std::expected<std::set<Undeletable>, IndexError> Index::undeletable(std::span<const Fingerprint> fingerprints) {
  const std::vector<std::string> fps = hex_all(fingerprints);
  return guarded([&](Connection& conn) -> Result<std::set<Undeletable>> {
    std::set<Undeletable> out;
    if (fps.empty()) return out;
    // `undeletable_in` is NULL for a content without a mark, so those rows are filtered out here
    // and column 2 can be read as text.
    auto stmt = conn.prepare_cached(
        "SELECT size, sha256, undeletable_in FROM archived WHERE fingerprint = ?1 AND undeletable_in IS NOT NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Statement& s = **stmt;
    for (const auto& fp : fps) {
      s.reset();
      HOLVANE_TRY(s.bind(1, fp));
      for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto size = s.size(0);
        if (!size) return std::unexpected(std::move(size.error()));
        auto sha256 = s.text(1);
        if (!sha256) return std::unexpected(std::move(sha256.error()));
        auto archive = s.text(2);
        if (!archive) return std::unexpected(std::move(archive.error()));
        out.insert(Undeletable{*size, std::move(*sha256), std::filesystem::path(std::move(*archive))});
      }
    }
    return out;
  });
}

// The query sets no order, so callers must not count on one.
std::expected<std::vector<PartRecord>, IndexError> Index::parts(const DeviceId& device) {
  return guarded([&](Connection& conn) -> Result<std::vector<PartRecord>> {
    // `content_row` serves this query and those on `files`, so the four columns must keep this
    // order in each of them.
    auto stmt = conn.prepare_cached("SELECT path, mapped, size, sha256 FROM parts WHERE device_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Statement& s = **stmt;
    HOLVANE_TRY(s.bind(1, device.str()));
    std::vector<PartRecord> out;
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto part = part_from_row(s);
      if (!part) return std::unexpected(std::move(part.error()));
      out.push_back(std::move(*part));
    }
    return out;
  });
}

namespace {

// Does nothing when the lookups are already usable. Otherwise it only lists the files; the
// lowercasing is left to each device's later batches, so this step does not grow with the work of
// naming.
Result<void> make_names(Connection& conn) {
  const std::string version = holvane_base::unicode::case_version();
  {
    auto usable = names_usable(conn);
    if (!usable) return std::unexpected(std::move(usable.error()));
    if (*usable) return {};
  }
  // The version mark commits together with the emptied table and the full list. Were the mark
  // saved alone, `names_usable` would accept names made with other case mappings.
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  HOLVANE_TRY(conn.exec(kNamesBatch));
  // The table may have survived from another Unicode version, and its triggers may have been
  // missing for a while, so no old name is kept.
  HOLVANE_TRY(conn.exec("DELETE FROM names"));
  // OR IGNORE because some of these paths may be on the list already.
  HOLVANE_TRY(conn.exec("INSERT OR IGNORE INTO names_pending (device_id, path) SELECT device_id, path FROM files"));
  auto mark = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('names', ?1)");
  if (!mark) return std::unexpected(std::move(mark.error()));
  HOLVANE_TRY(mark->bind(1, version));
  HOLVANE_TRY(mark->run());
  return tx->commit();
}

}  // namespace

// Works through the device's list one batch at a time and lets waiting calls in between batches,
// so a long list does not block the index throughout. Batches already committed stay named if a
// later one fails or the index closes.
std::expected<void, IndexError> Index::name_rows(const DeviceId& device) {
  // One batch; true once nothing is left to name.
  auto batch = [&](Connection& conn) -> Result<bool> {
    // Asked again for each batch: while the lock was let go, another call may have replaced the
    // database.
    auto usable = names_usable(conn);
    if (!usable) return std::unexpected(std::move(usable.error()));
    if (!*usable) return true;
    auto named = name_pending(conn, device, g_rows_named_at_once.load(std::memory_order_relaxed));
    // Damage is handed on so that `run_held` replaces the database. Any other failure ends the
    // naming as if done, since lookups still read the listed rows.
    if (named || named.error().is_damage()) return named;
    holvane_base::log::debug(kTarget, "cannot name the index's new rows; plans read them instead",
                             {{"device_id", device.str()}, {"error", holvane_base::log::ErrorText{named.error().display()}}});
    return true;
  };
  // Held across the loop by hand, which is why the batch goes through `run_held`: `run_guarded`
  // would take the same lock a second time.
  std::unique_lock hold(lock_);
  for (;;) {
    auto done = call(batch, &Index::run_held);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    // The calls waiting now go first, with the calls they make right after; the next batch comes
    // after them, before any that queue later.
    hold.release();
    // This unlocks the lock itself, so `hold` had to give it up first; otherwise the closing
    // return below would unlock it again.
    const IndexLock::Place place = lock_.step_aside();
    {
      // Copied under the mutex and called outside it, so the step may itself call
      // `set_naming_for_tests` without a deadlock.
      std::function<void()> between;
      {
        std::lock_guard lock(g_between_batches_mutex);
        between = g_between_batches;
      }
      if (between) between();
    }
    // Shutting down: the rows left are named at the device's next plan.
    if (closing()) return std::unexpected(IndexError::closed());
    // Keeps the place found when stepping aside, so the thread gets the lock back after the
    // callers of that moment.
    lock_.lock_at(place);
    // The lock is already held here; adopting it makes `hold` release it on every later way out.
    hold = std::unique_lock(lock_, std::adopt_lock);
  }
}

// 0 rows restores the default batch size, and an empty function removes the step between batches.
void set_naming_for_tests(size_t rows_at_once, std::function<void()> between) {
  g_rows_named_at_once.store(rows_at_once == 0 ? kRowsNamedAtOnce : rows_at_once, std::memory_order_relaxed);
  std::lock_guard lock(g_between_batches_mutex);
  g_between_batches = std::move(between);
}

// Lets only damage through. With any other failure the index still opens, and `unsaved_names`
// reads the files rows directly.
Result<void> prepare_names(Connection& conn) {
  auto made = make_names(conn);
  if (made || made.error().is_damage()) return made;
  holvane_base::log::warn(kTarget, "cannot set up the index's name lookups; plans read every row instead",
                          {{"error", holvane_base::log::ErrorText{made.error().display()}}});
  return {};
}

namespace {

// The rows of a statement "… WHERE device_id = ?1 AND key >= ?2 ORDER BY key", whose first
// column is the key, read as one ordered pass for probes that mostly ascend: a probe steps over
// the few rows before it, and only one behind the pass or far ahead of it seeks anew.
class OrderedRows {
 public:
  // Keeps a reference and a view, so the statement and the device text must outlive this object,
  // and nothing else may step the statement meanwhile.
  OrderedRows(Statement& stmt, std::string_view device) : s_(stmt), device_(device) {}

  // Moves to the first row whose key is at or after `probe`; false when there is none.
  Result<bool> seek(std::string_view probe) {
    // The pass can go on only if no row at or after the probe has been left behind. A probe equal
    // to the floor qualifies after `seek`, but not after `next`, which has moved past that very
    // row.
    if (started_ && (probe > floor_ || (probe == floor_ && inclusive_))) {
      // The current row is the first one at or after the floor.
      if (!row_ || key_ >= probe) return row_;
      // From key "a" with "b" and "c" following, a probe for "c" takes two steps. If eight steps
      // do not reach the probe, a new query is cheaper than walking on. Keys compare byte by byte
      // here, as SQLite's default collation orders them.
      for (int i = 0; row_ && key_ < probe && i < kSteps; ++i) HOLVANE_TRY(step());
      if (!row_ || key_ >= probe) return settle(probe);
    }
    // Serves the first probe, one behind the pass and one too far ahead.
    s_.reset();
    HOLVANE_TRY(s_.bind(1, device_));
    HOLVANE_TRY(s_.bind(2, probe));
    started_ = true;
    HOLVANE_TRY(step());
    return settle(probe);
  }

  // Moves past the current row; false when there is no further row.
  Result<bool> next() {
    // Saved before stepping, because `key_` points into the row that the step leaves. There must
    // be a current row when this is called.
    floor_.assign(key_);
    inclusive_ = false;
    HOLVANE_TRY(step());
    return row_;
  }

  // The view holds until the next `seek` or `next`; a caller that keeps the key has to copy it.
  std::string_view key() const { return key_; }
  const Statement& row() const { return s_; }

 private:
  // The most rows a probe walks over before it queries anew.
  static constexpr int kSteps = 8;

  Result<void> step() {
    auto row = s_.step();
    if (!row) return std::unexpected(std::move(row.error()));
    const auto key = *row ? s_.text_view(0) : std::nullopt;
    // A key that is not text sorts after every text: no probe reaches it.
    row_ = key.has_value();
    // Without a row the key is an empty view, so it does not point at text that SQLite has let go.
    key_ = row_ ? *key : std::string_view();
    return {};
  }

  // Records that the current row is the first at or after `probe`, which lets the same probe be
  // asked again without moving.
  bool settle(std::string_view probe) {
    floor_.assign(probe);
    inclusive_ = true;
    return row_;
  }

  Statement& s_;
  std::string_view device_;
  bool started_ = false;
  bool row_ = false;
  std::string_view key_;
  // Every row between the floor and the current one has been passed.
  std::string floor_;
  // Whether a probe equal to the floor can still be answered from the current row.
  bool inclusive_ = true;
};

}  // namespace

// Returns the rows found in the order asked and leaves out missing paths, so results must be
// matched by path and not by position. A path asked twice gives its row twice. Any order works,
// but ascending paths are read in one pass.
std::expected<std::vector<IndexedFile>, IndexError> Index::files_at(const DeviceId& device,
                                                                    std::span<const std::string_view> paths) {
  return guarded([&](Connection& conn) -> Result<std::vector<IndexedFile>> {
    auto stmt = conn.prepare_cached(
        "SELECT path, mapped, size, sha256 FROM files WHERE device_id = ?1 AND path >= ?2 ORDER BY path");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    OrderedRows rows(**stmt, device.str());
    std::vector<IndexedFile> out;
    for (const std::string_view path : paths) {
      auto found = rows.seek(path);
      if (!found) return std::unexpected(std::move(found.error()));
      // `seek` stops at the first path at or after the one asked: asking for "b" may land on "c",
      // which means "b" has no row.
      if (!*found || rows.key() != path) continue;
      auto file = content_row<IndexedFile>(rows.row());
      if (!file) return std::unexpected(std::move(file.error()));
      out.push_back(std::move(*file));
    }
    return out;
  });
}

// Flags, in the order asked, whether a file has the name or lies in a folder of that name. It
// looks first through the names not yet in the table and then through `names`.
std::expected<std::vector<bool>, IndexError> Index::names_taken(const DeviceId& device,
                                                                std::span<const std::string_view> lowered) {
  return guarded([&](Connection& conn) -> Result<std::vector<bool>> {
    bool table = false;
    auto unsaved = unsaved_names(conn, device, table);
    if (!unsaved) return std::unexpected(std::move(unsaved.error()));
    // Declared before `names`, which refers to this statement and so has to be destroyed first.
    // Both stay empty when the table cannot be used.
    std::optional<CachedStatement> stmt;
    std::optional<OrderedRows> names;
    if (table) {
      auto prepared = conn.prepare_cached("SELECT name FROM names WHERE device_id = ?1 AND name >= ?2 ORDER BY name");
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      stmt.emplace(std::move(*prepared));
      names.emplace(**stmt, device.str());
    }
    std::vector<bool> flags;
    flags.reserve(lowered.size());
    std::string name;
    std::string below;
    std::string end;
    // Whether `key` is the name or a name below it as a folder.
    const auto holds = [&](std::string_view key) {
      // For "a" this accepts "a" and "a/b" but not "ab". The size test comes first, so the index
      // stays within `key`.
      return key.starts_with(name) && (key.size() == name.size() || key[name.size()] == '/');
    };
    for (const std::string_view asked : lowered) {
      name.assign(asked);
      // Folds ASCII letters only; other letters must already be lowercased as `unicode::to_lower`
      // does, or they will not match the stored names.
      for (char& c : name) c = holvane_base::ascii::to_lower(c);
      if (!unsaved->empty()) {
        below.assign(name).push_back('/');
        // '0' is the byte right after '/', so the range from "a/" up to "a0" holds exactly the
        // texts that begin with "a/".
        end.assign(name).push_back('0');
        if (std::binary_search(unsaved->begin(), unsaved->end(), name) || holds_between(*unsaved, below, end)) {
          flags.push_back(true);
          continue;
        }
      }
      // Without the table the list above held every file of the device, so a miss there is final.
      if (!names) {
        flags.push_back(false);
        continue;
      }
      // The first name at or after the name is one of those unless it only begins with the name
      // and sorts before its folder, as "a (2)" does for "a"; then the first one in the folder.
      auto found = names->seek(name);
      if (!found) return std::unexpected(std::move(found.error()));
      // The key is longer than the name here, since an equal one would have passed `holds`, so the
      // index is in range. If its next byte is above '/', as in "ab", the key already sorts after
      // everything in the folder and a second look would find nothing.
      if (*found && !holds(names->key()) && names->key().starts_with(name) && names->key()[name.size()] < '/') {
        below.assign(name).push_back('/');
        found = names->seek(below);
        if (!found) return std::unexpected(std::move(found.error()));
      }
      flags.push_back(*found && holds(names->key()));
    }
    return flags;
  });
}

// Returns the full lowercased names that begin with any of the prefixes: unsaved ones first, then
// those of the table. The whole is not sorted, and a name that fits two prefixes appears twice.
// The prefixes are used as given, so they must be lowercased already.
std::expected<std::vector<std::string>, IndexError> Index::names_beginning(const DeviceId& device,
                                                                           std::span<const std::string> prefixes) {
  return guarded([&](Connection& conn) -> Result<std::vector<std::string>> {
    bool table = false;
    auto unsaved = unsaved_names(conn, device, table);
    if (!unsaved) return std::unexpected(std::move(unsaved.error()));
    std::vector<std::string> out;
    // With no unsaved names the loop runs over an empty span, which saves working out the end of
    // each prefix.
    for (const std::string& prefix : unsaved->empty() ? std::span<const std::string>() : prefixes) {
      const std::string end = after_prefix(prefix);
      // The matches lie side by side in the sorted list, from the prefix itself up to `end`.
      for (auto it = std::lower_bound(unsaved->begin(), unsaved->end(), prefix);
           it != unsaved->end() && (end.empty() || *it < end); ++it) {
        out.push_back(*it);
      }
    }
    if (!table) return out;
    auto ordered = conn.prepare_cached("SELECT name FROM names WHERE device_id = ?1 AND name >= ?2 ORDER BY name");
    if (!ordered) return std::unexpected(std::move(ordered.error()));
    // Used for prefixes without an upper bound. `OrderedRows` would end its pass at a key that is
    // not text, while this one reads each row it is given.
    auto open = conn.prepare_cached("SELECT name FROM names WHERE device_id = ?1 AND name >= ?2");
    if (!open) return std::unexpected(std::move(open.error()));
    OrderedRows names(**ordered, device.str());
    for (const std::string& prefix : prefixes) {
      // A prefix that no text follows (none, or bytes 0xFF alone): every name from it on, of
      // whatever type.
      if (after_prefix(prefix).empty()) {
        Statement& s = **open;
        s.reset();
        HOLVANE_TRY(s.bind(1, device.str()));
        HOLVANE_TRY(s.bind(2, prefix));
        for (;;) {
          auto row = s.step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) break;
          auto name = s.text(0);
          if (!name) return std::unexpected(std::move(name.error()));
          out.push_back(std::move(*name));
        }
        continue;
      }
      auto found = names.seek(prefix);
      // The row that ends this loop stays current for the next prefix. With "a1" and "b1" stored
      // and prefixes "a" and "b", the pass stops on "b1", and the next `seek` returns it without a
      // new query.
      while (found && *found && names.key().starts_with(prefix)) {
        auto name = names.row().text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        out.push_back(std::move(*name));
        found = names.next();
      }
      // Checked after the loop because a failure of either `seek` or `next` ends it, just as
      // running out of matches does.
      if (!found) return std::unexpected(std::move(found.error()));
    }
    return out;
  });
}

}  // namespace holvane_server::index

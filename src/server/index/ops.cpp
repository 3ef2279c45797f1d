// The operations of the file index. Each is one guarded call; every value is a bound parameter.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "server/index.hpp"
#include "server/index/rows.hpp"

namespace holvane_server::index {
namespace {

using sqlite::Connection;
using sqlite::Error;
using sqlite::Result;
using sqlite::Statement;

// Deletes the device's parts row of `path`.
Result<void> delete_part_row(Connection& conn, const DeviceId& device, std::string_view path) {
  auto stmt = conn.prepare_cached("DELETE FROM parts WHERE device_id = ?1 AND path = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  HOLVANE_TRY((*stmt)->bind(1, device.str()));
  HOLVANE_TRY((*stmt)->bind(2, path));
  return (*stmt)->run();
}

std::vector<std::string> hex_all(std::span<const Fingerprint> fingerprints) {
  std::vector<std::string> out;
  out.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) out.push_back(holvane_core::protocol::fingerprint_hex(fp));
  return out;
}

}  // namespace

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

std::expected<uint64_t, IndexError> Index::forget_files(const DeviceId& device, std::span<const IndexedFile> files) {
  if (files.empty()) return 0;
  return guarded([&](Connection& conn) -> Result<uint64_t> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stmt = conn.prepare_cached(
        "DELETE FROM files WHERE device_id = ?1 AND path = ?2 AND mapped = ?3 AND size = ?4 AND sha256 = ?5");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    uint64_t total = 0;
    for (const auto& file : files) {
      (*stmt)->reset();
      HOLVANE_TRY(run_with_file(**stmt, device, file));
      total += conn.changes();
    }
    HOLVANE_TRY(tx->commit());
    return total;
  });
}

std::expected<std::vector<bool>, IndexError> Index::archived_among(const Fingerprint& fingerprint,
                                                                   std::span<const Content> contents) {
  const std::string fp = holvane_core::protocol::fingerprint_hex(fingerprint);
  return guarded([&](Connection& conn) -> Result<std::vector<bool>> {
    std::vector<bool> flags;
    if (contents.empty()) return flags;
    flags.reserve(contents.size());
    auto stmt = conn.prepare_cached("SELECT 1 FROM archived WHERE fingerprint = ?1 AND sha256 = ?2 AND size = ?3");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const auto& content : contents) {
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

std::expected<void, IndexError> Index::retain_devices(std::span<const DeviceId> keep) {
  std::unordered_set<std::string_view> kept;
  for (const auto& id : keep) kept.insert(id.str());
  return guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto ids = conn.prepare(
        "SELECT DISTINCT device_id FROM files UNION SELECT DISTINCT device_id FROM parts "
        "UNION SELECT DISTINCT device_id FROM too_long");
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<std::string> gone;
    for (;;) {
      auto row = ids->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = ids->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!kept.contains(*id)) gone.push_back(std::move(*id));
    }
    if (gone.empty()) return tx->commit();

    constexpr std::array<const char*, 3> kDeletes = {"DELETE FROM files WHERE device_id = ?1",
                                                     "DELETE FROM parts WHERE device_id = ?1",
                                                     "DELETE FROM too_long WHERE device_id = ?1"};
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

std::expected<TooLongSample, IndexError> Index::too_long_rows(const DeviceId& device, int64_t after, int64_t listed) {
  return guarded([&](Connection& conn) -> Result<TooLongSample> {
    TooLongSample sample;
    {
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

std::expected<void, IndexError> Index::record_archived(std::span<const Fingerprint> fingerprints,
                                                       std::span<const Content> contents) {
  if (fingerprints.empty() || contents.empty()) return {};
  const std::vector<std::string> fps = hex_all(fingerprints);
  return guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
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

std::expected<std::set<Undeletable>, IndexError> Index::undeletable(std::span<const Fingerprint> fingerprints) {
  const std::vector<std::string> fps = hex_all(fingerprints);
  return guarded([&](Connection& conn) -> Result<std::set<Undeletable>> {
    std::set<Undeletable> out;
    if (fps.empty()) return out;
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

std::expected<std::vector<PartRecord>, IndexError> Index::parts(const DeviceId& device) {
  return guarded([&](Connection& conn) -> Result<std::vector<PartRecord>> {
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

}  // namespace holvane_server::index

// Row readers shared by the index's queries.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/protocol/sync.hpp"
#include "core/registry/device_id.hpp"
#include "server/sqlite.hpp"

namespace holvane_server::index {

// Reads a row of (path, mapped, size, sha256), the column order of `files` and `parts`.
template <typename Record>
sqlite::Result<Record> content_row(const sqlite::Statement& row) {
  auto path = row.text(0);
  if (!path) return std::unexpected(std::move(path.error()));
  auto mapped = row.text(1);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  auto size = row.size(2);
  if (!size) return std::unexpected(std::move(size.error()));
  auto sha256 = row.text(3);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  Record record;
  record.path = std::move(*path);
  record.mapped = std::move(*mapped);
  record.size = *size;
  record.sha256 = std::move(*sha256);
  return record;
}

// Binds a file row's device, path, mapped path, size and hash to ?1 … ?5, the column order of
// `files`, and runs the statement.
inline sqlite::Result<void> run_with_file(sqlite::Statement& s, const holvane_core::registry::DeviceId& device,
                                          const holvane_core::protocol::sync::IndexedFile& file) {
  auto size = sqlite::sql_size(file.size);
  if (!size) return std::unexpected(std::move(size.error()));
  HOLVANE_TRY(s.bind(1, device.str()));
  HOLVANE_TRY(s.bind(2, file.path));
  HOLVANE_TRY(s.bind(3, file.mapped));
  HOLVANE_TRY(s.bind(4, *size));
  HOLVANE_TRY(s.bind(5, file.sha256));
  return s.run();
}

// The statement that records a file row with `run_with_file`.
inline constexpr std::string_view kRecordFileSql =
    "INSERT OR REPLACE INTO files (device_id, path, mapped, size, sha256) VALUES (?1, ?2, ?3, ?4, ?5)";

}  // namespace holvane_server::index

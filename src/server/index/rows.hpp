// Row readers shared by the index's queries.
#pragma once

#include <expected>
#include <utility>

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

}  // namespace holvane_server::index

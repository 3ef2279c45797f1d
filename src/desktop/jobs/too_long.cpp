/*
 * Builds a device's too-long summary from two queries over the rows above `after`: an aggregate
 * for the count and highest id, then a short list of paths. Both run inside the callback given to
 * the index, and the first SQLite error ends it, so a caller gets complete rows or an error.
 */
#include "desktop/jobs/too_long.hpp"

#include "server/sqlite.hpp"

namespace holvane_desktop::jobs {

namespace sqlite = holvane_server::sqlite;

std::expected<holvane_core::app::TooLongRows, holvane_server::index::IndexError> too_long_rows(
    holvane_server::index::Index& index, const holvane_core::registry::DeviceId& device_id, int64_t after) {
  return index.guarded([&](sqlite::Connection& conn) -> sqlite::Result<holvane_core::app::TooLongRows> {
    holvane_core::app::TooLongRows rows;
    {
      // max() over no rows is NULL, so COALESCE makes newest_id 0, not `after`, when nothing
      // matches. Ids 3, 7 and 9 with `after` 3 give count 2 and newest_id 9.
      auto counted = conn.prepare("SELECT count(*), COALESCE(max(id), 0) FROM too_long WHERE device_id = ?1 AND id > ?2");
      if (!counted) return std::unexpected(std::move(counted.error()));
      HOLVANE_TRY(counted->bind(1, device_id.str()));
      HOLVANE_TRY(counted->bind(2, after));
      auto row = counted->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        auto count = counted->size(0);
        if (!count) return std::unexpected(std::move(count.error()));
        auto newest = counted->integer(1);
        if (!newest) return std::unexpected(std::move(newest.error()));
        rows.count = *count;
        rows.newest_id = *newest;
      }
    }
    // The limit trims the list only: 50 matching rows give count 50 and 20 paths, chosen by path
    // order rather than by newest id.
    auto listed = conn.prepare_cached("SELECT path FROM too_long WHERE device_id = ?1 AND id > ?2 ORDER BY path LIMIT ?3");
    if (!listed) return std::unexpected(std::move(listed.error()));
    HOLVANE_TRY((*listed)->bind(1, device_id.str()));
    HOLVANE_TRY((*listed)->bind(2, after));
    HOLVANE_TRY((*listed)->bind(3, kTooLongListed));
    while (true) {
      auto row = (*listed)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto path = (*listed)->text(0);
      if (!path) return std::unexpected(std::move(path.error()));
      rows.paths.push_back(std::move(*path));
    }
    return rows;
  });
}

}  // namespace holvane_desktop::jobs

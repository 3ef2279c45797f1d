// SQL run on the file index's own connection, its rows printed as the sqlite3 tool prints them:
// columns joined by "|", a line a row, NULL as nothing. While an index is open it alone holds its
// database file (exclusive locking), so tests read it through this rather than through the tool.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "server/index.hpp"

namespace holvane_test {

inline std::expected<std::string, holvane_server::index::IndexError> index_rows(holvane_server::index::Index& index,
                                                                                 std::string_view sql) {
  std::string rows;
  const std::string text(sql);
  auto ran = index.guarded([&](holvane_server::sqlite::Connection& c) -> holvane_server::sqlite::Result<void> {
    const auto print = [](void* sink, int columns, char** values, char**) {
      std::string& lines = *static_cast<std::string*>(sink);
      for (int i = 0; i < columns; ++i) {
        if (i > 0) lines += '|';
        if (values[i] != nullptr) lines += values[i];
      }
      lines += '\n';
      return 0;
    };
    char* message = nullptr;
    const int rc = sqlite3_exec(c.handle(), text.c_str(), print, &rows, &message);
    if (rc == SQLITE_OK) return {};
    holvane_server::sqlite::Error error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return rows;
}

}  // namespace holvane_test

// Helpers for tests on real index files: the sqlite3 command-line tool for a closed index, the
// index's own connection for an open one and the sqlite3 shell left open beside it, ids,
// fingerprints and damage written straight into a database page.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "core/registry/device_id.hpp"
#include "harness/index_rows.hpp"
#include "server/index.hpp"
#include "process_fixture.hpp"

namespace {

namespace fs = std::filesystem;

inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Runs the sqlite3 tool on the database and returns what it printed; unless `must_succeed` is
// false, a failure of the tool fails the test.
inline std::string sqlite_cli(const fs::path& db, std::string_view sql, bool must_succeed = true) {
  const std::string command = "sqlite3 -batch " + shell_quoted(db.native()) + " " + shell_quoted(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sqlite3";
    return {};
  }
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (must_succeed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  }
  return out;
}

// The sqlite3 shell left open on a database, as another program keeps it: `sql` runs one line and
// gives the first line it prints. The shell ends at its first error, so a failed line is answered
// at once with its error rather than after the wait.
class SqliteShell {
 public:
  SqliteShell(const fs::path& db, const fs::path& stderr_file)
      : shell_("/usr/bin/sqlite3", {"-batch", "-bail", db.native()}, stderr_file) {}
  ~SqliteShell() {
    shell_.close_stdin();
    EXPECT_EQ(shell_.wait(std::chrono::seconds(60)), 0) << shell_.stderr_text();
  }

  std::string sql(std::string_view line) {
    EXPECT_TRUE(shell_.send(line));
    return shell_.read_line(std::chrono::seconds(60)).value_or("(no answer: " + shell_.stderr_text() + ")");
  }

 private:
  ChildProcess shell_;
};

// Runs SQL on the index's own connection and returns what it printed as the sqlite3 tool prints
// it; the tool cannot open the database file while an index is open.
inline std::string index_sql(holvane_server::index::Index& index, std::string_view sql) {
  auto rows = holvane_test::index_rows(index, sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? std::string() : rows.error().display());
  return rows ? *rows : std::string();
}

inline holvane_core::registry::DeviceId device_id(char c) {
  return *holvane_core::registry::DeviceId::parse(std::string(32, c));
}

inline holvane_core::protocol::Fingerprint fingerprint(uint8_t b) {
  holvane_core::protocol::Fingerprint fp{};
  fp.fill(b);
  return fp;
}

inline std::string sha(char c) { return std::string(64, c); }

// Overwrites the root page of a table or index with bytes no b-tree page can start with.
inline void damage_root_page(const fs::path& db, std::string_view object) {
  const int page_size = std::stoi(sqlite_cli(db, "PRAGMA page_size"));
  const int root =
      std::stoi(sqlite_cli(db, "SELECT rootpage FROM sqlite_master WHERE name = '" + std::string(object) + "'"));
  const std::vector<char> garbage(static_cast<size_t>(page_size), '\xff');
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(root - 1) * page_size),
            static_cast<ssize_t>(garbage.size()));
  ::close(fd);
}

// The set-aside copies of the index files in the folder, by name.
inline std::vector<std::string> set_aside_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    if (name.find(".corrupt-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

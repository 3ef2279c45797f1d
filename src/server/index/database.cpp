#include "server/index/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "server/fsutil.hpp"
#include "server/index.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::index {
namespace {

constexpr std::string_view kTarget = "holvane_server::index";
constexpr int kBusyTimeoutMs = 5000;
constexpr int64_t kIncrementalVacuum = 2;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

constexpr const char* kSchemaBatch =
    "CREATE TABLE meta ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE files ("
    "device_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "mapped TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "PRIMARY KEY (device_id, path)"
    ") WITHOUT ROWID;"
    "CREATE TABLE parts ("
    "device_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "mapped TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "PRIMARY KEY (device_id, path)"
    ") WITHOUT ROWID;"
    "CREATE TABLE archived ("
    "fingerprint TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "undeletable_in TEXT, "
    "PRIMARY KEY (fingerprint, sha256, size)"
    ") WITHOUT ROWID;"
    "CREATE INDEX archived_undeletable ON archived (fingerprint, size, sha256, undeletable_in) "
    "WHERE undeletable_in IS NOT NULL;"
    "CREATE TABLE too_long ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "UNIQUE (device_id, path)"
    ");";

Failure io_failure(const holvane_base::IoError& error) { return Failure::other(error.display()); }

// The single integer a query such as a pragma or a count returns.
std::expected<int64_t, Failure> query_integer(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(Failure::of(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(Failure::of(row.error()));
  if (!*row) return std::unexpected(Failure::other("the query returned no row: " + std::string(sql)));
  auto value = stmt->integer(0);
  if (!value) return std::unexpected(Failure::of(value.error()));
  return *value;
}

std::expected<void, Failure> create_schema(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(Failure::of(tx.error()));
  if (auto batch = conn.exec(kSchemaBatch); !batch) return std::unexpected(Failure::of(batch.error()));
  auto insert = conn.prepare("INSERT INTO meta (key, value) VALUES ('schema', ?1)");
  if (!insert) return std::unexpected(Failure::of(insert.error()));
  if (auto bound = insert->bind(1, kSchemaVersion); !bound) return std::unexpected(Failure::of(bound.error()));
  if (auto ran = insert->run(); !ran) return std::unexpected(Failure::of(ran.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(Failure::of(done.error()));
  return {};
}

// The settings of a connection, made before its first access, and that first access. With
// `exclusive` the connection takes the database to itself at once or fails with SQLITE_BUSY;
// otherwise it waits up to kBusyTimeoutMs for each lock another connection holds.
sqlite::Result<void> set_up(sqlite::Connection& c, bool exclusive, bool is_new) {
  HOLVANE_TRY(c.set_busy_timeout(exclusive ? 0 : kBusyTimeoutMs));
  if (exclusive) HOLVANE_TRY(c.exec("PRAGMA locking_mode = EXCLUSIVE"));
  if (is_new) HOLVANE_TRY(c.exec("PRAGMA auto_vacuum = INCREMENTAL"));
  HOLVANE_TRY(c.exec("PRAGMA journal_mode = WAL"));
  HOLVANE_TRY(c.exec("PRAGMA synchronous = NORMAL"));
  return {};
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::string Failure::text() const {
  if (const auto* other = std::get_if<Other>(&value)) return other->text;
  return {};
}

std::expected<void, Failure> ensure_schema(sqlite::Connection& conn) {
  auto vacuum = query_integer(conn, "PRAGMA auto_vacuum");
  if (!vacuum) return std::unexpected(std::move(vacuum.error()));
  if (*vacuum != kIncrementalVacuum) return std::unexpected(Failure::damaged());

  auto objects = query_integer(conn, "SELECT count(*) FROM sqlite_master");
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (*objects == 0) return create_schema(conn);

  auto tables = query_integer(conn,
                              "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                              "('meta', 'files', 'parts', 'archived', 'too_long')");
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (*tables != 5) return std::unexpected(Failure::damaged());

  auto stmt = conn.prepare("SELECT value FROM meta WHERE key = 'schema'");
  if (!stmt) return std::unexpected(Failure::of(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(Failure::of(row.error()));
  if (!*row) return std::unexpected(Failure::damaged());
  // Anything but the text "5" (another version, a number, a blob) is a schema of another kind.
  auto version = stmt->text(0);
  if (!version || *version != kSchemaVersion) return std::unexpected(Failure::damaged());
  return {};
}

std::expected<Connection, Failure> open_database(const std::filesystem::path& path) {
  // The descriptor stays open until the mode is set, and is closed before SQLite takes any
  // lock: closing a descriptor of the file drops every POSIX lock this process holds on it.
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); }));
  if (!fd) return std::unexpected(io_failure(holvane_base::IoError::last_os_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_failure(holvane_base::IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        io_failure(holvane_base::IoError::custom(holvane_base::IoErrorKind::InvalidInput, "not a regular file")));
  }
  const bool is_new = st.st_size == 0;

  auto conn = sqlite::Connection::open(path, kOpenFlags);
  if (!conn) return std::unexpected(Failure::of(conn.error()));

  if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0) {
    return std::unexpected(io_failure(holvane_base::IoError::last_os_error()));
  }
  fd.reset();

  // Exclusive locking keeps the WAL index in the heap: there is no -shm file, whose mapped pages a
  // full copy-on-write file system answers with SIGBUS instead of an error. It needs the file to
  // itself from the first access on, so it is taken only when no other program has the database
  // open; otherwise the file is shared with that program through the -shm file, as SQLite shares
  // it by default, and waiting for it would only keep the program from starting.
  auto locked = set_up(**conn, true, is_new);
  if (!locked && locked.error().primary() == SQLITE_BUSY) {
    conn->reset();
    holvane_base::log::warn(kTarget, "another program has the file index open; sharing the file with it for this run",
                            {{"path", path}});
    conn = sqlite::Connection::open(path, kOpenFlags);
    if (!conn) return std::unexpected(Failure::of(conn.error()));
    locked = set_up(**conn, false, is_new);
  }
  if (!locked) return std::unexpected(Failure::of(locked.error()));
  if (auto r = ensure_schema(**conn); !r) return std::unexpected(std::move(r.error()));
  if (auto r = prepare_names(**conn); !r) return std::unexpected(Failure::of(r.error()));
  return std::move(*conn);
}

std::expected<Connection, Failure> replace_database(const std::filesystem::path& data_dir) {
  const std::string base(kDatabaseName);
  const std::array<std::string, 3> names = {base, base + "-wal", base + "-shm"};
  std::vector<std::filesystem::path> group;
  std::vector<std::string> present;
  for (const auto& name : names) {
    std::filesystem::path p = data_dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      group.push_back(std::move(p));
      present.push_back(name);
    }
  }
  const std::string listed = quoted_list(present);
  holvane_base::log::warn(kTarget, "the file index is damaged; setting it aside and starting a new one",
                          {{"files", holvane_base::log::DisplayText{listed}}});

  if (auto moved = fsutil::set_aside(group); !moved) return std::unexpected(Failure::other(moved.error().display()));

  auto fresh = open_database(data_dir / kDatabaseName);
  if (!fresh) {
    if (fresh.error().is_damaged()) return std::unexpected(Failure::other("a new file index is damaged right away"));
    return std::unexpected(std::move(fresh.error()));
  }
  return std::move(*fresh);
}

}  // namespace holvane_server::index

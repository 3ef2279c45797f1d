/*
 * Runs the index against real files in a temporary folder: how a start treats what it finds there,
 * what an operation does on meeting damage, and how calls behave after a close. Most tests prepare
 * a folder, open the index on it, and then compare the call's result, the captured log records and
 * the names left in the folder. SQL sent through the index sees its own connection, while the
 * sqlite3 shell sees the file from outside. As an open index normally locks its file exclusively,
 * shell queries that should succeed run after close() or while the file is shared.
 */
#include "server/index.hpp"

#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "server/index/database.hpp"
#include "server/index_fixture.hpp"
#include "server/temp_folder.hpp"

using holvane_server::index::Index;
using holvane_server::index::IndexError;
using holvane_server::index::IndexedFile;

namespace {

// One captured record with this text stands for one replacement, so the tests count it: 1 where
// the database was set aside, 0 where it was kept.
constexpr std::string_view kDamagedMessage = "the file index is damaged; setting it aside and starting a new one";

// Size 10 and sha('1') come back as the content entry in the close test; keep the two alike when
// changing either.
const IndexedFile kFile{"DCIM/a.jpg", "DCIM/a.jpg", sha('1'), 10};

// Uses EXPECT because ASSERT macros can only be used in functions returning void. On failure the
// caller gets a null pointer, so each test asserts the result before using it.
std::shared_ptr<Index> open_ok(const fs::path& dir) {
  auto index = Index::open(dir);
  EXPECT_TRUE(index) << (index ? "" : index.error().display());
  return index ? *index : nullptr;
}

// A database with the current schema and one files row, closed again.
void make_index_with_row(const fs::path& dir) {
  // A failed ASSERT leaves only this helper, not the test that called it. The folder must already
  // exist, since opening an index does not create it.
  auto index = open_ok(dir);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->record_file(device_id('a'), kFile));
  // Gives up the exclusive lock, so the shell or a second open can get at the file.
  index->close();
}

// The error of a call, or a Failed that says it succeeded.
template <typename T>
IndexError error_of(const std::expected<T, IndexError>& result) {
  // Turns results of different value types into one IndexError, so they fit in one table. A call
  // that wrongly succeeds yields a Failed whose text differs from the expected one, so the
  // comparison reports it.
  return result ? IndexError::failed("the call succeeded") : result.error();
}

// The count comes back as text with its line end, so one row is "1\n".
std::string files_rows(Index& index) { return index_sql(index, "SELECT count(*) FROM files"); }

}  // namespace

TEST(IndexOpen, NewDatabaseHasTheSchema) {
  TempFolder dir;
  // With a mask of 0 the process takes no mode bits away, so 0600 must come from the index itself.
  // Under a mask of 077 even a file created with 0666 would end as 0600 and the check would prove
  // nothing.
  ScopedUmask mask(0);
  auto index = open_ok(dir.path());
  ASSERT_TRUE(index);
  const fs::path db = dir / "index.sqlite";
  EXPECT_EQ(mode_of(db), 0600);
  // Has to be checked while the index is open: SQLite removes the WAL file when the last
  // connection closes cleanly.
  EXPECT_EQ(mode_of(dir / "index.sqlite-wal"), 0600);
  EXPECT_FALSE(index->closing());
  // The process is the index's only user: its WAL index lives in the heap, with no -shm file to
  // map, and no other connection can open the database while it is open.
  EXPECT_EQ(index_sql(*index, "PRAGMA locking_mode"), "exclusive\n");
  // 1 is SQLite's NORMAL. Like locking_mode, this belongs to the connection and is not stored in
  // the file, so it is asked through the index.
  EXPECT_EQ(index_sql(*index, "PRAGMA synchronous"), "1\n");
  EXPECT_FALSE(fs::exists(dir / "index.sqlite-shm"));
  const std::string refused = sqlite_cli(db, "SELECT count(*) FROM meta", false);
  EXPECT_NE(refused.find("database is locked"), std::string::npos) << refused;

  index->close();
  // The whole text is compared, including the order of the statements, so any schema edit must be
  // repeated here. SQLite adds sqlite_sequence itself for the AUTOINCREMENT column. The triggers
  // keep names in step with files: an insert or update drops the stored name and queues the path
  // in names_pending, and a delete clears both. An update that changes path p to q removes p from
  // both tables and queues q.
  EXPECT_EQ(sqlite_cli(db, ".schema"),
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;\n"
            "CREATE TABLE files (device_id TEXT NOT NULL, path TEXT NOT NULL, mapped TEXT NOT NULL, "
            "size INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (device_id, path)) WITHOUT ROWID;\n"
            "CREATE TABLE parts (device_id TEXT NOT NULL, path TEXT NOT NULL, mapped TEXT NOT NULL, "
            "size INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (device_id, path)) WITHOUT ROWID;\n"
            "CREATE TABLE archived (fingerprint TEXT NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL, "
            "undeletable_in TEXT, PRIMARY KEY (fingerprint, sha256, size)) WITHOUT ROWID;\n"
            "CREATE INDEX archived_undeletable ON archived (fingerprint, size, sha256, undeletable_in) "
            "WHERE undeletable_in IS NOT NULL;\n"
            "CREATE TABLE too_long (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, "
            "path TEXT NOT NULL, UNIQUE (device_id, path));\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE TABLE names (device_id TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, "
            "PRIMARY KEY (device_id, path)) WITHOUT ROWID;\n"
            "CREATE INDEX names_by_name ON names (device_id, name);\n"
            "CREATE TABLE names_pending (device_id TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY (device_id, path)) "
            "WITHOUT ROWID;\n"
            "CREATE TRIGGER files_insert_names AFTER INSERT ON files BEGIN "
            "DELETE FROM names WHERE device_id = NEW.device_id AND path = NEW.path; "
            "INSERT OR IGNORE INTO names_pending (device_id, path) VALUES (NEW.device_id, NEW.path); END;\n"
            "CREATE TRIGGER files_update_names AFTER UPDATE ON files BEGIN "
            "DELETE FROM names WHERE device_id = OLD.device_id AND path = OLD.path; "
            "DELETE FROM names_pending WHERE device_id = OLD.device_id AND path = OLD.path; "
            "INSERT OR IGNORE INTO names_pending (device_id, path) VALUES (NEW.device_id, NEW.path); END;\n"
            "CREATE TRIGGER files_delete_names AFTER DELETE ON files BEGIN "
            "DELETE FROM names WHERE device_id = OLD.device_id AND path = OLD.path; "
            "DELETE FROM names_pending WHERE device_id = OLD.device_id AND path = OLD.path; END;\n");
  // The primary key orders the rows, so names comes before schema. The names value is taken from
  // case_version() and not written out, so the test follows the Unicode data in use.
  EXPECT_EQ(sqlite_cli(db, "SELECT key, value FROM meta"), "names|" + holvane_base::unicode::case_version() + "\nschema|5\n");
  // 2 is incremental auto-vacuum. This and the WAL mode are stored in the file, so an outside
  // program can read them after the close.
  EXPECT_EQ(sqlite_cli(db, "PRAGMA auto_vacuum"), "2\n");
  EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode"), "wal\n");
}

// Another program that has the index open, idle or inside a read transaction, holds a lock that
// keeps the index from locking the file exclusively. The index then shares the file with it: it
// opens at once with a WARN naming the file, and what it records both see. Once the other program
// has gone, the next open locks the file exclusively again.
TEST(IndexOpen, SharesTheFileWithAnotherProgramThatHasItOpen) {
  constexpr std::string_view kShared = "another program has the file index open; sharing the file with it for this run";
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "inside a read transaction" : "idle");
    TempFolder dir;
    make_index_with_row(dir.path());
    const fs::path db = dir / "index.sqlite";
    {
      SqliteShell other(db, dir / "sqlite3.err");
      // The query is what makes the shell hold a lock: SQLite opens the file and locks it only
      // when a statement needs it. BEGIN alone would not start the read transaction either; its
      // snapshot dates from the first SELECT.
      ASSERT_EQ(other.sql(reading ? "BEGIN; SELECT count(*) FROM files;" : "SELECT count(*) FROM files;"), "1");

      // Started after the setup has opened and closed an index of its own, so it holds only what
      // this open logs.
      holvane_base::log::ScopedCapture capture;
      auto index = open_ok(dir.path());
      ASSERT_TRUE(index);
      const auto warned = capture.with_message(kShared);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, holvane_base::log::Level::Warn);
      EXPECT_EQ(warned[0].field("path"), db.native());
      EXPECT_EQ(index_sql(*index, "PRAGMA locking_mode"), "normal\n");
      // A file in use elsewhere is not damage, so nothing may be moved away.
      EXPECT_TRUE(set_aside_names(dir.path()).empty());

      ASSERT_TRUE(index->record_file(device_id('b'), IndexedFile{"DCIM/b.jpg", "DCIM/b.jpg", sha('2'), 20}));
      EXPECT_EQ(files_rows(*index), "2\n");
      if (reading) {
        // In WAL mode a reader keeps the snapshot it began with: it still counts 1 row after the
        // index has written the second, and sees 2 once its transaction ends.
        EXPECT_EQ(other.sql("SELECT count(*) FROM files;"), "1");
        EXPECT_EQ(other.sql("COMMIT; SELECT count(*) FROM files;"), "2");
      } else {
        EXPECT_EQ(other.sql("SELECT count(*) FROM files;"), "2");
      }
      index->close();
    }

    // The shell's block has ended, so the other program is gone. A fresh capture keeps the first
    // open's warning out of the count.
    holvane_base::log::ScopedCapture capture;
    auto index = open_ok(dir.path());
    ASSERT_TRUE(index);
    EXPECT_TRUE(capture.with_message(kShared).empty());
    EXPECT_EQ(index_sql(*index, "PRAGMA locking_mode"), "exclusive\n");
    EXPECT_EQ(files_rows(*index), "2\n");
  }
}

// What stands at index.sqlite before the start, and whether it is kept or replaced by an empty one.
TEST(IndexOpen, KeepsGoodDatabasesAndReplacesDamagedOnes) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> prepare;
    // Drives two checks: the number of damage warnings and the number of files set aside are both
    // 1 when true and 0 when false.
    bool replaced;
    std::string_view rows_after;  // files rows of the database in use afterwards
  };
  // The row written first tells the outcomes apart: "1\n" means the old database is still in use,
  // "0\n" that a new one took its place. The inner lambda copies sql because it runs after this
  // call has returned.
  const auto with_row_then = [](std::string sql) {
    return [sql](const fs::path& dir) {
      make_index_with_row(dir);
      sqlite_cli(dir / "index.sqlite", sql);
    };
  };
  // The schema number must be exactly 5, so 4 and 6 are both replaced. A missing table counts as
  // damage, an additional one does not, and an empty file is simply a database not yet filled.
  // SQLite's header text is 16 bytes ending in a zero byte; "SQLite format 3!" has 16 bytes too,
  // but with '!' in the last place. VACUUM is needed because turning auto-vacuum on or off in a
  // filled database takes effect only when the file is rebuilt.
  const Case cases[] = {
      {"empty file", [](const fs::path& dir) { write_file(dir / "index.sqlite", ""); }, false, "0\n"},
      {"ten bytes", [](const fs::path& dir) { write_file(dir / "index.sqlite", "0123456789"); }, true, "0\n"},
      {"4096 other bytes", [](const fs::path& dir) { write_file(dir / "index.sqlite", std::string(4096, 'x')); },
       true, "0\n"},
      {"header without its zero byte",
       [](const fs::path& dir) { write_file(dir / "index.sqlite", "SQLite format 3!" + std::string(100, '\0')); },
       true, "0\n"},
      {"schema 4", with_row_then("UPDATE meta SET value = '4'"), true, "0\n"},
      {"schema 6", with_row_then("UPDATE meta SET value = '6'"), true, "0\n"},
      {"no schema row", with_row_then("DELETE FROM meta"), true, "0\n"},
      {"no auto-vacuum", with_row_then("PRAGMA auto_vacuum = NONE; VACUUM"), true, "0\n"},
      {"full auto-vacuum", with_row_then("PRAGMA auto_vacuum = FULL; VACUUM"), true, "0\n"},
      {"lacks too_long", with_row_then("DROP TABLE too_long"), true, "0\n"},
      {"an extra table", with_row_then("CREATE TABLE extra (x)"), false, "1\n"},
      {"mode 0644", [](const fs::path& dir) {
         // A wrong mode is not damage: the row survives, and the check at the end of the loop
         // expects the open to have set 0600 again.
         make_index_with_row(dir);
         ::chmod((dir / "index.sqlite").c_str(), 0644);
       },
       false, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    c.prepare(dir.path());
    holvane_base::log::ScopedCapture capture;
    auto index = open_ok(dir.path());
    ASSERT_TRUE(index);
    EXPECT_EQ(capture.with_message(kDamagedMessage).size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(set_aside_names(dir.path()).size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(files_rows(*index), c.rows_after);
    // From here on the expectations are the same for kept and replaced databases: whatever stood
    // there before, the one in use has the current schema, incremental auto-vacuum and mode 0600.
    EXPECT_EQ(index_sql(*index, "SELECT value FROM meta WHERE key = 'schema'"), "5\n");
    EXPECT_EQ(index_sql(*index, "PRAGMA auto_vacuum"), "2\n");
    EXPECT_EQ(mode_of(dir / "index.sqlite"), 0600);
  }
}

TEST(IndexOpen, DamagedGroupIsSetAsideUnderOneNumber) {
  TempFolder dir;
  write_file(dir / "index.sqlite", "0123456789");
  write_file(dir / "index.sqlite-wal", "wal");
  write_file(dir / "index.sqlite-shm", "shm");
  holvane_base::log::ScopedCapture capture;
  ASSERT_TRUE(open_ok(dir.path()));

  // The names are compared in sorted order. '-' sorts before '.', so the -shm and -wal names come
  // ahead of the database's own.
  const auto names = set_aside_names(dir.path());
  ASSERT_EQ(names.size(), 3u);
  // 9 is the length of ".corrupt-". The number is read from the first name, and the other two must
  // carry the same one.
  const std::string number = names[0].substr(names[0].find(".corrupt-") + 9);
  EXPECT_EQ(names, (std::vector<std::string>{"index.sqlite-shm.corrupt-" + number, "index.sqlite-wal.corrupt-" + number,
                                             "index.sqlite.corrupt-" + number}));
  // The old bytes must survive under the new name: setting aside moves the files and does not
  // empty them.
  EXPECT_EQ(read_file(dir / ("index.sqlite.corrupt-" + number)), "0123456789");
  EXPECT_EQ(read_file(dir / ("index.sqlite-wal.corrupt-" + number)), "wal");

  const auto warned = capture.with_message(kDamagedMessage);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "holvane_server::index");
  // The warning lists the database first and then its companions, unlike the sorted folder listing
  // above.
  EXPECT_EQ(warned[0].field("files"), R"(["index.sqlite", "index.sqlite-wal", "index.sqlite-shm"])");
  for (std::string_view name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
    const fs::path from = dir / name;
    const std::string message = "set aside " + from.native() + " as " + from.native() + ".corrupt-" + number;
    EXPECT_EQ(capture.with_message(message).size(), 1u) << message;
  }
}

// File-system failures around the database are never damage: the start fails, nothing moves.
TEST(IndexOpen, FileSystemFailuresEndTheStart) {
  struct Case {
    std::string_view name;
    // Prepares the temporary folder and returns the path to open, which for the first case is a
    // folder that does not exist.
    std::function<fs::path(const fs::path&)> data_dir;
    std::string_view text;
  };
  // The texts carry the system's own message and error number; 40 for a symbolic link loop is the
  // Linux value.
  const Case cases[] = {
      {"no data folder", [](const fs::path& dir) { return dir / "missing"; },
       "the file index cannot be used: No such file or directory (os error 2)"},
      {"a folder in place of the file",
       [](const fs::path& dir) {
         fs::create_directory(dir / "index.sqlite");
         return dir;
       },
       "the file index cannot be used: Is a directory (os error 21)"},
      {"a link in place of the file",
       [](const fs::path& dir) {
         // The link leads to a good index, so the refusal can only be due to the link itself.
         make_index_with_row(dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere" / "index.sqlite", dir / "index.sqlite");
         return dir;
       },
       "the file index cannot be used: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    // make_index_with_row needs its folder to exist before the link case calls it.
    fs::create_directory(dir / "elsewhere");
    const fs::path data_dir = c.data_dir(dir.path());
    // Called directly because open_ok would record the expected error as a test failure.
    auto index = Index::open(data_dir);
    ASSERT_FALSE(index);
    EXPECT_TRUE(index.error().is<IndexError::Failed>());
    EXPECT_EQ(index.error().display(), c.text);
    EXPECT_TRUE(set_aside_names(dir.path()).empty());
  }
}

TEST(IndexGuarded, DamageFoundByAnOperationReplacesTheDatabase) {
  TempFolder dir;
  make_index_with_row(dir.path());
  // Done while no index is open. The open below still succeeds, so a start does not notice damage
  // inside files; the first operation that uses the table does.
  damage_root_page(dir / "index.sqlite", "files");
  auto index = open_ok(dir.path());
  ASSERT_TRUE(index);

  holvane_base::log::ScopedCapture capture;
  auto recorded = index->record_file(device_id('a'), IndexedFile{"b", "b", sha('2'), 20});
  ASSERT_FALSE(recorded);
  // Replaced tells the caller that its record was not stored, though the index can be used again.
  EXPECT_TRUE(recorded.error().is<IndexError::Replaced>());
  EXPECT_EQ(recorded.error().display(), "the file index was damaged and has been replaced by an empty one");
  EXPECT_EQ(capture.with_message(kDamagedMessage).size(), 1u);
  EXPECT_EQ(set_aside_names(dir.path()).size(), 1u);

  // The operation is not retried; the next one works on the new, empty database.
  EXPECT_FALSE(index->closing());
  ASSERT_TRUE(index->record_file(device_id('a'), kFile));
  auto parts = index->parts(device_id('a'));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  // Only kFile is there. Had the failed call been repeated on the new database, "b" would make it
  // 2.
  EXPECT_EQ(files_rows(*index), "1\n");
}

TEST(IndexGuarded, FailedReplacementClosesTheIndexForTheRun) {
  TempFolder dir;
  // A folder inside the temporary one, so that it can be removed while the test runs.
  const fs::path data_dir = dir / "data";
  fs::create_directory(data_dir);
  make_index_with_row(data_dir);
  damage_root_page(data_dir / "index.sqlite", "files");
  auto index = open_ok(data_dir);
  ASSERT_TRUE(index);
  // The open connection still reads the damaged file; no new database can be made.
  fs::remove_all(data_dir);

  auto recorded = index->record_file(device_id('a'), kFile);
  ASSERT_FALSE(recorded);
  // The call that met the damage reports why the replacement failed, not Replaced; calls after it
  // get only Closed.
  EXPECT_EQ(recorded.error().display(), "the file index cannot be used: No such file or directory (os error 2)");
  auto next = index->parts(device_id('a'));
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is<IndexError::Closed>());
}

TEST(IndexGuarded, OrdinaryFailuresKeepTheIndexOpen) {
  TempFolder dir;
  auto index = open_ok(dir.path());
  ASSERT_TRUE(index);
  // The callback runs on the index's own connection. An error in the statement itself comes back
  // with SQLite's message, sets no file aside, and leaves the connection usable for the next call.
  auto failed = index->guarded([](holvane_server::sqlite::Connection& conn) { return conn.exec("SELECT * FROM nowhere"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "the file index cannot be used: no such table: nowhere");
  EXPECT_TRUE(set_aside_names(dir.path()).empty());
  EXPECT_TRUE(index->record_file(device_id('a'), kFile));
}

TEST(IndexClose, EveryLaterCallIsClosed) {
  TempFolder dir;
  auto index = open_ok(dir.path());
  ASSERT_TRUE(index);
  index->close();
  EXPECT_TRUE(index->closing());
  const auto a = device_id('a');
  const std::vector<IndexedFile> files{kFile};
  const std::vector<holvane_server::index::Content> contents{{10, sha('1')}};
  const std::vector<holvane_core::protocol::Fingerprint> fps{fingerprint(1)};
  // The calls run while this list is built, after the close. Having no contents does not spare
  // archived_among or retain_devices the closed error, unlike the calls at the end of the test.
  const std::vector<std::pair<std::string_view, IndexError>> calls = {
      {"record_file", error_of(index->record_file(a, kFile))},
      {"remove_part", error_of(index->remove_part(a, "x"))},
      {"forget_files", error_of(index->forget_files(a, files))},
      {"archived_among", error_of(index->archived_among(fps[0], contents))},
      {"archived_among of nothing", error_of(index->archived_among(fps[0], {}))},
      {"retain_devices", error_of(index->retain_devices({}))},
      {"forget_too_long", error_of(index->forget_too_long(a, 1))},
      {"record_archived", error_of(index->record_archived(fps, contents))},
      {"archived_entries", error_of(index->archived_entries(a, fps[0], "", 500))},
      {"undeletable", error_of(index->undeletable(fps))},
      {"parts", error_of(index->parts(a))},
  };
  for (const auto& [name, error] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error.display(), "the file index is closed");
  }
  // Calls with nothing to do return before looking at the connection.
  EXPECT_EQ(index->forget_files(a, {}), 0u);
  // Either list being empty is enough for record_archived to have nothing to do, so both sides are
  // tried.
  EXPECT_TRUE(index->record_archived(fps, {}));
  EXPECT_TRUE(index->record_archived({}, contents));
}

TEST(IndexGuarded, OneConnectionServesManyThreads) {
  TempFolder dir;
  auto index = open_ok(dir.path());
  ASSERT_TRUE(index);
  std::vector<std::thread> threads;
  // Rows are keyed by device and path. Each thread has its own device and writes the paths "0" to
  // "199", so no two writes share a key and 4 times 200 gives the 800 rows expected below.
  for (char device : {'a', 'b', 'c', 'd'}) {
    // device is copied because the loop variable changes while the thread runs. The index is taken
    // by reference, which holds because the threads are joined before it goes away.
    threads.emplace_back([&, device] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(index->record_file(device_id(device), IndexedFile{std::to_string(i), "m", sha('1'), 1}));
        // Reads are mixed with the writes, so the shared connection serves both kinds of call from
        // all four threads at once.
        EXPECT_TRUE(index->parts(device_id(device)));
      }
    });
  }
  // All writes must be finished before the rows are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(files_rows(*index), "800\n");
}

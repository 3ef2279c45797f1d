// The jobs that read and forget what the index keeps of a device: its too-long paths, and
// everything of a removed device.
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/paths.hpp"
#include "desktop/jobs_fixture.hpp"
#include "server/sqlite.hpp"

namespace jobs_test {
namespace {

namespace sqlite = holvane_server::sqlite;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is closed when the statement ends and a job started afterwards sees its whole content.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Puts rows straight into the index of the running bench and counts them there, so a test can set
// up and check the tables without going through the jobs under test. Both directions use guarded,
// which fails once the index is closed, so rows have to be added before a test closes it.
class IndexJobs : public JobsBench {
 public:
  void SetUp() override {
    JobsBench::SetUp();
    start();
  }

  // Runs statements with the device id text as ?1 and `text` as ?2.
  void run_sql(const char* sql, const std::string& device_id, const std::string& text = {}) {
    auto done = index->guarded([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      HOLVANE_TRY(stmt->bind(1, device_id));
      // An empty text is not bound, which lets a statement that has only ?1 use this helper too.
      if (!text.empty()) HOLVANE_TRY(stmt->bind(2, text));
      return stmt->run();
    });
    // A fatal assertion in a helper leaves only the helper. The test is marked as failed but
    // carries on.
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void add_too_long(const DeviceId& id, const std::string& path) {
    run_sql("INSERT INTO too_long (device_id, path) VALUES (?1, ?2)", id.str(), path);
  }
  void add_part(const DeviceId& id, const std::string& mapped) {
    // The same text fills path and mapped, since these tests do not need the two to differ. The
    // size and the hash are fillers.
    run_sql("INSERT INTO parts (device_id, path, mapped, size, sha256) VALUES (?1, ?2, ?2, 1, 'x')", id.str(), mapped);
  }
  void add_file(const DeviceId& id, const std::string& mapped) {
    run_sql("INSERT INTO files (device_id, path, mapped, size, sha256) VALUES (?1, ?2, ?2, 1, 'x')", id.str(), mapped);
  }
  // The table name is joined into the statement because SQLite cannot bind an identifier as a
  // parameter. Callers pass fixed names only.
  uint64_t rows(const std::string& table, const DeviceId& id) {
    const std::string sql = "SELECT count(*) FROM " + table + " WHERE device_id = ?1";
    auto n = index->guarded([&](sqlite::Connection& conn) -> sqlite::Result<uint64_t> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      HOLVANE_TRY(stmt->bind(1, id.str()));
      if (auto row = stmt->step(); !row) return std::unexpected(std::move(row.error()));
      return stmt->size(0);
    });
    // A failed query gives the largest value instead of 0, so it cannot pass for an empty table in
    // a test that expects no rows.
    return n ? *n : UINT64_MAX;
  }
};

// The 25 rows of device a exceed the 20 paths that an answer carries, so count and paths have to
// differ. The row of device b is added last and gets a higher id, which would show up as the
// newest id if the query forgot to filter by device.
TEST_F(IndexJobs, LoadsTheCountTheNewestIdAndTwentyPathsInByteOrder) {
  // Ids 1 to 25 for device a, in an order unlike the byte order of their paths.
  std::vector<std::string> paths;
  // Even i gives B/100, B/98 down to B/76, and odd i gives b/99 down to b/77. In byte order the 13
  // paths with a capital come first, and B/100 stands before B/76 because the digits compare as
  // text.
  for (int i = 0; i < 25; ++i) paths.push_back((i % 2 ? "b/" : "B/") + std::to_string(100 - i));
  for (const std::string& p : paths) add_too_long(device('a'), p);
  add_too_long(device('b'), "A/other device");
  std::sort(paths.begin(), paths.end());

  jobs::Background batch = background();
  batch.load_too_long(device('a'), 11, 0);
  // The last argument is an id, and only rows above it are loaded. With 20 these are the ids 21 to
  // 25, so the answer has 5 rows and still names 25 as the newest.
  batch.load_too_long(device('a'), 12, 20);
  batch.load_too_long(device('c'), 13, 0);
  ASSERT_TRUE(all_done());
  auto loaded = recorder.of<app::event::TooLongRowsLoaded>();
  ASSERT_EQ(loaded.size(), 3u);
  // The serial is returned with each answer, and sorting by it frees the test from the order in
  // which the jobs finish.
  std::sort(loaded.begin(), loaded.end(), [](const auto& x, const auto& y) { return x.serial < y.serial; });
  EXPECT_EQ(loaded[0].device_id, device('a'));
  EXPECT_EQ(loaded[0].rows.count, 25u);
  EXPECT_EQ(loaded[0].rows.newest_id, 25);
  EXPECT_EQ(loaded[0].rows.paths, std::vector<std::string>(paths.begin(), paths.begin() + 20));
  EXPECT_EQ(loaded[1].rows.count, 5u);
  EXPECT_EQ(loaded[1].rows.newest_id, 25);
  EXPECT_EQ(loaded[1].rows.paths.size(), 5u);
  EXPECT_EQ(loaded[2].rows, app::TooLongRows{});  // no rows: still answered

  // Forgetting up to an id deletes only that device's rows up to it.
  background().forget_too_long(device('a'), 20);
  ASSERT_TRUE(all_done());
  // Ids 1 to 20 are gone and 21 to 25 remain, so a row added after the user saw the list would
  // survive the deletion.
  EXPECT_EQ(rows("too_long", device('a')), 5u);
  EXPECT_EQ(rows("too_long", device('b')), 1u);
  // The three loads ended with an event each. Forgetting has no event to send, so it is the one
  // job that is handed back.
  EXPECT_EQ(recorder.handed_back(), 1u);
}

// Neither job can reach the index, so each logs its own warning text and posts no event. Both must
// still be handed back, or the count of pending jobs would not come down.
TEST_F(IndexJobs, AClosedIndexIsLoggedAndAnswersNothing) {
  holvane_base::log::ScopedCapture logs;
  index->close();
  jobs::Background batch = background();
  batch.load_too_long(device('a'), 1, 0);
  batch.forget_too_long(device('a'), 9);
  ASSERT_TRUE(all_done());
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(recorder.handed_back(), 2u);
  const auto load = logs.with_message("cannot read the long paths of a device");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0].field("error"), "the file index is closed");
  ASSERT_EQ(logs.with_message("cannot forget the long paths of a device").size(), 1u);
}

TEST_F(IndexJobs, ForgettingADeviceRemovesItsPartialFilesAndRowsAndCountsThem) {
  const fs::path folder = base.path() / "Phone";
  const std::string id = device('a').str();
  // One partial file to delete, one already gone, one behind a link (refused), and a received file.
  write(folder / "DCIM" / holvane_core::paths::part_name("a.jpg", id), "part");
  write(base.path() / "elsewhere" / holvane_core::paths::part_name("c.jpg", id), "part");
  fs::create_symlink(base.path() / "elsewhere", folder / "linked");
  write(folder / "kept.jpg", "received");
  add_part(device('a'), "DCIM/a.jpg");
  // No file exists for this row. It counts neither as removed nor as left, which is why both
  // counters end at 1 with three rows.
  add_part(device('a'), "gone.jpg");
  add_part(device('a'), "linked/c.jpg");
  add_file(device('a'), "kept.jpg");
  add_too_long(device('a'), "long");
  add_file(device('b'), "other.jpg");

  holvane_base::log::ScopedCapture logs;
  background().forget(device('a'), folder);
  ASSERT_TRUE(all_done());
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(recorder.handed_back(), 1u);
  const auto forgot = logs.with_message("forgot the partial files of a removed device");
  ASSERT_EQ(forgot.size(), 1u);
  EXPECT_EQ(forgot[0].field("removed"), "1");
  EXPECT_EQ(forgot[0].field("left"), "1");
  const auto refused = logs.with_message("cannot delete a partial file of a removed device");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("reason"), "unsafe_path");
  EXPECT_FALSE(fs::exists(folder / "DCIM" / holvane_core::paths::part_name("a.jpg", id)));
  // The row linked/c.jpg leads through the link to this file outside the device's folder. It must
  // survive, and it is the one counted as left.
  EXPECT_TRUE(fs::exists(base.path() / "elsewhere" / holvane_core::paths::part_name("c.jpg", id)));
  EXPECT_TRUE(fs::exists(folder / "kept.jpg"));
  // The rows go even where the partial file could not be deleted. The received file kept.jpg stays
  // on disk although its row is removed too.
  for (const char* table : {"files", "parts", "too_long"}) EXPECT_EQ(rows(table, device('a')), 0u) << table;
  EXPECT_EQ(rows("files", device('b')), 1u);

  // Without a folder nothing is examined and the counters stay 0.
  logs.clear();
  add_file(device('b'), "more.jpg");
  background().forget(device('b'), std::nullopt);
  ASSERT_TRUE(all_done());
  // The log was cleared before this second run. Otherwise the line from the first device would be
  // found as well and the size would be 2.
  ASSERT_EQ(logs.with_message("forgot the partial files of a removed device").size(), 1u);
  EXPECT_EQ(logs.with_message("forgot the partial files of a removed device")[0].field("removed"), "0");
  EXPECT_EQ(rows("files", device('b')), 0u);
}

// The partial files are known only from the index, so without it the job has no list to work from
// and must leave the folder as it is.
TEST_F(IndexJobs, ForgettingWithAClosedIndexDeletesNothingAndSaysSo) {
  const fs::path folder = base.path() / "Phone";
  const std::string id = device('a').str();
  write(folder / holvane_core::paths::part_name("a.jpg", id), "part");
  // The row has to be added while the index is still open, because run_sql would fail after the
  // close below.
  add_part(device('a'), "a.jpg");
  index->close();
  holvane_base::log::ScopedCapture logs;
  background().forget(device('a'), folder);
  ASSERT_TRUE(all_done());
  EXPECT_EQ(recorder.handed_back(), 1u);
  ASSERT_EQ(logs.with_message("cannot list the partial files of a removed device").size(), 1u);
  const auto failed = logs.with_message("cannot forget the received files of a removed device");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(failed[0].target, "holvane_desktop::shell");
  EXPECT_EQ(failed[0].field("error"), "the file index is closed");
  // The line with the counters stands for a completed run and must not appear after a failure.
  EXPECT_TRUE(logs.with_message("forgot the partial files of a removed device").empty());
  EXPECT_TRUE(fs::exists(folder / holvane_core::paths::part_name("a.jpg", id)));
}

}  // namespace
}  // namespace jobs_test

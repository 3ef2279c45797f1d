#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/index.hpp"
#include "server/index_fixture.hpp"
#include "server/sqlite.hpp"
#include "server/temp_folder.hpp"

using holvane_server::index::Content;
using holvane_server::index::Index;
using holvane_server::index::IndexedFile;
using holvane_server::index::IndexError;
using holvane_server::index::PartRecord;
using holvane_server::index::Undeletable;

namespace holvane_server::index {
void PrintTo(const Undeletable& u, std::ostream* os) { *os << u.size << "/" << u.sha256 << "/" << u.archive; }
}  // namespace holvane_server::index

namespace {

constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

class IndexOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Index::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }

  // Runs SQL on the index's own connection; rows are lines, columns "|".
  std::string sql(std::string_view text) { return index_sql(*index_, text); }

  std::string fp_hex(uint8_t b) { return holvane_core::protocol::fingerprint_hex(fingerprint(b)); }

  // Files p0, p1, … of the device, written in one statement; each is listed to be named.
  void add_unnamed_files(const holvane_core::registry::DeviceId& device, int count) {
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                    "INSERT INTO files SELECT '{1}', 'p' || i, 'Dir/P' || i || '.JPG', 1, '{2}' FROM n",
                    count - 1, device.str(), sha('1')));
  }

  TempFolder dir_;
  std::shared_ptr<Index> index_;
  const holvane_core::registry::DeviceId a_ = device_id('a');
  const holvane_core::registry::DeviceId b_ = device_id('b');
};

// Rows named per transaction, and a step between two, for the life of the object.
struct ScopedNaming {
  ScopedNaming(size_t rows, std::function<void()> between) { holvane_server::index::set_naming_for_tests(rows, std::move(between)); }
  ~ScopedNaming() { holvane_server::index::set_naming_for_tests(0, nullptr); }
};

// Threads that call the index over and over, each call holding the lock a couple of milliseconds
// and the next one asked for right after, until they are stopped or the index is closed.
class LoopingCallers {
 public:
  LoopingCallers(Index& index, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &index] {
        while (!stop_.load()) {
          auto read = index.guarded([](holvane_server::sqlite::Connection& conn) -> holvane_server::sqlite::Result<void> {
            HOLVANE_TRY(conn.exec("SELECT count(*) FROM parts"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return {};
          });
          if (!read) {
            EXPECT_TRUE(read.error().is<IndexError::Closed>()) << read.error().display();
            return;
          }
          calls_.fetch_add(1);
        }
      });
    }
  }
  ~LoopingCallers() { stop(); }

  void stop() {
    stop_.store(true);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  uint64_t calls() const { return calls_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> calls_{0};
  std::vector<std::thread> threads_;
};

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

TEST_F(IndexOps, RecordFileTakesThePlaceOfThePartialUpload) {
  sql(fmt::format("INSERT INTO parts VALUES ('{0}', 'p', 'p', 5, '{1}'); INSERT INTO parts VALUES ('{2}', 'p', 'p', 5, '{1}')",
                  a_.str(), sha('1'), b_.str()));
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"p", "p", sha('1'), 5}));
  EXPECT_EQ(sql("SELECT device_id, path, mapped, size, sha256 FROM files"), fmt::format("{}|p|p|5|{}\n", a_.str(), sha('1')));
  EXPECT_EQ(sql("SELECT device_id FROM parts"), b_.str() + "\n");

  // The same path again: one row with the new values.
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"p", "p (2)", sha('2'), 7}));
  EXPECT_EQ(sql("SELECT path, mapped, size, sha256 FROM files"), fmt::format("p|p (2)|7|{}\n", sha('2')));
}

TEST_F(IndexOps, SizesAboveTheSignedRangeAreRefusedBeforeAnythingIsWritten) {
  sql(fmt::format("INSERT INTO parts VALUES ('{}', 'p', 'p', 5, '{}')", a_.str(), sha('1')));
  const std::string expected_text =
      "the file index cannot be used: the size 9223372036854775808 does not fit a signed 64-bit integer";

  auto recorded = index_->record_file(a_, IndexedFile{"p", "p", sha('1'), kMaxSize + 1});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().display(), expected_text);
  EXPECT_EQ(sql("SELECT count(*) FROM files"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM parts"), "1\n");

  auto archived = index_->record_archived(std::vector{fingerprint(1)}, std::vector<Content>{{1, sha('1')}, {kMaxSize + 1, sha('2')}});
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().display(), expected_text);
  EXPECT_EQ(sql("SELECT count(*) FROM archived"), "0\n");

  // The largest signed size goes in and comes back.
  ASSERT_TRUE(index_->record_archived(std::vector{fingerprint(1)}, std::vector<Content>{{kMaxSize, sha('3')}}));
  auto among = index_->archived_among(fingerprint(1), std::vector<Content>{{kMaxSize, sha('3')}});
  ASSERT_TRUE(among);
  EXPECT_EQ(*among, std::vector<bool>{true});
}

TEST_F(IndexOps, ForgetFilesDeletesOnlyRowsThatMatchAllColumns) {
  const IndexedFile stored{"DCIM/a.jpg", "DCIM/a (2).jpg", sha('1'), 10};
  struct Case {
    std::string_view name;
    std::vector<IndexedFile> files;
    std::optional<uint64_t> deleted;  // nothing: the call fails
    std::string_view rows_left;
  };
  const Case cases[] = {
      {"exact", {stored}, 1, "0\n"},
      {"other sha256", {{stored.path, stored.mapped, sha('2'), stored.size}}, 0, "1\n"},
      {"other mapped", {{stored.path, "DCIM/a.jpg", stored.sha256, stored.size}}, 0, "1\n"},
      {"other size", {{stored.path, stored.mapped, stored.sha256, 11}}, 0, "1\n"},
      {"one of two", {{"other", "other", sha('1'), 10}, stored}, 1, "0\n"},
      {"then an oversized one", {stored, {"x", "x", sha('1'), kMaxSize + 1}}, std::nullopt, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index_->record_file(a_, stored));
    auto deleted = index_->forget_files(a_, c.files);
    EXPECT_EQ(deleted.has_value(), c.deleted.has_value());
    if (deleted && c.deleted) {
      EXPECT_EQ(*deleted, *c.deleted);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM files"), c.rows_left);
  }
  // Another device's row of the same file is not touched.
  ASSERT_TRUE(index_->record_file(b_, stored));
  EXPECT_EQ(index_->forget_files(a_, std::vector{stored}), 1u);
  EXPECT_EQ(sql("SELECT device_id FROM files"), b_.str() + "\n");
  EXPECT_EQ(index_->forget_files(a_, {}), 0u);
}

TEST_F(IndexOps, ArchivedAmongAnswersPerContentForOneFingerprint) {
  sql(fmt::format("INSERT INTO archived VALUES ('{0}', '{1}', 20, NULL); INSERT INTO archived VALUES ('{2}', '{3}', 10, NULL)",
                  fp_hex(1), sha('y'), fp_hex(2), sha('x')));
  auto flags = index_->archived_among(fingerprint(1), std::vector<Content>{{10, sha('x')}, {20, sha('y')}, {21, sha('y')}});
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true, false}));
  auto none = index_->archived_among(fingerprint(1), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(IndexOps, RetainDevicesDeletesEveryOtherDevicesRows) {
  const std::string c = std::string(32, 'c'), d = std::string(32, 'd');
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"a", "a", sha('1'), 1}));
  ASSERT_TRUE(index_->record_file(b_, IndexedFile{"b", "b", sha('1'), 1}));
  sql(fmt::format("INSERT INTO parts VALUES ('{0}', 'p', 'p', 1, '{1}'); INSERT INTO parts VALUES ('{2}', 'p', 'p', 1, '{1}');"
                  "INSERT INTO too_long (device_id, path) VALUES ('{3}', 't'); INSERT INTO too_long (device_id, path) VALUES ('{2}', 't');"
                  "INSERT INTO archived VALUES ('{4}', '{1}', 1, NULL)",
                  c, sha('1'), a_.str(), d, fp_hex(1)));

  ASSERT_TRUE(index_->retain_devices(std::vector{a_}));
  EXPECT_EQ(sql("SELECT device_id FROM files UNION ALL SELECT device_id FROM parts UNION ALL SELECT device_id FROM too_long"),
            fmt::format("{0}\n{0}\n{0}\n", a_.str()));
  EXPECT_EQ(sql("SELECT count(*) FROM archived"), "1\n");

  ASSERT_TRUE(index_->retain_devices({}));
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM files) + (SELECT count(*) FROM parts) + (SELECT count(*) FROM too_long)"), "0\n");
}

TEST_F(IndexOps, ForgetTooLongStopsAtTheLastIdShown) {
  sql(fmt::format("INSERT INTO too_long (device_id, path) VALUES ('{0}', 'x'), ('{0}', 'y'), ('{1}', 'x')", a_.str(), b_.str()));
  const int64_t shown = std::stoll(sql(fmt::format("SELECT max(id) FROM too_long WHERE device_id = '{}'", a_.str())));
  sql(fmt::format("INSERT INTO too_long (device_id, path) VALUES ('{}', 'z')", a_.str()));

  EXPECT_EQ(index_->forget_too_long(a_, shown), 2u);
  EXPECT_EQ(sql("SELECT path FROM too_long ORDER BY id"), "x\nz\n");
  // Ids are never handed out again, so a row added after a deletion is above every id shown.
  sql(fmt::format("INSERT INTO too_long (device_id, path) VALUES ('{}', 'x')", a_.str()));
  EXPECT_GT(std::stoll(sql("SELECT max(id) FROM too_long")), shown + 2);

  EXPECT_EQ(index_->forget_too_long(a_, std::numeric_limits<int64_t>::max()), 2u);
  EXPECT_EQ(sql("SELECT device_id FROM too_long"), b_.str() + "\n");
}

TEST_F(IndexOps, TooLongRowsCountTheRowsAboveAnIdAndListTheFirstPathsInByteOrder) {
  sql(fmt::format("INSERT INTO too_long (device_id, path) VALUES ('{0}', 'b'), ('{0}', 'a'), ('{1}', 'A')", a_.str(), b_.str()));
  const int64_t seen = std::stoll(sql(fmt::format("SELECT max(id) FROM too_long WHERE device_id = '{}'", a_.str())));
  sql(fmt::format("INSERT INTO too_long (device_id, path) VALUES ('{0}', 'd'), ('{0}', 'C'), ('{0}', 'c')", a_.str()));
  const int64_t newest = std::stoll(sql("SELECT max(id) FROM too_long"));
  struct Case {
    int64_t after;
    int64_t listed;
    uint64_t count;
    int64_t newest_id;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {0, 20, 5, newest, {"C", "a", "b", "c", "d"}},
      {0, 2, 5, newest, {"C", "a"}},
      {seen, 20, 3, newest, {"C", "c", "d"}},
      {newest, 20, 0, 0, {}},
  };
  for (const Case& c : cases) {
    auto sample = index_->too_long_rows(a_, c.after, c.listed);
    ASSERT_TRUE(sample) << sample.error().display();
    EXPECT_EQ(sample->count, c.count) << c.after;
    EXPECT_EQ(sample->newest_id, c.newest_id) << c.after;
    EXPECT_EQ(sample->paths, c.paths) << c.after;
  }
  index_->close();
  EXPECT_FALSE(index_->too_long_rows(a_, 0, 20));
}

TEST_F(IndexOps, RecordArchivedGivesEveryFingerprintEveryContentOnce) {
  const std::vector fps{fingerprint(1), fingerprint(2)};
  const std::vector<Content> contents{{1, sha('1')}, {2, sha('2')}, {3, sha('3')}};
  ASSERT_TRUE(index_->record_archived(fps, contents));
  EXPECT_EQ(sql("SELECT count(*) FROM archived"), "6\n");
  sql(fmt::format("UPDATE archived SET undeletable_in = 'phone-012025.zip' WHERE fingerprint = '{}' AND size = 2", fp_hex(1)));

  ASSERT_TRUE(index_->record_archived(fps, contents));
  EXPECT_EQ(sql("SELECT count(*) FROM archived"), "6\n");
  EXPECT_EQ(sql("SELECT undeletable_in FROM archived WHERE undeletable_in IS NOT NULL"), "phone-012025.zip\n");
}

TEST_F(IndexOps, ArchivedEntriesPagesInPathOrder) {
  // 1,200 archived files of device a, plus rows that must never show up: a file whose content
  // is not archived, one archived only under another fingerprint, and device b's file.
  std::vector<Content> contents;
  for (int i = 0; i < 1200; ++i) {
    const IndexedFile file{fmt::format("DCIM/{:04}.jpg", (i * 7) % 1200), "m", sha('1'), static_cast<uint64_t>(i)};
    ASSERT_TRUE(index_->record_file(a_, file));
    contents.push_back({file.size, file.sha256});
  }
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"DCIM/not-archived", "m", sha('2'), 1}));
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"DCIM/other-fp", "m", sha('3'), 1}));
  ASSERT_TRUE(index_->record_file(b_, IndexedFile{"DCIM/b", "m", sha('1'), 1}));
  ASSERT_TRUE(index_->record_archived(std::vector{fingerprint(1)}, contents));
  ASSERT_TRUE(index_->record_archived(std::vector{fingerprint(2)}, std::vector<Content>{{1, sha('3')}}));

  std::vector<size_t> sizes;
  std::vector<std::string> paths;
  std::string after;
  for (;;) {
    auto page = index_->archived_entries(a_, fingerprint(1), after, 500);
    ASSERT_TRUE(page) << page.error().display();
    sizes.push_back(page->size());
    for (const auto& f : *page) paths.push_back(f.path);
    if (page->size() < 500) break;
    after = page->back().path;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(paths.size(), 1200u);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], fmt::format("DCIM/{:04}.jpg", i));

  // An empty view without storage is the empty text too, not NULL.
  for (std::string_view start : {std::string_view(""), std::string_view()}) {
    auto first = index_->archived_entries(a_, fingerprint(1), start, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<IndexedFile>{{"DCIM/0000.jpg", "m", sha('1'), 0}}));
  }
}

TEST_F(IndexOps, UndeletableIsAnOrderedSetOfFlaggedRows) {
  sql(fmt::format("INSERT INTO archived VALUES "
                  "('{0}', '{2}', 5, 'b.zip'), ('{0}', '{3}', 5, 'a.zip'), ('{0}', '{2}', 3, 'c.zip'), "
                  "('{0}', '{3}', 9, NULL), ('{1}', '{2}', 5, 'a.zip'), ('{1}', '{3}', 5, 'a.zip')",
                  fp_hex(1), fp_hex(2), sha('1'), sha('2')));
  auto set = index_->undeletable(std::vector{fingerprint(1), fingerprint(2)});
  ASSERT_TRUE(set);
  const std::vector<Undeletable> expected{
      {3, sha('1'), "c.zip"}, {5, sha('1'), "a.zip"}, {5, sha('1'), "b.zip"}, {5, sha('2'), "a.zip"}};
  EXPECT_EQ(std::vector<Undeletable>(set->begin(), set->end()), expected);

  auto none = index_->undeletable({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(IndexOps, PartsAreReadStrictly) {
  auto empty = index_->parts(a_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  sql(fmt::format("INSERT INTO parts VALUES ('{0}', 'p', 'm', 5, '{1}'), ('{2}', 'q', 'q', 6, '{1}')", a_.str(), sha('1'),
                  b_.str()));
  auto parts = index_->parts(a_);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<PartRecord>{{"p", "m", sha('1'), 5}}));

  sql(fmt::format("INSERT INTO parts VALUES ('{}', 'n', 'n', -1, '{}')", a_.str(), sha('1')));
  auto negative = index_->parts(a_);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "the file index cannot be used: column 2 holds the negative size -1");
}

TEST_F(IndexOps, PartFromRowChecksEveryColumnsType) {
  struct Case {
    std::string_view select;
    std::string_view error;  // empty: converts
  };
  const Case cases[] = {
      {"SELECT 'p', 'm', 5, 'h'", ""},
      {"SELECT NULL, 'm', 5, 'h'", "column 0 holds null, not text"},
      {"SELECT 'p', 7, 5, 'h'", "column 1 holds an integer, not text"},
      {"SELECT 'p', 'm', '5', 'h'", "column 2 holds text, not an integer"},
      {"SELECT 'p', 'm', 5.5, 'h'", "column 2 holds a real number, not an integer"},
      {"SELECT 'p', 'm', -3, 'h'", "column 2 holds the negative size -3"},
      {"SELECT 'p', 'm', 5, x'00'", "column 3 holds a blob, not text"},
      {"SELECT 'p', CAST(x'ff' AS TEXT), 5, 'h'", "column 1 holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto converted = index_->guarded([&](holvane_server::sqlite::Connection& conn) -> holvane_server::sqlite::Result<std::string> {
      auto stmt = conn.prepare(c.select);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      auto part = holvane_server::index::part_from_row(*stmt);
      if (!part) return part.error().message;
      EXPECT_EQ(*part, (PartRecord{"p", "m", "h", 5}));
      return std::string();
    });
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, c.error);
  }
}

TEST_F(IndexOps, ValuesAreBoundNotPasted) {
  const std::string hostile = "x'); DROP TABLE files; --";
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{hostile, hostile + "\"", sha('1'), 1}));
  EXPECT_EQ(sql("SELECT path FROM files"), hostile + "\n");
  ASSERT_TRUE(index_->remove_part(a_, hostile));
  EXPECT_EQ(index_->forget_files(a_, std::vector<IndexedFile>{{hostile, hostile + "\"", sha('1'), 1}}), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'files'"), "1\n");
}

// Name lookups follow every kind of write to the files table, the program's own and plain SQL's,
// and an index made before the lookup table existed, or with other case mappings, is named anew.
TEST_F(IndexOps, NameLookupsFollowEveryWriteToTheFiles) {
  const auto taken = [&](const holvane_core::registry::DeviceId& device, std::vector<std::string_view> names) {
    auto flags = index_->names_taken(device, names);
    EXPECT_TRUE(flags) << flags.error().display();
    std::string out;
    for (size_t i = 0; flags && i < names.size(); ++i) out += (*flags)[i] ? '1' : '0';
    return out;
  };
  const std::vector<std::string_view> asked = {"dcim/a.jpg", "dcim", "dcim/", "dcim/a", "ördek/çay.png", "ördek", "x (2).jpg", "dc"};

  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"p1", "DCIM/A.JPG", sha('1'), 5}));
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"p2", "Ördek/Çay.png", sha('1'), 5}));
  ASSERT_TRUE(index_->record_file(b_, IndexedFile{"p3", "x (2).jpg", sha('1'), 5}));
  EXPECT_EQ(taken(a_, asked), "11001100");
  EXPECT_EQ(taken(b_, asked), "00000010");

  // A replaced row gives up its old name; a deleted one, all of them.
  ASSERT_TRUE(index_->record_file(a_, IndexedFile{"p1", "X (2).JPG", sha('1'), 5}));
  EXPECT_EQ(taken(a_, asked), "00001110");
  ASSERT_TRUE(index_->forget_files(a_, std::vector{IndexedFile{"p2", "Ördek/Çay.png", sha('1'), 5}}));
  EXPECT_EQ(taken(a_, asked), "00000010");

  // Plain SQL, before and after a lookup has named what was pending.
  sql(fmt::format("INSERT INTO files VALUES ('{}', 'p4', 'Dcim/Sub/b.jpg', 1, '{}')", a_.str(), sha('2')));
  EXPECT_EQ(taken(a_, asked), "01000010");
  sql(fmt::format("UPDATE files SET mapped = 'dcim/a.JPG' WHERE device_id = '{}' AND path = 'p4'", a_.str()));
  sql(fmt::format("DELETE FROM files WHERE device_id = '{}' AND path = 'p1'", a_.str()));
  EXPECT_EQ(taken(a_, asked), "11000000");
  ASSERT_TRUE(index_->retain_devices(std::vector{b_}));
  EXPECT_EQ(taken(a_, asked), "00000000");
  EXPECT_EQ(sql("SELECT count(*) FROM names"), "1\n");

  auto beginning = index_->names_beginning(b_, std::vector<std::string>{"x (", "y", "x (2).jpg"});
  ASSERT_TRUE(beginning);
  EXPECT_EQ(*beginning, (std::vector<std::string>{"x (2).jpg", "x (2).jpg"}));

  // An index from before the lookup table, then one named with other case mappings.
  for (const char* setup : {"DROP TRIGGER files_insert_names; DROP TRIGGER files_update_names; DROP TRIGGER "
                            "files_delete_names; DROP TABLE names; DROP TABLE names_pending; DELETE FROM meta WHERE key = 'names'",
                            "UPDATE meta SET value = '0.0' WHERE key = 'names'; UPDATE names SET name = 'stale'"}) {
    sql(setup);
    sql(fmt::format("INSERT OR REPLACE INTO files VALUES ('{}', 'p5', 'Ab/C.jpg', 1, '{}')", a_.str(), sha('2')));
    index_->close();
    index_.reset();
    auto reopened = Index::open(dir_.path());
    ASSERT_TRUE(reopened) << reopened.error().display();
    index_ = *reopened;
    EXPECT_EQ(taken(a_, {"ab/c.jpg", "ab", "stale"}), "110") << setup;
    EXPECT_EQ(taken(b_, {"x (2).jpg", "stale"}), "10") << setup;
  }

  // Rows that cannot be named for want of a write (a full disk), and an index whose lookup table
  // could not be made: the rows are read instead.
  sql(fmt::format("INSERT INTO files VALUES ('{}', 'p6', 'Ab/D (2).jpg', 1, '{}')", a_.str(), sha('2')));
  sql("PRAGMA query_only = 1");
  EXPECT_EQ(taken(a_, {"ab/c.jpg", "ab/d (2).jpg", "AB", "ab/d"}), "1110");
  auto unsaved = index_->names_beginning(a_, std::vector<std::string>{"ab/d ("});
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(*unsaved, std::vector<std::string>{"ab/d (2).jpg"});
  sql("PRAGMA query_only = 0");
  EXPECT_EQ(sql("SELECT count(*) FROM names_pending"), "1\n");
  sql("DROP TRIGGER files_insert_names; DROP TRIGGER files_update_names; DROP TRIGGER files_delete_names; "
      "DROP TABLE names; DROP TABLE names_pending");
  EXPECT_EQ(taken(a_, {"ab/c.jpg", "ab/d (2).jpg", "AB", "ab/d"}), "1110");
  EXPECT_EQ(taken(b_, {"x (2).jpg", "ab"}), "10");
}

// Rows are named a bounded number to a transaction, the lock free between two: another writer
// gets in meanwhile, lookups answer while rows are still listed, and the batches written stay
// written when the process is killed before the last.
TEST_F(IndexOps, RowsAreNamedInBatchesThatLetOthersInAndStayWritten) {
  const auto counts = [&] {
    return sql(fmt::format("SELECT (SELECT count(*) FROM names WHERE device_id = '{0}') || ' ' || "
                           "(SELECT count(*) FROM names_pending WHERE device_id = '{0}')",
                           a_.str()));
  };
  for (int i = 0; i < 10; ++i) {
    sql(fmt::format("INSERT INTO files VALUES ('{}', 'p{}', 'Dir/P{}.JPG', 1, '{}')", a_.str(), i, i, sha('1')));
  }
  std::vector<std::string> between;
  {
    ScopedNaming naming(4, [&] {
      between.push_back(counts());
      // Another writer's call is answered while the fill waits here.
      auto other = std::async(std::launch::async, [&] {
        return index_->record_file(b_, IndexedFile{"q" + std::to_string(between.size()), "q", sha('2'), 1});
      });
      EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    // A lookup names one batch and reads the rows still listed.
    auto flags = index_->names_taken(a_, std::vector<std::string_view>{"dir/p0.jpg", "dir/p9.jpg", "dir/p10.jpg", "dir"});
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(counts(), "4 6\n");
    ASSERT_TRUE(index_->name_rows(a_));
  }
  EXPECT_EQ(between, (std::vector<std::string>{"8 2\n"}));
  EXPECT_EQ(counts(), "10 0\n");
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM files WHERE device_id = '{}'", b_.str())), "1\n");

  // Killed after its second batch, the fill keeps the two; the next open does not start over.
  sql("DELETE FROM names; INSERT OR IGNORE INTO names_pending SELECT device_id, path FROM files");
  index_->close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int batches = 0;
    ScopedNaming naming(4, [&] {
      if (++batches == 2) ::kill(::getpid(), SIGKILL);
    });
    auto opened = Index::open(dir_.path());
    if (opened) (void)(*opened)->name_rows(a_);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto reopened = Index::open(dir_.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  index_ = *reopened;
  EXPECT_EQ(counts(), "8 2\n");
  ASSERT_TRUE(index_->name_rows(a_));
  EXPECT_EQ(sql(fmt::format("SELECT group_concat(name, ' ') FROM (SELECT name FROM names WHERE device_id = '{}' ORDER BY name)",
                            a_.str())),
            "dir/p0.jpg dir/p1.jpg dir/p2.jpg dir/p3.jpg dir/p4.jpg dir/p5.jpg dir/p6.jpg dir/p7.jpg dir/p8.jpg dir/p9.jpg\n");
}

// Between two batches the fill lets a call that waits for the lock go first, however many batches
// are left: in every round, a call made after the first batch is answered while rows are listed.
TEST_F(IndexOps, ACallWaitingForTheLockGoesBeforeTheNextBatch) {
  std::string rows;
  for (int i = 0; i < 400; ++i) rows += fmt::format("{}('{}', 'p{:03}', 'P{:03}.JPG', 1, '{}')", i > 0 ? ", " : "", a_.str(), i, i, sha('1'));
  const std::string listed = fmt::format("SELECT count(*) FROM names_pending WHERE device_id = '{}'", a_.str());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    sql("DELETE FROM files; INSERT INTO files VALUES " + rows);
    std::future<std::string> other;
    {
      ScopedNaming naming(2, [&] {
        if (!other.valid()) other = std::async(std::launch::async, [&] { return sql(listed); });
      });
      ASSERT_TRUE(index_->name_rows(a_));
    }
    ASSERT_TRUE(other.valid());
    EXPECT_NE(other.get(), "0\n");
    EXPECT_EQ(sql(listed), "0\n");
  }
}

// Calls that keep coming back to the index do not hold the fill up for ever, and the fill uses no
// core while they go first: between two batches it sleeps until its turn. The callers hold the
// lock far longer than a batch takes, so the fill spends most of its time waiting.
TEST_F(IndexOps, TheFillWaitsItsTurnWithoutSpinningAmongCallersThatComeBack) {
  constexpr int kRows = 2'000;
  constexpr int kRowsAtOnce = 20;
  add_unnamed_files(a_, kRows);
  const std::string listed = fmt::format("SELECT count(*) FROM names_pending WHERE device_id = '{}'", a_.str());
  ASSERT_EQ(sql(listed), fmt::format("{}\n", kRows));

  LoopingCallers callers(*index_, 8);
  struct Fill {
    bool named = false;
    int batches = 0;
    uint64_t calls = 0;  // the callers' calls answered while it ran
    std::chrono::nanoseconds cpu{}, wall{};
  } fill;
  std::promise<void> filled;
  std::thread filler([&] {
    ScopedNaming naming(kRowsAtOnce, [&] { ++fill.batches; });
    const uint64_t calls_before = callers.calls();
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu_time();
    fill.named = index_->name_rows(a_).has_value();
    fill.cpu = thread_cpu_time() - cpu_start;
    fill.wall = std::chrono::steady_clock::now() - wall_start;
    fill.calls = callers.calls() - calls_before;
    filled.set_value();
  });
  // Only a fill that never gets its turn comes near this bound.
  const bool in_time = filled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  callers.stop();
  filler.join();

  EXPECT_TRUE(in_time) << "the fill had not ended after 30 s";
  EXPECT_TRUE(fill.named);
  EXPECT_EQ(sql(listed), "0\n");
  EXPECT_EQ(fill.batches, kRows / kRowsAtOnce);
  // The callers were answered between the batches.
  EXPECT_GE(fill.calls, static_cast<uint64_t>(fill.batches));
  // A fill that spins uses about as much of a core as the time it waits; one that sleeps, its
  // batches' work alone (about a twentieth of its time here, an eighth under ThreadSanitizer).
  EXPECT_LT(fill.cpu * 4, fill.wall) << "the fill used " << fill.cpu.count() / 1'000'000 << " ms of a core in "
                                     << fill.wall.count() / 1'000'000 << " ms";
}

// Shutdown is not held up by a fill among callers that keep coming back: closing waits its turn,
// and the fill, which finds the index closing after its batch, stops there.
TEST_F(IndexOps, ClosingStopsTheFillAfterItsBatch) {
  constexpr int kRows = 2'000;
  add_unnamed_files(a_, kRows);
  LoopingCallers callers(*index_, 8);
  std::promise<void> third_batch;
  std::promise<void> filled;
  int batches = 0;
  std::optional<IndexError> error;
  std::thread filler([&] {
    // Closing begins while the fill is between its third batch and its fourth.
    ScopedNaming naming(20, [&] {
      if (++batches != 3) return;
      third_batch.set_value();
      while (!index_->closing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto named = index_->name_rows(a_);
    if (!named) error = named.error();
    filled.set_value();
  });
  // Only a fill or a close that never gets its turn comes near these bounds.
  EXPECT_EQ(third_batch.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the fill had not named three batches after 30 s";
  const auto start = std::chrono::steady_clock::now();
  index_->close();
  const auto closing_took = std::chrono::steady_clock::now() - start;
  const bool in_time = filled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  callers.stop();
  filler.join();

  EXPECT_LT(closing_took, std::chrono::seconds(10));
  EXPECT_TRUE(in_time) << "the fill had not ended after 30 s";
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is<IndexError::Closed>()) << error->display();
  EXPECT_EQ(batches, 3);
}

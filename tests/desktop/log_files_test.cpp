/*
 * Tests the daily log files from a logged event to the bytes on disk. attach() starts a writer for
 * a data folder, log_line() hands events to it through a queue, and giving up the guard waits for
 * the writer, so a test reads the files after the guard is gone. The test clock supplies the time
 * and the local offset and can hold the writer back, which makes days, pauses and a full queue
 * repeatable. Several tests prepare the logs folder before attaching, to meet full, old or
 * unusable files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/adapters/log_files.hpp"
#include "support.hpp"

namespace hlog = holvane_base::log;
namespace lf = holvane_desktop::adapters::log_files;
using test_support::read_file;
using test_support::TempDir;
using test_support::TestClock;
using test_support::utc_millis;

namespace {

// The fields are put into a named vector so that they outlive the event built from them, which
// lasts until write_event returns.
void log_line(std::string_view message, std::initializer_list<hlog::Field> fields = {}) {
  const std::vector<hlog::Field> list(fields);
  lf::write_event(hlog::Event{hlog::Level::Info, "holvane_desktop::shell", message, list});
}

// A line feed ends a line and does not start an empty one: "a\n" gives one line, "a\nb" gives two,
// and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf_at = text.find('\n', pos);
    if (lf_at == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf_at - pos));
    pos = lf_at + 1;
  }
  return lines;
}

// This is UTC; with the fixture's offset of 60 minutes the lines show 10:15:02.417+01:00.
const int64_t kJan31 = utc_millis(2026, 1, 31, 9, 15, 2, 417);

struct LogFiles : ::testing::Test {
  TempDir tmp;
  // data and logs are built from the members above them, so the order of these declarations
  // matters.
  std::filesystem::path data = tmp.path() / "data dir";
  std::filesystem::path logs = data / "logs";
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(kJan31, 60);

  // The logs folder is not made here: either attach() creates it, or a test first puts something
  // of its own in that place.
  void SetUp() override { std::filesystem::create_directories(data); }
  std::filesystem::path day(std::string_view date) const { return logs / ("holvane-" + std::string(date) + ".log"); }
};

}  // namespace

TEST_F(LogFiles, FirstRunCreatesPrivateFolderAndDayFile) {
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    EXPECT_NE(guard.generation(), 0u);
    // Three kinds of hiding at once: path and fingerprint values are replaced whole, while the
    // error text keeps its words and loses only the data folder inside it.
    log_line("listening for phones", {{"data_dir", data}, {"fingerprint", "ab"}, {"error", hlog::ErrorText{"cannot open " + (logs / "x").string()}}});
  }
  EXPECT_EQ(test_support::mode_of(logs), 0700u);
  const auto file = day("2026-01-31");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(read_file(file),
            "2026-01-31T10:15:02.417+01:00  INFO holvane_desktop::shell: listening for phones data_dir=<path> fingerprint=<hash> "
            "error=cannot open <data dir>/logs/x\n");
}

TEST_F(LogFiles, LinesAreFiledByTheirOwnLocalDay) {
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    // The time is taken when a line is logged, not when the writer gets to it; otherwise moving
    // the clock between the calls could file a line under the wrong day.
    clock->set(utc_millis(2026, 1, 31, 10, 0));
    log_line("first");
    clock->set(utc_millis(2026, 1, 30, 22, 59, 59, 999));  // 23:59:59.999 local, handled after midnight
    log_line("late");
    clock->set(utc_millis(2026, 1, 31, 10, 1));
    log_line("second");
  }
  EXPECT_EQ(lines_of(read_file(day("2026-01-31"))).size(), 2u);
  // 22:59:59.999 UTC plus 60 minutes is still January 30, so the line goes into that day's file
  // although lines of January 31 came before it.
  EXPECT_EQ(read_file(day("2026-01-30")), "2026-01-30T23:59:59.999+01:00  INFO holvane_desktop::shell: late\n");
}

TEST_F(LogFiles, AFullQueueCountsItsLostLines) {
  clock->hold_writer(true);
  lf::LogFilesGuard guard = lf::attach(data, clock);
  // Once the writer is known to be held it takes nothing from the queue, so the number of lost
  // lines is exact.
  ASSERT_TRUE(test_support::eventually([&] { return clock->writer_held(); }));
  // The loop runs once more than the queue has room for: i from 0 to 8191 fills it, and i = 8192
  // is lost and counted.
  for (size_t i = 0; i <= lf::kQueueCapacity; ++i) log_line("burst", {{"i", i}});
  EXPECT_EQ(lf::dropped(), 1u);
  clock->hold_writer(false);
  guard = lf::LogFilesGuard();  // drops the attachment and waits for the writer

  const auto lines = lines_of(read_file(day("2026-01-31")));
  // The queued lines plus the notice, which is written ahead of them although the loss came after
  // they were queued.
  ASSERT_EQ(lines.size(), lf::kQueueCapacity + 1);
  EXPECT_EQ(lines[0], "2026-01-31T10:15:02.417+01:00  WARN log_files: 1 log lines dropped");
  EXPECT_EQ(lines[1], "2026-01-31T10:15:02.417+01:00  INFO holvane_desktop::shell: burst i=0");
  EXPECT_EQ(lines.back(), "2026-01-31T10:15:02.417+01:00  INFO holvane_desktop::shell: burst i=8191");
  // Reporting the loss sets the count back to zero.
  EXPECT_EQ(lf::dropped(), 0u);
}

TEST_F(LogFiles, ADayFileStopsAtItsCap) {
  std::filesystem::create_directories(logs);
  const auto file = day("2026-01-31");
  // resize_file fills the new length with zero bytes, so a file near the cap is made without
  // writing that much text.
  const auto make_file = [&](uint64_t size) {
    std::filesystem::remove(file);
    { std::ofstream(file.c_str()); }
    std::filesystem::resize_file(file, size);
  };
  const std::string notice = "2026-01-31T10:15:02.417+01:00  WARN log_files: log truncated: this day's file reached 30 MB\n";

  // A line that would pass the cap is replaced by the notice; later lines are dropped.
  make_file(31'457'100);
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    // The line takes 61 + 70 = 131 bytes and would bring the file to 31'457'231, past the cap; the
    // notice is written in its place.
    log_line(std::string(70, 'x'));
    log_line("later");
  }
  EXPECT_EQ(std::filesystem::file_size(file), 31'457'100 + notice.size());
  const std::string text = read_file(file);
  EXPECT_EQ(text.substr(text.size() - notice.size()), notice);

  // A restart on the same day finds the notice and appends nothing.
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    log_line("after restart");
  }
  EXPECT_EQ(std::filesystem::file_size(file), 31'457'100 + notice.size());

  // A file already above the cap is full without a notice.
  make_file(lf::kDayCap + 1);
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    log_line("more");
  }
  EXPECT_EQ(std::filesystem::file_size(file), lf::kDayCap + 1);

  // A line that just fits is written.
  make_file(lf::kDayCap - 100);
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    // 61 + 39 = 100 bytes, exactly the room left, so a line may fill the file up to the cap
    // itself.
    log_line(std::string(100 - 61, 'y'));  // the prefix, level, target and line feed take 61 bytes
  }
  EXPECT_EQ(std::filesystem::file_size(file), lf::kDayCap);
}

TEST_F(LogFiles, PruningKeepsThreeDaysAndOnlyTouchesDayFiles) {
  struct Case {
    int64_t now;
    int32_t offset;
    bool jan28_kept;
  };
  // The local day decides: once it is January 31, that day and the two before it stay and January
  // 28 goes. At an offset of 60 minutes this already happens at 23:00 UTC.
  const Case cases[] = {
      {utc_millis(2026, 1, 31), 0, false},                  // local midnight starting Jan 31
      {utc_millis(2026, 1, 30, 23, 59, 59, 999), 0, true},  // a moment before
      {utc_millis(2026, 1, 30, 23), 60, false},             // midnight at +01:00
      {utc_millis(2026, 1, 30, 22, 59, 59, 999), 60, true},
  };
  // Besides the three recent days, these names are not exact day names (a month of one digit,
  // February 30, an added ending) or belong to something else. The two 2020 names are old enough
  // to go, but they are made as a link and a folder, which pruning leaves alone.
  const std::vector<std::string> always_kept = {"holvane-2026-01-29.log", "holvane-2026-01-30.log", "holvane-2026-01-31.log",
                                                "holvane-2026-1-28.log",  "holvane-2026-02-30.log", "holvane-2026-01-28.log.old",
                                                "other.log",              "holvane-2020-01-01.log", "holvane-2020-01-02.log"};
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    for (const auto& name : always_kept) {
      if (name == "holvane-2020-01-01.log") {
        std::filesystem::create_symlink(logs / "other.log", logs / name);
      } else if (name == "holvane-2020-01-02.log") {
        std::filesystem::create_directory(logs / name);
      } else {
        std::ofstream(logs / name) << "x";
      }
    }
    std::ofstream(logs / "holvane-2026-01-28.log") << "x";
    clock->set(c.now);
    clock->set_offset(c.offset);
    { lf::LogFilesGuard guard = lf::attach(data, clock); }
    EXPECT_EQ(std::filesystem::exists(logs / "holvane-2026-01-28.log"), c.jan28_kept) << c.now;
    // symlink_status looks at the link itself, so the check does not depend on where the link
    // leads.
    for (const auto& name : always_kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(logs / name))) << name;
  }
}

TEST_F(LogFiles, ProblemsAreReportedOncePerText) {
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", logs);
  test_support::StderrCapture err(tmp.path() / "stderr");
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    for (int i = 0; i < 3; ++i) log_line("one");
    // Two minutes are longer than the pause between attempts, so the writer meets the same problem
    // again, and the equal text must not be printed a second time.
    clock->set(kJan31 + 120'000);
    log_line("two");
  }
  err.restore();
  EXPECT_EQ(err.text(), "holvane: cannot write the log files: the logs folder is a link\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(LogFiles, AFailedDayFileIsRetriedAfterThePause) {
  // A folder under the day file's name makes opening the file fail.
  std::filesystem::create_directories(day("2026-01-31"));
  test_support::StderrCapture err(tmp.path() / "stderr");
  {
    lf::LogFilesGuard guard = lf::attach(data, clock);
    log_line("fails");
    // The first attempt must have failed before the obstacle is removed, or the line "fails" could
    // still be written.
    ASSERT_TRUE(test_support::eventually([&] { return !err.text().empty(); }));
    std::filesystem::remove(day("2026-01-31"));
    // One millisecond short of the 60-second pause no new attempt is made, and the line is lost,
    // not kept for later; at 60'000 the file is tried again.
    clock->set(kJan31 + 59'999);
    log_line("paused");
    clock->set(kJan31 + 60'000);
    log_line("written");
  }
  err.restore();
  EXPECT_EQ(err.text(), "holvane: cannot write the log files: the day file is not a regular file\n");
  EXPECT_EQ(read_file(day("2026-01-31")), "2026-01-31T10:16:02.417+01:00  INFO holvane_desktop::shell: written\n");
}

TEST_F(LogFiles, AnOlderGuardLeavesANewerWriterAttached) {
  const std::filesystem::path second = tmp.path() / "second";
  std::filesystem::create_directories(second);
  lf::LogFilesGuard first = lf::attach(data, clock);
  lf::LogFilesGuard newer = lf::attach(second, clock);
  EXPECT_GT(newer.generation(), first.generation());
  // The older guard's generation is no longer the current one, so ending it must not detach the
  // newer writer.
  first = lf::LogFilesGuard();
  log_line("to the newer writer");
  newer = lf::LogFilesGuard();
  log_line("to nobody");
  EXPECT_FALSE(std::filesystem::exists(day("2026-01-31")));
  EXPECT_EQ(read_file(second / "logs" / "holvane-2026-01-31.log"),
            "2026-01-31T10:15:02.417+01:00  INFO holvane_desktop::shell: to the newer writer\n");
}

/*
 * Runs archive jobs through the real workers and checks both the answer event and what is left on
 * disk and in the index. Each test fills a download folder, posts jobs through `Background`, waits
 * until the pending tokens have come back and only then reads the recorder. The disk probe of the
 * bench decides how a run goes: no answer, a failure or too little space.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/jobs_fixture.hpp"
#include "server/sqlite.hpp"

namespace jobs_test {
namespace {

using holvane_core::archive::ArchiveJob;
using holvane_core::archive::ArchiveOutcome;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class ArchiveWorker : public JobsBench {
 public:
  fs::path download = base.path() / "Phone";
  fs::path archives = base.path() / "Phone archives";

  // The serial comes back in the answer, which is how a test tells its runs apart.
  ArchiveJob job(uint64_t serial) const {
    ArchiveJob j;
    j.folder = download;
    j.archives = archives;
    j.file_name = "Phone-2024-03.zip";
    j.device_ids = {device('a')};
    holvane_core::protocol::Fingerprint fp{};
    fp.fill(1);
    j.fingerprints = {fp};
    j.archives_folders = {archives};
    j.serial = serial;
    return j;
  }

  uint64_t archived_rows() {
    auto n = index->guarded([](holvane_server::sqlite::Connection& conn) -> holvane_server::sqlite::Result<uint64_t> {
      auto stmt = conn.prepare("SELECT count(*) FROM archived");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto row = stmt->step(); !row) return std::unexpected(std::move(row.error()));
      return stmt->size(0);
    });
    // A failed query gives a number that no expected count can equal, so it shows up as a failed
    // comparison.
    return n ? *n : UINT64_MAX;
  }
};

TEST_F(ArchiveWorker, ARunPacksTheFolderAndAnswersThroughTheWorker) {
  disk->answer(std::nullopt);  // no answer: the run goes on without the free-space check
  start();
  write(download / "DCIM/a.jpg", "photo a");
  write(download / "b.txt", "note b");
  holvane_base::log::ScopedCapture logs;
  background().archive(job(5));
  ASSERT_TRUE(all_done());

  const auto finished = recorder.of<app::event::ArchiveFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].folder, download);
  EXPECT_EQ(finished[0].serial, 5u);
  // Two files and 13 bytes: "photo a" has 7 and "note b" has 6.
  EXPECT_EQ(finished[0].outcome, (ArchiveOutcome{ArchiveOutcome::Archived{2, 13, 0, 0, 0}}));
  EXPECT_TRUE(fs::is_regular_file(archives / "Phone-2024-03.zip"));
  EXPECT_FALSE(fs::exists(download / "DCIM/a.jpg"));
  EXPECT_FALSE(fs::exists(download / "b.txt"));
  EXPECT_EQ(archived_rows(), 2u);
  EXPECT_EQ(logs.with_message("archived a download folder").size(), 1u);
}

TEST_F(ArchiveWorker, AFailingRunAnswersCodeFiveAndTheNextRunGoesOn) {
  start();
  write(download / "a.jpg", "photo a");
  disk->throw_next(1);  // the run's free-space question fails unexpectedly
  holvane_base::log::ScopedCapture logs;
  jobs::Background batch = background();
  batch.archive(job(1));
  // Queued before the first has failed, so it shows that the worker survives the exception. The
  // probe throws once and then gives its default answer again.
  batch.archive(job(2));
  ASSERT_TRUE(all_done());

  const auto finished = recorder.of<app::event::ArchiveFinished>();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].serial, 1u);
  EXPECT_EQ(finished[0].outcome, (ArchiveOutcome{ArchiveOutcome::Failed{5}}));
  const auto panicked = logs.with_message("archiving a download folder panicked");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, holvane_base::log::Level::Error);
  EXPECT_TRUE(panicked[0].fields.empty());
  // The failed run left no temporary archive behind; the next one is refused by the disk's answer.
  EXPECT_EQ(finished[1].serial, 2u);
  EXPECT_EQ(finished[1].outcome, (ArchiveOutcome{ArchiveOutcome::Failed{4}}));
  EXPECT_TRUE(fs::exists(download / "a.jpg"));
  // Passes when the archive folder was not created and also when it exists but is empty.
  EXPECT_FALSE(fs::exists(archives) && !fs::is_empty(archives));
}

TEST_F(ArchiveWorker, RequestsAfterShutdownAreDroppedWithTheirTokens) {
  start();
  jobs::Background batch = background();
  workers->shutdown();
  batch.archive(job(1));
  batch.measure(device('a'), download, 1);
  // Checked without waiting: the tokens must already be released when the calls return.
  EXPECT_EQ(pending.count(), 0u);
  EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace jobs_test

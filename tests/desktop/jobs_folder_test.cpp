// The jobs that meet the user's folders: opening one in the file manager, and checking the one
// chosen in the folder dialog.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/jobs/pick.hpp"
#include "desktop/jobs_fixture.hpp"

namespace jobs_test {
namespace {

using namespace std::chrono_literals;
using holvane_base::log::Level;

// A file manager launcher whose answer and run time the test sets.
class TestOpener final : public holvane_core::ports::FolderOpener {
 public:
  std::expected<void, std::string> open(const fs::path& folder) const override {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the delay and the failures, so `opened()` also lists calls that go wrong.
      // The mutex is not held during the sleep, which lets a test look at the list while a slow
      // launcher is still running.
      opened_.push_back(folder);
    }
    std::this_thread::sleep_for(runs_for);
    if (throws) throw std::runtime_error("the launcher broke");
    if (error) return std::unexpected(*error);
    return {};
  }
  std::vector<fs::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // These settings are not guarded by the mutex: set them before posting the job that reads them.
  std::chrono::milliseconds runs_for{0};
  std::optional<std::string> error;
  bool throws = false;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<fs::path> opened_;
};

// Bench with a launcher under the test's control. The wait for it is cut from 5 seconds to 100ms
// so that the slow case stays quick, and both settings are made before `start` reads them.
class OpenFolder : public JobsBench {
 public:
  std::shared_ptr<TestOpener> test_opener = std::make_shared<TestOpener>();
  void SetUp() override {
    JobsBench::SetUp();
    opener = test_opener;
    open_folder_wait = 100ms;
    start();
  }
};

TEST_F(OpenFolder, OnlyAFailureIsAnswered) {
  const fs::path folder = base.path() / "Phone";
  fs::create_directory(folder);
  std::ofstream(base.path() / "file") << "x";
  fs::create_symlink(folder, base.path() / "link");
  struct Case {
    fs::path folder;
    std::optional<std::string> reason;  // none: opened
  };
  // The last four are refused by the folder check with the same reason, so the launcher does not
  // see them; a link to a folder passes.
  const std::vector<Case> cases = {
      {folder, std::nullopt},
      {base.path() / "link", std::nullopt},  // the launcher gets the link path
      {fs::path("relative/Phone"), "not_a_folder"},
      {fs::path(), "not_a_folder"},
      {base.path() / "deleted", "not_a_folder"},
      {base.path() / "file", "not_a_folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native());
    holvane_base::log::ScopedCapture logs;
    // The recorder collects across the loop, so each round compares with the count it started
    // from. The log capture is new in each round and needs no such offset.
    const size_t before = recorder.events().size();
    background().open_folder(device('a'), c.folder);
    ASSERT_TRUE(all_done());
    const auto events = recorder.events();
    if (!c.reason) {
      EXPECT_EQ(events.size(), before);
      EXPECT_EQ(logs.with_message("opened a download folder in the file manager").size(), 1u);
      EXPECT_EQ(test_opener->opened().back(), c.folder);
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(std::get<app::event::FolderOpenFailed>(events.back()).folder, c.folder);
    const auto info = logs.with_message("cannot open a download folder in the file manager");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, Level::Info);
    EXPECT_EQ(info[0].field("reason"), *c.reason);
    // The info line names the reason but not the path; the path is found only in the separate line
    // checked next.
    EXPECT_FALSE(info[0].field("path").has_value());
    EXPECT_EQ(logs.with_message("the folder that could not be opened").at(0).field("path"), c.folder.native());
  }
  EXPECT_EQ(test_opener->opened().size(), 2u);  // never for a folder that is not one
}

TEST_F(OpenFolder, ALauncherErrorIsReportedWithItsTextInTheDebugLineOnly) {
  test_opener->error = "gio exited with status 2";
  holvane_base::log::ScopedCapture logs;
  // The base folder exists, so the job gets past the folder check and the failure can come only
  // from the launcher.
  background().open_folder(device('a'), base.path());
  ASSERT_TRUE(all_done());
  ASSERT_EQ(recorder.of<app::event::FolderOpenFailed>().size(), 1u);
  // The reason is a fixed word; the launcher's own text goes into the `detail` field of the other
  // line.
  EXPECT_EQ(logs.with_message("cannot open a download folder in the file manager").at(0).field("reason"), "launch_failed");
  EXPECT_EQ(logs.with_message("the folder that could not be opened").at(0).field("detail"), "gio exited with status 2");
}

TEST_F(OpenFolder, ASlowLauncherCountsAsOpenedAndItsLateFailureIsDropped) {
  // Four times the 100ms wait, so the job is answered while the launcher still sleeps.
  test_opener->runs_for = 400ms;
  test_opener->error = "failed late";
  holvane_base::log::ScopedCapture logs;
  background().open_folder(device('a'), base.path());
  ASSERT_TRUE(all_done());
  const auto still = logs.with_message("the file manager is still starting; counted as opened");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].field("wait"), "100ms");
  // About 300ms of the launcher's run are left when the job is done; waiting 500ms gives its
  // failure time to appear if it were not dropped.
  std::this_thread::sleep_for(500ms);  // the launcher ends, failing
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(logs.with_message("cannot open a download folder in the file manager").empty());
}

TEST_F(OpenFolder, AFailingLauncherGivesThePanicLineAndAFailure) {
  test_opener->throws = true;
  holvane_base::log::ScopedCapture logs;
  background().open_folder(device('a'), base.path());
  ASSERT_TRUE(all_done());
  ASSERT_EQ(logs.with_message("opening a download folder panicked").size(), 1u);
  // An exception ends in the same reason as an error returned by the launcher; the panic line is
  // what sets the two apart.
  EXPECT_EQ(logs.with_message("cannot open a download folder in the file manager").at(0).field("reason"), "launch_failed");
  EXPECT_EQ(recorder.of<app::event::FolderOpenFailed>().size(), 1u);
}

// Jobs posted while the program quits (the pool already stopped) are dropped unrun: each is
// logged as not run, none as a panic, and each still answers as a job that got nothing.
TEST_F(OpenFolder, JobsDroppedUnrunAtQuitAreLoggedAsNotRun) {
  // Stops only the pool. The workers themselves are not shut down, so `background()` still takes
  // jobs, and each one meets a pool that no longer runs anything.
  ASSERT_TRUE(workers->pool()->shutdown(1s));
  holvane_base::log::ScopedCapture logs;
  background().open_folder(device('a'), base.path());
  background().probe(device('a'), base.path(), 7);
  background().load_too_long(device('a'), 8, 0);
  ASSERT_TRUE(all_done());
  for (const char* message : {"opening a download folder was not run", "probing the free space of a download folder was not run",
                              "reading the long paths of a device was not run"}) {
    SCOPED_TRACE(message);
    const auto lines = logs.with_message(message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Info);
  }
  // Looks through the whole log, since a dropped job must not be taken for one that threw.
  for (const auto& event : logs.events()) EXPECT_FALSE(event.message.ends_with("panicked")) << event.message;
  EXPECT_TRUE(test_opener->opened().empty());
  EXPECT_EQ(recorder.of<app::event::FolderOpenFailed>().size(), 1u);
  ASSERT_EQ(recorder.of<app::event::DiskProbed>().size(), 1u);
  // An empty space is the answer of a probe that learned nothing; the bench's disk would have
  // given 1000 and 2000.
  EXPECT_EQ(recorder.of<app::event::DiskProbed>()[0].space, std::nullopt);
}

TEST(OpenFolderWithoutFileManager, DoesNothingButSaySo) {
  // The `OpenFolder` fixture sets an opener, so this test builds a bare bench, whose opener stays
  // null. `TestBody` is pure virtual in the base class and has to be defined, and as gtest does
  // not manage this object, `SetUp` and `TearDown` are called by hand.
  struct Bench : JobsBench {
    void TestBody() override {}
  } bench;
  bench.SetUp();
  bench.start();
  holvane_base::log::ScopedCapture logs;
  bench.background().open_folder(device('a'), bench.base.path());
  // Checked without waiting: no token may be left pending once the call returns.
  EXPECT_EQ(bench.pending.count(), 0u);
  EXPECT_EQ(logs.with_message("a folder link was clicked without a file manager integration").size(), 1u);
  bench.TearDown();
}

// --- Folder choice -------------------------------------------------------------------------

// Sets or clears an inode flag (FS_APPEND_FL, FS_IMMUTABLE_FL); false when the file system or
// the process's privileges do not allow it.
bool set_inode_flag(const fs::path& dir, int flag, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are written back as a whole, so they are read first and only the wanted bits
    // change.
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A folder dialog that keeps the reply for the test to answer or drop.
class TestPicker final : public holvane_core::ports::FolderPicker {
 public:
  // Returns at once, as a dialog does that stays open; the job is unfinished for as long as the
  // reply is stored here.
  void pick(const std::string& title, const std::string&, holvane_core::ports::FolderReply reply) const override {
    std::lock_guard lock(mutex_);
    titles_.push_back(title);
    replies_.push_back(std::move(reply));
  }
  // Hands over the newest reply and its ownership: dropping the result ends the dialog without an
  // answer. A `pick` must have come before, because the list may not be empty.
  holvane_core::ports::FolderReply take() const {
    std::lock_guard lock(mutex_);
    auto reply = std::move(replies_.back());
    replies_.pop_back();
    return reply;
  }
  void close() const override {
    std::lock_guard lock(mutex_);
    ++closes_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  mutable int closes_ = 0;
  mutable std::vector<std::string> titles_;
  mutable std::vector<holvane_core::ports::FolderReply> replies_;
};

// Hidden names are included, so a leftover write test file shows up. The order is whatever the
// file system gives.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  return out;
}

// Bench for the folder dialog with the app's own folders in known places, so that a choice can be
// inside one of them or around one.
class PickFolder : public JobsBench {
 public:
  std::shared_ptr<TestPicker> test_picker = std::make_shared<TestPicker>();
  fs::path home = base.path() / "home";
  void SetUp() override {
    // The data folder lies below the "home" folder, and the program's folder in "opt".
    data = home / ".local" / "holvane";
    fs::create_directories(data);
    JobsBench::SetUp();
    picker = test_picker;
    program_folder = base.path() / "opt" / "holvane" / "bin";
    fs::create_directories(*program_folder);
    start();
  }
  void TearDown() override {
    for (const char* d : {"append-only", "immutable"}) {
      // A folder with one of these flags cannot be removed, not even by root, so the flags go
      // before the temporary folder is deleted. For tests that did not make these folders the call
      // just returns false.
      set_inode_flag(base.path() / d, FS_APPEND_FL | FS_IMMUTABLE_FL, false);
    }
    JobsBench::TearDown();
  }
  // Opens the dialog and answers it with `chosen`; returns the one event it led to.
  app::Event choose(std::optional<fs::path> chosen) {
    const size_t before = recorder.events().size();
    background().pick(device('a'), "Choose a folder", "");
    // The reply is taken straight after `pick`, which therefore has to reach the picker before it
    // returns. An empty `chosen` stands for a cancelled dialog.
    test_picker->take()(std::move(chosen));
    EXPECT_TRUE(all_done());
    const auto events = recorder.events();
    EXPECT_EQ(events.size(), before + 1);
    return events.back();
  }
};

TEST_F(PickFolder, RefusalsComeWithTheirReasonsInOrder) {
  const fs::path photos = base.path() / "Photos";
  fs::create_directory(photos);
  std::ofstream(base.path() / "file") << "x";
  fs::create_directories(home / "Pictures");
  using R = jobs::FolderRefusal;
  struct Case {
    fs::path folder;
    R reason;
  };
  // The path with ".." leads to an existing folder and is refused all the same, for its form. The
  // two suffixes add a control character and a byte that is not UTF-8. `home` is refused because
  // the data folder lies below it, and "opt" because the program's folder does.
  std::vector<Case> cases = {
      {fs::path("relative/Photos"), R::InvalidPath},
      {photos / ".." / "Photos", R::InvalidPath},
      {fs::path(photos.native() + "\x01"), R::InvalidPath},
      {fs::path(photos.native() + "\xff"), R::InvalidPath},
      {base.path() / "missing", R::NotAFolder},
      {base.path() / "file", R::NotAFolder},
      {data / "sub", R::InsideDataDir},
      {home, R::HoldsAppFiles},
      {base.path() / "opt", R::HoldsAppFiles},
  };
  // Has to exist, so that a refusal for a missing folder cannot hide the one expected.
  fs::create_directories(data / "sub");
  const fs::path immutable = base.path() / "immutable";
  fs::create_directory(immutable);
  // The flag stops root from writing as well, while permission bits would not; setting it takes
  // privileges, so the case is added only where it works.
  if (set_inode_flag(immutable, FS_IMMUTABLE_FL, true)) {
    cases.push_back({immutable, R::NotWritable});
  } else {
    std::cout << "[   NOTE   ] cannot make a folder immutable here (needs root on ext4): not_writable untested\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native());
    holvane_base::log::ScopedCapture logs;
    const app::Event event = choose(c.folder);
    const auto* checked = std::get_if<app::event::FolderChecked>(&event);
    ASSERT_NE(checked, nullptr) << event.index();
    EXPECT_EQ(checked->device_id, device('a'));
    EXPECT_EQ(checked->folder, c.folder);
    EXPECT_EQ(checked->reason, static_cast<uint8_t>(c.reason));
    const auto info = logs.with_message("refused the chosen download folder");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("reason"), jobs::refusal_text(c.reason));
    EXPECT_EQ(logs.with_message("the refused download folder").at(0).field("path"), c.folder.native());
  }
  // The refused folder must not hold a leftover test file either.
  EXPECT_TRUE(names_in(immutable).empty());
}

TEST_F(PickFolder, AnAcceptedFolderIsPostedAsChosenAndLeftClean) {
  const fs::path photos = base.path() / "Photos";
  fs::create_directory(photos);
  fs::create_symlink(photos, base.path() / "Photos link");
  // The same folder in three spellings; the event has to carry the one chosen, with the link not
  // resolved and the trailing slash kept.
  for (const fs::path& chosen : {photos, base.path() / "Photos link", fs::path(photos.native() + "/")}) {
    SCOPED_TRACE(chosen.native());
    const app::Event event = choose(chosen);
    const auto* picked = std::get_if<app::event::FolderPicked>(&event);
    ASSERT_NE(picked, nullptr) << event.index();
    EXPECT_EQ(picked->folder, chosen);
    // The write test file must be gone again by the time the event has arrived.
    EXPECT_TRUE(names_in(photos).empty());
  }
  // Without a program folder only the data folder is guarded.
  EXPECT_TRUE(jobs::accepted_folder(base.path() / "opt", data, std::nullopt).has_value());
}

TEST_F(PickFolder, AWriteTestFileThatCannotBeRemovedIsLoggedAndTheFolderAccepted) {
  // `TearDown` clears the flag by this name, so the two have to match.
  const fs::path folder = base.path() / "append-only";
  fs::create_directory(folder);
  // An append-only folder lets files be created but not removed: the write test itself passes and
  // just its cleanup fails, which is the case wanted here.
  if (!set_inode_flag(folder, FS_APPEND_FL, true)) GTEST_SKIP() << "cannot make a folder append-only here (needs root on ext4)";
  holvane_base::log::ScopedCapture logs;
  const app::Event event = choose(folder);
  ASSERT_TRUE(std::holds_alternative<app::event::FolderPicked>(event));
  const auto warned = logs.with_message("cannot remove the write test file from the download folder");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "holvane_desktop::adapters::folder");
  EXPECT_EQ(warned[0].field("kind"), "permission denied");
  const auto left = names_in(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".holvane-write-test-")) << left[0];
  // What stays behind is one empty file, so the test creates a file but writes nothing into it.
  EXPECT_EQ(fs::file_size(folder / left[0]), 0u);
}

// The shutdown of the jobs ends the dialogs still open, once.
TEST_F(PickFolder, ShutdownClosesTheDialogs) {
  EXPECT_EQ(test_picker->closes(), 0);
  workers->shutdown();
  workers->shutdown();
  // Two shutdowns, one close: the second finds nothing left to end.
  EXPECT_EQ(test_picker->closes(), 1);
}

TEST_F(PickFolder, CancelledOrDroppedDialogsAnswerWithoutAFolderOnce) {
  holvane_base::log::ScopedCapture logs;
  const app::Event cancelled = choose(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<app::event::FolderPicked>(cancelled));
  EXPECT_EQ(std::get<app::event::FolderPicked>(cancelled).folder, std::nullopt);
  // Cancelling is an ordinary end and leaves no log line.
  EXPECT_TRUE(logs.events().empty());

  // A dialog that ends without calling its reply.
  background().pick(device('b'), "Choose a folder", "");
  // The open dialog holds its job's token until the reply is called or dropped.
  EXPECT_EQ(pending.count(), 1u);
  (void)test_picker->take();
  // Dropping the taken reply uncalled has to post the answer that cancelling gives, or the job
  // would stay pending for good.
  ASSERT_TRUE(all_done());
  const auto picked = recorder.of<app::event::FolderPicked>();
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[1].device_id, device('b'));
  EXPECT_EQ(picked[1].folder, std::nullopt);

  // A reply called twice answers once.
  background().pick(device('c'), "Choose a folder", "");
  auto reply = test_picker->take();
  // Copies of a reply share one answer: the first call settles it, and the folder passed through
  // the copy afterwards is ignored.
  auto copy = reply;
  reply(std::nullopt);
  copy(base.path());
  // Both copies are dropped before the check, since the end of the last one must not post a
  // further answer after the call.
  reply = nullptr;
  copy = nullptr;
  ASSERT_TRUE(all_done());
  // One event for each of the three dialogs: cancelled, dropped and called twice.
  EXPECT_EQ(recorder.events().size(), 3u);
}

}  // namespace
}  // namespace jobs_test

/*
 * Measures real folders on disk and checks the sum of their file sizes, or the reason why there is
 * none. Most tests call measure_folder directly through the MeasureFolder fixture, some of them in
 * a child process without root rights, on a private mount, or with a hook that swaps folders for
 * links during the walk. The last two tests look at the requests around it: a generation is
 * recorded as the device's newest, the request goes through a channel to the worker, and the
 * answer comes back as an event with that generation as its serial. Recording has to come before
 * sending, since the worker compares the two.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/jobs/measure.hpp"
#include "desktop/jobs_fixture.hpp"
#include "server/temp_folder.hpp"

namespace jobs_test {
namespace {

using Measurement = app::FolderMeasurement;

void write(const fs::path& p, size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

Measurement size(uint64_t bytes) { return {Measurement::Size{bytes}}; }
const Measurement kUnreadable{Measurement::Unreadable{}};
const Measurement kUnavailable{Measurement::Unavailable{}};

class MeasureFolder : public ::testing::Test {
 public:
  // Where an unprivileged user measuring it can reach it.
  TempFolder base{TempFolder::Reach::EveryUser};
  // Built from base, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path data = base.path() / "data";
  fs::path folder = base.path() / "Phone";
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(folder);
  }
  Measurement measure(const fs::path& f, uint64_t limit = jobs::kMeasureEntries,
                      const std::optional<fs::path>& program = std::nullopt) {
    // Learned afresh on each call, so nothing found out about a mount in one measurement carries
    // over to the next one in the same test.
    holvane_server::folder::LearnedMounts learned(data);
    return jobs::measure_folder(device('a').str(), f, learned, program, limit);
  }
  // The measurement as an unprivileged user makes it, in a child process.
  std::optional<Measurement> measure_unprivileged(const fs::path& f) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights for the remaining steps.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The group has to change first, because after setuid the process no longer has the right to
      // change it. Status 9 lies above the three valid ones, and _exit leaves without running the
      // test program's exit handlers a second time.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
      const Measurement m = measure(f);
      // Stays 0 for a result without a size but is written all the same, so the parent's read has
      // something to receive.
      uint64_t bytes = 0;
      if (const auto* s = std::get_if<Measurement::Size>(&m.value)) bytes = s->bytes;
      (void)!::write(pipe_fds[1], &bytes, sizeof bytes);
      ::_exit(static_cast<int>(m.value.index()));
    }
    ::close(pipe_fds[1]);
    uint64_t bytes = 0;
    (void)!::read(pipe_fds[0], &bytes, sizeof bytes);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) return std::nullopt;
    // The status is the index of the alternative in the variant: 0 for Size, 1 for Unreadable, 2
    // for Unavailable. Reordering the alternatives would break this mapping.
    switch (WEXITSTATUS(status)) {
      case 0:
        return size(bytes);
      case 1:
        return kUnreadable;
      default:
        return kUnavailable;
    }
  }
};

// The four regular files give 100 + 7 + 2000 + 30 = 2137, so hidden and partial files count. The
// million bytes behind the two links do not, and neither does the fifo, on which a plain open for
// reading would block.
TEST_F(MeasureFolder, SumsRegularFilesWithoutFollowingLinks) {
  EXPECT_EQ(measure(folder), size(0));
  write(folder / "a.jpg", 100);
  write(folder / ".hidden", 7);
  write(folder / "DCIM/Camera/b.jpg", 2000);
  write(folder / "x.holvane.part", 30);
  write(base.path() / "big/outside.bin", 1'000'000);
  fs::create_symlink(base.path() / "big/outside.bin", folder / "link to file");
  fs::create_symlink(base.path() / "big", folder / "link to folder");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(measure(folder), size(2137));

  // A download folder that is itself a link is measured through it.
  const fs::path link = base.path() / "Phone link";
  fs::create_symlink(folder, link);
  EXPECT_EQ(measure(link), size(2137));
}

// A folder swapped for a link to a directory elsewhere, before the walk or while it runs, is not
// followed, wherever on a subfolder's path it stands; the walk stays below the folder it opened.
TEST_F(MeasureFolder, LinksSwappedInBeforeOrDuringTheWalkAreNotFollowed) {
  struct Case {
    const char* what;
    std::string when;  // the subfolder about to be opened; empty: before the walk
    fs::path replaced;  // relative to the case's folder; empty: the folder itself
    uint64_t expected;
  };
  // a.txt 5, sub/s.txt 7, deep/d.txt 3, deep/mid/m.txt 11, deep/mid/leaf/l.txt 13.
  const std::vector<Case> cases = {
      {"a subfolder, before the walk", "", "sub", 5 + 3 + 11 + 13},
      {"a subfolder, as the walk opens it", "sub", "sub", 5 + 3 + 11 + 13},
      {"the parent of the subfolder the walk opens", "deep/mid", "deep", 5 + 7 + 3},
      {"the grandparent of the subfolder the walk opens", "deep/mid/leaf", "deep", 5 + 7 + 3 + 11},
      {"the download folder itself, during the walk", "deep", "", 5 + 7 + 3 + 11 + 13},
  };
  // Static so that the hook, a lambda without captures, can reach it. Each case puts its own
  // action here.
  static std::function<void(std::string_view)> on_open;
  jobs::before_open_hook = [](std::string_view relative) { on_open(relative); };
  // Clears the hook on every way out of the test. The stored action refers to locals of the loop,
  // so a later measurement must not call it.
  struct Unhook {
    ~Unhook() {
      jobs::before_open_hook = nullptr;
      on_open = nullptr;
    }
  } unhook;

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = base.path() / ("case" + std::to_string(n++));
    const fs::path phone = dir / "Phone";
    const fs::path outside = dir / "outside";
    write(phone / "a.txt", 5);
    write(phone / "sub" / "s.txt", 7);
    write(phone / "deep" / "d.txt", 3);
    write(phone / "deep" / "mid" / "m.txt", 11);
    write(phone / "deep" / "mid" / "leaf" / "l.txt", 13);
    // Whatever a followed link would reach holds a large file.
    for (const fs::path& p : {fs::path("big"), fs::path("sub/big"), fs::path("deep/big"), fs::path("mid/big"),
                              fs::path("mid/leaf/big"), fs::path("leaf/big")}) {
      // With deep swapped, for instance, opening deep/mid by its path would land in outside/mid
      // and add its million bytes, so a followed link cannot go unnoticed in the sum.
      write(outside / p, 1'000'000);
    }
    const fs::path target = c.replaced.empty() ? phone : phone / c.replaced;
    // Runs once for each case. Without done, a later call with the same path would rename the new
    // link instead of the folder.
    const auto swap = [&, done = false](std::string_view relative) mutable {
      if (done || relative != c.when) return;
      done = true;
      // The folder is moved aside and not deleted, so a walk that already has it open can go on
      // reading it.
      fs::rename(target, dir / "moved");
      fs::create_symlink(outside, target);
    };
    on_open = swap;
    // An empty when matches the empty path, so this call makes the swap before measuring starts.
    if (c.when.empty()) on_open("");
    EXPECT_EQ(measure(phone), size(c.expected));
    // The last case expects the full sum, so it would pass even if the hook had not been called.
    // This check rules that out.
    EXPECT_TRUE(fs::is_symlink(target)) << "the swap did not happen";
  }
}

TEST_F(MeasureFolder, RefusedFoldersAreUnavailable) {
  write(base.path() / "file", 1);
  const fs::path program = base.path() / "opt" / "holvane";
  fs::create_directories(program);
  holvane_base::log::ScopedCapture logs;
  struct Case {
    fs::path folder;
    Measurement expected;
  };
  // The first five are refused for different reasons. A missing folder is created only if its
  // parent exists, so new is made and measures 0, while missing/deeper would need two levels.
  const std::vector<Case> cases = {
      {base.path() / "file", kUnavailable},
      {data / "inside", kUnavailable},
      {base.path(), kUnavailable},  // holds the data folder
      {base.path() / "opt", kUnavailable},  // holds the program folder
      {base.path() / "missing" / "deeper", kUnavailable},
      {base.path() / "new", size(0)},  // created, one level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native());
    EXPECT_EQ(measure(c.folder, jobs::kMeasureEntries, program), c.expected);
  }
  EXPECT_TRUE(fs::is_directory(base.path() / "new"));
  // A folder inside the data folder is refused before it would be created, so the refusal leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(data / "inside"));
  const auto lines = logs.with_message("the download folder is unavailable; the device has no download folder now");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].field("device_id"), device('a').str());
  // The main line names the device but has no path field. The path belongs to a separate message,
  // also logged once for each of the five refusals.
  EXPECT_FALSE(lines[0].field("path").has_value());
  EXPECT_EQ(logs.with_message("the unavailable download folder").size(), 5u);
}

TEST_F(MeasureFolder, StopsAtTheEntryLimitWithThePartialSum) {
  for (int i = 0; i < 4; ++i) write(folder / ("f" + std::to_string(i)), 10);
  fs::create_directory(folder / "sub");  // counts as an entry
  holvane_base::log::ScopedCapture logs;
  // Four files and the subfolder make exactly 5 entries. Reaching the limit with nothing left over
  // is a complete measurement and logs nothing.
  EXPECT_EQ(measure(folder, 5), size(40));
  EXPECT_TRUE(logs.with_message("stopped measuring the download folder at the entry limit").empty());

  write(folder / "sub" / "g", 10);
  const Measurement cut = measure(folder, 5);
  ASSERT_TRUE(std::holds_alternative<Measurement::Size>(cut.value));
  // With g there are 6 entries for a limit of 5. The file g is found only through sub, which takes
  // one entry itself, so at most four files of 10 bytes fit, whatever order the folder is listed
  // in.
  EXPECT_LE(std::get<Measurement::Size>(cut.value).bytes, 40u);
  const auto lines = logs.with_message("stopped measuring the download folder at the entry limit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("entries"), "5");
}

// Root passes the permission checks these cases depend on, so the measuring is done by the
// unprivileged child while the parent sets the modes.
TEST_F(MeasureFolder, UnreadableFoldersAsAnUnprivilegedUserSeesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to measure as another user";
  if (!base.unreachable().empty()) GTEST_SKIP() << base.unreachable();
  write(folder / "a", 5);
  write(folder / "locked" / "b", 500);
  ::chmod((folder / "locked").c_str(), 0700);  // root's; others cannot list it
  ::chmod(folder.c_str(), 0777);
  // A subfolder that cannot be listed is left out with its 500 bytes, and the rest is still
  // summed.
  EXPECT_EQ(measure_unprivileged(folder), size(5));
  ::chmod(folder.c_str(), 0733);  // others may write and pass through but not list it
  // When the download folder itself cannot be listed there is no sum to give, so the answer is
  // Unreadable and not 0.
  EXPECT_EQ(measure_unprivileged(folder), kUnreadable);
  ::chmod(folder.c_str(), 0755);  // others may not write to it
  // Listing would work here, but a download folder must also be writable, and this is checked
  // ahead of any sum.
  EXPECT_EQ(measure_unprivileged(folder), kUnavailable);
}

// A folder on a read-only mount is unavailable, and measured again once the mount is writable.
TEST_F(MeasureFolder, AFolderOnAReadOnlyMountIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount";
  // A mount namespace of its own keeps the mounts below out of the rest of the system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new namespace can still share mount events with the one it was copied from. Making the whole
  // tree private stops the mounts below from spreading back.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  write(folder / "a", 5);
  // Binding the folder onto itself makes it a mount point, so it can become read-only without
  // touching the file system around it.
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // Linux ignores the read-only flag when a bind mount is first made, so it takes this second call
  // to set it.
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(measure(folder), kUnavailable);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(measure(folder), size(5));
  ::umount2(folder.c_str(), MNT_DETACH);
}

// Requests queued before the worker takes them: only each device's newest is measured and answered.
TEST(WalkFolders, AnswersOnlyTheNewestQueuedRequestOfADevice) {
  test_support::TempDir base;
  const fs::path data = base.path() / "data";
  const fs::path a = base.path() / "A";
  const fs::path b = base.path() / "B";
  write(a / "x", 3);
  write(b / "y", 4);
  fs::create_directories(data);
  jobs::PendingJobs pending;
  Recorder recorder;
  auto newest = std::make_shared<jobs::NewestWalks>();
  auto [sender, receiver] = jobs::channel<jobs::Walk>();
  for (uint64_t generation : {1, 2, 3}) {
    newest->record(device('a').str(), generation);
    // Each request takes a pending job with it, including those that will be skipped, and all of
    // them must be given back by the end.
    sender.send({device('a'), a, pending.take(), generation});
  }
  newest->record(device('b').str(), 7);
  sender.send({device('b'), b, pending.take(), 7});
  // walk_folders runs on this thread and receives until the channel ends. Without dropping the
  // last sender it would wait for more requests and the test would hang.
  sender.reset();
  jobs::walk_folders({std::make_shared<holvane_server::folder::LearnedMounts>(data), std::nullopt, newest}, std::move(receiver), recorder.post());

  const auto measured = recorder.of<app::event::FolderMeasured>();
  // Four requests were queued. Generations 1 and 2 of device a are skipped because 3 is recorded
  // as the newest, which leaves one answer for each device.
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_EQ(measured[0].device_id, device('a'));
  EXPECT_EQ(measured[0].serial, 3u);
  EXPECT_EQ(measured[0].measurement, size(3));
  EXPECT_EQ(measured[1].serial, 7u);
  EXPECT_EQ(measured[1].measurement, size(4));
  // The entry of a device goes once its newest request is answered, so the record does not grow
  // with devices that have nothing queued.
  EXPECT_EQ(newest->size(), 0u);
  EXPECT_EQ(pending.count(), 0u);
}

class MeasureWorker : public JobsBench {};

// A request recorded while an older one is answered keeps its entry, and the older answer is
// still posted with its own generation.
TEST_F(MeasureWorker, AnOvertakenMeasurementIsStillPostedAndTheNewerOneFollows) {
  start();
  const fs::path folder = base.path() / "Phone";
  write(folder / "x", 11);
  jobs::Background batch = background();
  batch.measure(device('a'), folder, 1);
  // Waiting here makes sure that generation 1 is answered before a newer one is recorded, so its
  // event must be the first.
  ASSERT_TRUE(all_done());
  batch.measure(device('a'), folder, 2);
  batch.measure(device('a'), folder, 3);
  ASSERT_TRUE(all_done());
  const auto measured = recorder.of<app::event::FolderMeasured>();
  // Generation 2 may be answered or skipped, depending on whether the worker takes it before 3 is
  // recorded. Two or three events are therefore both right, and only the first and the last are
  // checked.
  ASSERT_GE(measured.size(), 2u);
  EXPECT_EQ(measured.front().serial, 1u);
  EXPECT_EQ(measured.back().serial, 3u);
  EXPECT_EQ(measured.back().measurement, size(11));
  EXPECT_EQ(workers->newest_walks()->size(), 0u);
}

}  // namespace
}  // namespace jobs_test

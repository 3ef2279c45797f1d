/*
 * Runs the file helpers of holvane_server::fsutil against real files: atomic replacement, capped
 * reads, clearing of leftover temporaries and moving groups of files to numbered names. A test
 * that touches the disk builds its own TempFolder, calls a helper, then checks both the returned
 * result and what is left on disk. The tests rely on the temporary being the whole target path
 * plus ".tmp", and use that name to plant obstacles or look for leftovers. One test starts itself
 * again in a child process under strace, to inject failures and read the order of the system
 * calls.
 */
#include "server/fsutil.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "server/temp_folder.hpp"
#include "support/child_process.hpp"

namespace fs = std::filesystem;
using namespace holvane_server::fsutil;
using holvane_base::as_bytes;
using holvane_base::IoErrorKind;

namespace {

// Whole seconds since the epoch, the same scale as the numbers in the ".corrupt-N" names, so a
// test can occupy names before set_aside looks for a free one.
uint64_t now_secs() { return static_cast<uint64_t>(::time(nullptr)); }

}  // namespace

TEST(WriteAtomically, ModeIsExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The telling pair is umask 0077 with mode 0644: a mode merely passed to open would come out as
  // 0644 & ~0077 = 0600, so the expected 0644 needs the mode to be set apart from the umask.
  const Case cases[] = {{0000, 0600}, {0077, 0600}, {0000, 0644}, {0077, 0644}, {0022, 0600}};
  for (const auto& c : cases) {
    TempFolder dir;
    // Set after the folder is made, so the folder's own mode does not depend on the case.
    ScopedUmask mask(c.umask);
    const fs::path target = dir / "devices.json";
    ASSERT_TRUE(write_atomically(target, as_bytes("first"), c.mode));
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.umask << " " << c.mode;
    // Replacing keeps the exact mode too, and leaves no temporary behind.
    ASSERT_TRUE(write_atomically(target, as_bytes("second"), c.mode));
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(read_file(target), "second");
    // symlink_status looks at the entry itself, so even a dangling link left at the temporary name
    // would fail this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "devices.json.tmp")));
  }
}

TEST(WriteAtomically, ReplacesALinkAtTheTargetWithoutFollowingIt) {
  TempFolder dir;
  const fs::path outside = dir / "outside";
  write_file(outside, "keep me");
  const fs::path target = dir / "language.json";
  fs::create_symlink(outside, target);

  ASSERT_TRUE(write_atomically(target, as_bytes("{}"), 0600));
  // A plain status would follow a link to "outside" and report a regular file too; only
  // symlink_status shows that the link itself was replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(read_file(outside), "keep me");
}

TEST(WriteAtomically, StaleTemporaryIsRemovedFirst) {
  TempFolder dir;
  const fs::path target = dir / "devices.json";
  write_file(target, "old");
  // The leftover is made read-only below, so a user other than root could not reopen it for
  // writing. Its different content would also show if it were reused.
  write_file(dir / "devices.json.tmp", "half written by a crash");
  ::chmod((dir / "devices.json.tmp").c_str(), 0444);

  ASSERT_TRUE(write_atomically(target, as_bytes("new"), 0600));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "devices.json.tmp"));
}

TEST(WriteAtomically, FailuresNameTheTemporaryAndLeaveTheTarget) {
  TempFolder dir;
  const fs::path target = dir / "devices.json";
  write_file(target, "old");

  // A directory at the temporary name cannot be cleared.
  fs::create_directory(dir / "devices.json.tmp");
  // The temporary has to be cleared before anything is written, so this fails early, with the
  // error naming the temporary and the target still holding "old".
  auto blocked = write_atomically(target, as_bytes("new"), 0600);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path, dir / "devices.json.tmp");
  EXPECT_EQ(blocked.error().source.kind(), IoErrorKind::IsADirectory);
  // EISDIR is number 21 on Linux, and the message carries both its text and its number.
  EXPECT_EQ(blocked.error().display(),
            fmt::format("cannot access {}/devices.json.tmp: Is a directory (os error 21)", dir.path().native()));
  EXPECT_EQ(read_file(target), "old");

  // A directory at the target: the rename fails, named after the target, and the temporary goes.
  const fs::path folder_target = dir / "cert.pem";
  fs::create_directory(folder_target);
  // Here "cert.pem.tmp" is free, so writing it succeeds and only the last step, moving a file over
  // a directory, can fail. That is why the error names the target this time.
  auto renamed = write_atomically(folder_target, as_bytes("x"), 0644);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().path, folder_target);
  EXPECT_FALSE(fs::exists(dir / "cert.pem.tmp"));

  // A missing folder.
  auto missing = write_atomically(dir / "nowhere" / "x.json", as_bytes("x"), 0600);
  ASSERT_FALSE(missing);
  // With no folder to hold it, creating the temporary is the first step to fail, so the error
  // carries the temporary's path and not the one passed in.
  EXPECT_EQ(missing.error().path, dir / "nowhere" / "x.json.tmp");
  EXPECT_EQ(missing.error().source.kind(), IoErrorKind::NotFound);
}

// Under strace, limited to calls on the folder itself: its fsync follows the exchange of the new
// file with the old, and an fsync that fails fails the write with the old file back in place. When
// putting it back fails too, the old file stays at the temporary name and the failure says that the
// new one may be in place.
TEST(WriteAtomically, SyncsTheFolderAfterTheRenameAndPutsTheOldFileBackWhenThatFails) {
  // The same test body runs in both processes, and this variable tells them apart. The child does
  // one write under strace, prints its outcome for the parent to search for, and returns before
  // the code that would start yet another child.
  if (const char* traced = std::getenv("HOLVANE_TEST_TRACED_DIR")) {
    const auto written = write_atomically(fs::path(traced) / "devices.json", as_bytes("new"), 0600);
    // The prefix appears only for a failed write whose error says the new file may be in place; a
    // success prints "ok".
    std::printf("result: %s%s\n", written || !written.error().may_be_in_place ? "" : "may be in place: ",
                written ? "ok" : written.error().display().c_str());
    return;
  }
  struct Case {
    std::vector<std::string> injects;
    // A format template: "{}" stands for the folder's path and is filled in when the output is
    // searched. The error names the folder because its fsync is the call that fails.
    const char* result;
    const char* content;
    const char* temporary;  // what is left at the temporary name; null: nothing
  };
  const char* const failed_sync = "cannot access {}: Input/output error (os error 5)";
  const std::string may_be_in_place = std::string("may be in place: ") + failed_sync;
  // "when" counts matching calls. In the second case the first renameat2 swaps the files, the
  // first fsync fails, and the second renameat2, which would swap them back, fails as well. So
  // "new" stays at the target and "old" at the temporary name.
  for (const Case& c : {Case{{"fsync:error=EIO:when=1"}, failed_sync, "old", nullptr},
                        Case{{"fsync:error=EIO:when=1", "renameat2:error=EIO:when=2"}, may_be_in_place.c_str(), "new", "old"},
                        Case{{}, "ok", "new", nullptr}}) {
    SCOPED_TRACE(c.result);
    TempFolder tmp;
    // Resolved first, so that strace's -P, the child's variable and the expected message use one
    // spelling of the path even when the temporary folder lies behind a link.
    const fs::path dir = fs::canonical(tmp.path());
    write_file(dir / "devices.json", "old");
    // Kept beside the folder, not in it: for /tmp/x the trace is /tmp/x.trace. The folder then
    // holds nothing but the files under test, but its cleanup does not cover the trace.
    const fs::path trace = dir.parent_path() / (dir.filename().native() + ".trace");
    std::vector<std::string> strace{"strace", "-f", "-qq", "-o", trace.native(), "-P", dir.native(), "-e", "trace=rename,renameat,renameat2,fsync"};
    for (const std::string& inject : c.injects) strace.insert(strace.end(), {"-e", "inject=" + inject});
    // strace works through ptrace, under which LeakSanitizer cannot run, so the child gets its own
    // ASAN_OPTIONS.
    const auto run = test_support::run_test_in_child({{"HOLVANE_TEST_TRACED_DIR", dir.native()},
                                                      {"ASAN_OPTIONS", test_support::asan_options_when_traced()}},
                                                     std::chrono::seconds(60), {}, strace);
    const std::string log = read_file(trace);
    // Removed before the first ASSERT, which would leave the test early and the trace behind.
    fs::remove(trace);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(fmt::format(fmt::runtime(std::string("result: ") + c.result + "\n"), dir.native())), std::string::npos)
        << run.output;
    EXPECT_EQ(read_file(dir / "devices.json"), c.content);
    if (c.temporary == nullptr) {
      EXPECT_FALSE(fs::exists(dir / "devices.json.tmp"));
    } else {
      EXPECT_EQ(read_file(dir / "devices.json.tmp"), c.temporary);
    }
    // The log lists calls in the order they were made, so comparing the offsets of the first
    // renameat2 and the first fsync compares their times.
    const size_t exchanged = log.find("renameat2(");
    const size_t synced = log.find("fsync(");
    ASSERT_NE(exchanged, std::string::npos) << log;
    EXPECT_NE(log.find("RENAME_EXCHANGE", exchanged), std::string::npos) << log;
    ASSERT_NE(synced, std::string::npos) << log;
    EXPECT_LT(exchanged, synced) << log;
  }
}

TEST(FsError, DisplaysNonUtf8PathsReadably) {
  // The byte 0xFF never occurs in valid UTF-8. The message shows U+FFFD in its place, which is the
  // three bytes EF BF BD.
  FsError e{fs::path("/data/bad\xFFname"), holvane_base::IoError::from_errno(EACCES)};
  EXPECT_EQ(e.display(), "cannot access /data/bad\xEF\xBF\xBDname: Permission denied (os error 13)");
}

TEST(ReadCapped, Outcomes) {
  TempFolder dir;
  // The limit passed below is 8 and is inclusive: eight bytes are returned, nine are too large.
  write_file(dir / "exact", "12345678");
  write_file(dir / "over", "123456789");
  write_file(dir / "empty", "");
  // Links to a file that would be accepted by itself, so the refusal can only be about the link.
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer comes, so a read that simply opened
  // it would hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  // The first three are successful results the caller tells apart; only NotRegular arrives as an
  // error.
  enum class Want { Bytes, Missing, TooLarge, NotRegular };
  struct Case {
    const char* name;
    Want want;
    std::string bytes;
  };
  const Case cases[] = {
      {"exact", Want::Bytes, "12345678"},
      {"over", Want::TooLarge, ""},
      {"empty", Want::Bytes, ""},
      {"absent", Want::Missing, ""},
      {"no-folder/absent", Want::Missing, ""},
      {"link", Want::NotRegular, ""},
      {"folder", Want::NotRegular, ""},
      {"pipe", Want::NotRegular, ""},
  };
  for (const auto& c : cases) {
    auto got = read_capped(dir / c.name, 8);
    if (c.want == Want::NotRegular) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(got.error().display(), "not a regular file") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->is_missing(), c.want == Want::Missing) << c.name;
    EXPECT_EQ(got->is_too_large(), c.want == Want::TooLarge) << c.name;
    if (c.want == Want::Bytes) {
      // An empty file still gives a buffer of length zero, not null, which keeps it distinct from
      // a missing one.
      ASSERT_NE(got->bytes(), nullptr) << c.name;
      EXPECT_EQ(std::string(got->bytes()->begin(), got->bytes()->end()), c.bytes) << c.name;
    }
  }
}

TEST(ReadCapped, OtherFailuresAreErrorsNotMissing) {
  TempFolder dir;
  write_file(dir / "file", "x");
  // A path below a regular file fails with ENOTDIR, not ENOENT. It must not pass for a missing
  // file, unlike a path in a folder that does not exist.
  auto below_file = read_capped(dir / "file" / "child", 8);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), IoErrorKind::NotADirectory);

  if (::geteuid() == 0) return;  // root reads files whatever their mode
  ::chmod((dir / "file").c_str(), 0000);
  auto unreadable = read_capped(dir / "file", 8);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), IoErrorKind::PermissionDenied);
}

TEST(ClearStaleTemps, InOrderAndStopsAtTheFirstFailure) {
  TempFolder dir;
  write_file(dir / "a.tmp", "");
  fs::create_directory(dir / "b.tmp");
  write_file(dir / "c.tmp", "");
  // These are targets, without ".tmp". "absent" has no temporary at all, which does not count as a
  // failure, so the loop reaches "a" and then stops at the directory "b.tmp".
  const fs::path targets[] = {dir / "absent", dir / "a", dir / "b", dir / "c"};

  auto got = clear_stale_temps(targets);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().path, dir / "b.tmp");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  EXPECT_TRUE(fs::exists(dir / "c.tmp"));
}

TEST(WithSuffix, AppendsBytesToTheWholePath) {
  // The suffix follows the existing extension; replacing the extension would give
  // "index.corrupt-42" and lose ".sqlite".
  EXPECT_EQ(with_suffix("/d/index.sqlite", ".corrupt-42").native(), "/d/index.sqlite.corrupt-42");
  EXPECT_EQ(with_suffix("devices.json", ".tmp").native(), "devices.json.tmp");
}

TEST(SetAside, OneNumberForTheWholeGroup) {
  TempFolder dir;
  const fs::path db = dir / "index.sqlite", wal = dir / "index.sqlite-wal", shm = dir / "index.sqlite-shm";
  write_file(db, "db");
  write_file(wal, "wal");
  write_file(shm, "shm");
  // The first member's names are free; the second's are taken for the next few seconds, and a
  // dangling link counts as taken.
  const uint64_t start = now_secs();
  // The wal names start to start+10 are taken here and the shm name start+11 next, so start+12 is
  // the first number free for all three. A clock that moves on a few seconds meanwhile does not
  // change that.
  for (uint64_t n = start; n <= start + 10; ++n) write_file(fs::path(wal.native() + fmt::format(".corrupt-{}", n)), "");
  fs::create_symlink(dir / "gone", fs::path(shm.native() + fmt::format(".corrupt-{}", start + 11)));

  holvane_base::log::ScopedCapture log;
  const fs::path group[] = {db, wal, shm};
  ASSERT_TRUE(set_aside(group));

  const uint64_t n = start + 12;
  EXPECT_EQ(read_file(db.native() + fmt::format(".corrupt-{}", n)), "db");
  EXPECT_EQ(read_file(wal.native() + fmt::format(".corrupt-{}", n)), "wal");
  EXPECT_EQ(read_file(shm.native() + fmt::format(".corrupt-{}", n)), "shm");
  EXPECT_FALSE(fs::exists(db));

  auto events = log.events();
  // One warning for each renamed member, in group order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(events[0].message, fmt::format("set aside {} as {}.corrupt-{}", db.native(), db.native(), n));
  EXPECT_TRUE(events[0].fields.empty());
}

TEST(SetAside, TwiceInOneSecondGivesTwoNumbers) {
  TempFolder dir;
  const fs::path key = dir / "server-key.pem";
  const fs::path group[] = {key};
  write_file(key, "one");
  // A second call within the same second has to skip the number just used, or "two" would
  // overwrite "one".
  ASSERT_TRUE(set_aside(group));
  write_file(key, "two");
  ASSERT_TRUE(set_aside(group));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().native());
  // Two entries in total also shows that nothing is left under the original name. Directory order
  // is unspecified, so the names are compared only with each other.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("server-key.pem.corrupt-")) << name;
}

TEST(SetAside, StopsAtTheFirstFailedRename) {
  TempFolder dir;
  write_file(dir / "a", "a");
  write_file(dir / "c", "c");
  const fs::path group[] = {dir / "a", dir / "b", dir / "c"};
  // An empty group has nothing to rename and succeeds.
  EXPECT_TRUE(set_aside({}));

  // "b" does not exist, so its rename fails. "a" has already moved and is not put back, and "c" is
  // never reached.
  auto got = set_aside(group);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().path, dir / "b");
  EXPECT_EQ(got.error().source.kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "c"));
}

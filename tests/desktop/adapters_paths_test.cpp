#include "desktop/adapters/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/temp_folder.hpp"
#include "support/child_process.hpp"
#include "support/strace_log.hpp"

namespace {

namespace fs = std::filesystem;
using holvane_desktop::adapters::paths::secure_data_dir;

// In the child a test runs under strace: prepares the data folder "share/holvane" below the
// folder it is given and prints the result.
bool prepared_as_traced_child() {
  const char* traced = std::getenv("HOLVANE_TEST_TRACED_DIR");
  if (traced == nullptr) return false;
  const auto made = secure_data_dir(fs::path(traced) / "share" / "holvane");
  std::printf("result: %s\n", made ? "ok" : made.error().display().c_str());
  return true;
}

struct TracedRun {
  test_support::ChildRun child;
  std::string log;  // strace's output
};

// Runs the preparation of "share/holvane" below `traced` in a child under strace, limited to the
// calls on `watched` and with `inject` ("" for none), writing its log to `trace` (outside every
// watched folder) and reading it back. `then` runs between strace and the test program.
TracedRun traced_preparation(const fs::path& traced, const std::vector<fs::path>& watched, const std::string& inject,
                             const fs::path& trace, const std::vector<std::string>& then = {}) {
  std::vector<std::string> strace{"strace", "-f", "-qq", "-o", trace.native()};
  for (const fs::path& p : watched) strace.insert(strace.end(), {"-P", p.native()});
  if (!inject.empty()) strace.insert(strace.end(), {"-e", "inject=" + inject});
  strace.insert(strace.end(), then.begin(), then.end());
  TracedRun out{test_support::run_test_in_child({{"HOLVANE_TEST_TRACED_DIR", traced.native()},
                                                  {"ASAN_OPTIONS", test_support::asan_options_when_traced()}},
                                                 std::chrono::seconds(60), {}, strace),
                {}};
  out.log = read_file(trace);
  fs::remove(trace);
  return out;
}

// Under strace, limited to the calls on the folders it makes and the one that holds them: each
// folder the data folder's preparation makes is flushed into its parent before it answers, as the
// server's identity and the pairings stored in it rest on that. A flush that fails fails the call
// and leaves that folder out, so the next start makes and flushes it again.
TEST(SecureDataDir, FlushesEachFolderItMakesIntoItsParent) {
  if (prepared_as_traced_child()) return;
  struct Case {
    const char* inject;
    const char* result;
  };
  for (const Case& c : {Case{"fsync:error=EIO:when=1", "Input/output error (os error 5)"}, Case{"", "ok"}}) {
    SCOPED_TRACE(c.inject);
    TempFolder tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path share = dir / "share", data = share / "holvane";
    const fs::path trace = dir.parent_path() / (dir.filename().native() + ".trace");
    const auto [run, log] = traced_preparation(dir, {dir, share, data}, c.inject, trace);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("result: ") + c.result), std::string::npos) << run.output;
    if (*c.inject != '\0') {
      EXPECT_FALSE(fs::exists(share));
    } else {
      EXPECT_TRUE(fs::is_directory(data));
      EXPECT_TRUE(test_support::flushed_after_mkdir(log, share, dir));
      EXPECT_TRUE(test_support::flushed_after_mkdir(log, data, share));
    }
  }
}

// A run killed between the mkdir of a level and the flush of its holder leaves a folder that is
// there but may not outlive a power cut: the next run, which finds every level there, flushes
// each into its holder all the same. Killed at each of the two flushes in turn, under strace.
TEST(SecureDataDir, FlushesTheLevelsThatARunCutShortLeftUnflushed) {
  if (prepared_as_traced_child()) return;
  for (const char* kill_at : {"1", "2"}) {
    SCOPED_TRACE(std::string("killed at flush ") + kill_at);
    TempFolder tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path share = dir / "share", data = share / "holvane";
    const fs::path trace = dir.parent_path() / (dir.filename().native() + ".trace");
    const auto killed = traced_preparation(dir, {dir, share, data}, std::string("fsync:signal=KILL:when=") + kill_at, trace);
    EXPECT_EQ(killed.child.output.find("result:"), std::string::npos) << killed.child.output;
    ASSERT_TRUE(fs::is_directory(*kill_at == '1' ? share : data)) << killed.log;

    const auto [next, log] = traced_preparation(dir, {dir, share, data}, "", trace);
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("result: ok"), std::string::npos) << next.output;
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, share, dir));
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, data, share));
  }
}

// Flushing a level that was there already is best effort: a holder that this user may write into
// but not list (mode 1733, a drop folder) or a file system that answers the flush with EINVAL or
// EROFS leaves the data folder usable; any other failure of that flush still stops the start.
TEST(SecureDataDir, FlushesTheLevelsThatWereThereAsFarAsItCan) {
  if (prepared_as_traced_child()) return;
  struct Case {
    const char* inject;
    const char* result;
  };
  for (const Case& c : {Case{"fsync:error=EINVAL", "ok"}, Case{"fsync:error=EROFS", "ok"},
                        Case{"fsync:error=EIO", "Input/output error (os error 5)"}}) {
    SCOPED_TRACE(c.inject);
    TempFolder tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path share = dir / "share", data = share / "holvane";
    fs::create_directories(data);
    const fs::path trace = dir.parent_path() / (dir.filename().native() + ".trace");
    const auto run = traced_preparation(dir, {dir, share}, c.inject, trace).child;
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("result: ") + c.result), std::string::npos) << run.output;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempFolder tmp(TempFolder::Reach::EveryUser);
  if (!tmp.unreachable().empty()) GTEST_SKIP() << tmp.unreachable();
  const fs::path drop = tmp / "drop", data = drop / "holvane";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
  const auto status = test_support::exit_status_as_nobody([&] { return secure_data_dir(data) ? 0 : 1; });
  ASSERT_TRUE(status) << "cannot act as nobody";
  EXPECT_EQ(*status, 0);
}

// A data folder whose first missing level is made in a holder this user may write into but not
// list (mode 1733, a drop folder): that holder cannot be opened to be flushed, so the new level is
// flushed itself; the level below it is flushed into its holder as usual. A flush that fails
// otherwise still fails the call and leaves the level out. As nobody, under strace.
TEST(SecureDataDir, MakesTheLevelsOfADataFolderInAHolderItCanWriteIntoButNotList) {
  if (prepared_as_traced_child()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* inject;
    const char* result;
  };
  for (const Case& c : {Case{"", "ok"}, Case{"fsync:error=EIO:when=1", "Input/output error (os error 5)"}}) {
    SCOPED_TRACE(*c.inject != '\0' ? c.inject : "no fault");
    const TempFolder tmp(TempFolder::Reach::EveryUser);
    if (!tmp.unreachable().empty()) GTEST_SKIP() << tmp.unreachable();
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path drop = dir / "drop", share = drop / "share", data = share / "holvane";
    fs::create_directory(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
    const fs::path trace = dir / "trace";
    const auto [run, log] = traced_preparation(drop, {drop, share, data}, c.inject, trace,
                                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("result: ") + c.result), std::string::npos) << run.output;
    if (*c.inject != '\0') {
      EXPECT_FALSE(fs::exists(share));
    } else {
      EXPECT_TRUE(fs::is_directory(data));
      EXPECT_TRUE(test_support::flushed_after_mkdir(log, share, share));
      EXPECT_TRUE(test_support::flushed_after_mkdir(log, data, share));
    }
  }
}

}  // namespace

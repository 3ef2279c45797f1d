#include "desktop/adapters/paths.hpp"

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

// Under strace, limited to the calls on the folders it makes and the one that holds them: each
// folder the data folder's preparation makes is flushed into its parent before it answers, as the
// server's identity and the pairings stored in it rest on that. A flush that fails fails the call
// and leaves that folder out, so the next start makes and flushes it again.
TEST(SecureDataDir, FlushesEachFolderItMakesIntoItsParent) {
  if (const char* traced = std::getenv("HOLVANE_TEST_TRACED_DIR")) {
    const auto made = secure_data_dir(fs::path(traced) / "share" / "holvane");
    std::printf("result: %s\n", made ? "ok" : made.error().display().c_str());
    return;
  }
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
    std::vector<std::string> strace{"strace", "-f", "-qq", "-o", trace.native(), "-P", dir.native(), "-P", share.native(), "-P", data.native()};
    if (*c.inject != '\0') strace.insert(strace.end(), {"-e", std::string("inject=") + c.inject});
    const auto run = test_support::run_test_in_child({{"HOLVANE_TEST_TRACED_DIR", dir.native()},
                                                      {"ASAN_OPTIONS", test_support::asan_options_when_traced()}},
                                                     std::chrono::seconds(60), {}, strace);
    const std::string log = read_file(trace);
    fs::remove(trace);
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
  if (const char* traced = std::getenv("HOLVANE_TEST_TRACED_DIR")) {
    const auto made = secure_data_dir(fs::path(traced) / "share" / "holvane");
    std::printf("result: %s\n", made ? "ok" : made.error().display().c_str());
    return;
  }
  for (const char* kill_at : {"1", "2"}) {
    SCOPED_TRACE(std::string("killed at flush ") + kill_at);
    TempFolder tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path share = dir / "share", data = share / "holvane";
    const fs::path trace = dir.parent_path() / (dir.filename().native() + ".trace");
    const auto traced_run = [&](const std::string& inject) {
      std::vector<std::string> strace{"strace", "-f", "-qq", "-o", trace.native(), "-P", dir.native(), "-P", share.native(), "-P", data.native()};
      if (!inject.empty()) strace.insert(strace.end(), {"-e", "inject=" + inject});
      return test_support::run_test_in_child({{"HOLVANE_TEST_TRACED_DIR", dir.native()},
                                              {"ASAN_OPTIONS", test_support::asan_options_when_traced()}},
                                             std::chrono::seconds(60), {}, strace);
    };
    const auto killed = traced_run(std::string("fsync:signal=KILL:when=") + kill_at);
    EXPECT_EQ(killed.output.find("result:"), std::string::npos) << killed.output;
    ASSERT_TRUE(fs::is_directory(*kill_at == '1' ? share : data)) << read_file(trace);

    const auto next = traced_run("");
    const std::string log = read_file(trace);
    fs::remove(trace);
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("result: ok"), std::string::npos) << next.output;
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, share, dir));
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, data, share));
  }
}

}  // namespace

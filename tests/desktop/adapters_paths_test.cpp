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

}  // namespace

/*
 * Tests which events are shown on stderr or go to the log files, and how a stderr line looks.
 * stderr_filter() builds a filter from the value of HOLVANE_LOG and file_filter() returns one
 * fixed table; both are asked through enabled() with a level and a target. stderr_line() writes
 * the time in UTC, with or without colour codes, and colours() makes that choice from a setting.
 * The last test asks the file filter again while the process is exiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/lifecycle/logging.hpp"
#include "support.hpp"

namespace hlog = holvane_base::log;
namespace logging = holvane_desktop::logging;
using hlog::Level;

TEST(StderrFilter, DirectivesAndTheirMatching) {
  struct Probe {
    Level level;
    const char* target;
    bool shown;
  };
  struct Case {
    const char* value;  // HOLVANE_LOG, null when unset
    std::vector<Probe> probes;
  };
  // A level alone applies to targets without a directive of their own, and with no such level
  // those targets are silent. A directive also covers the targets below it, and the more specific
  // one wins: holvane_server::api=warn holds for holvane_server::api::pair despite
  // holvane_server=trace. Of two directives for the same target the later holds, and empty pieces
  // between commas are skipped. An unset variable gives the default, while an empty one shows
  // nothing, not even errors.
  const Case cases[] = {
      {nullptr,
       {{Level::Info, "holvane_server::sync", true}, {Level::Debug, "holvane_server::sync", false}, {Level::Warn, "sdbus", false},
        {Level::Error, "sdbus::proxy", true}}},
      {"", {{Level::Error, "holvane_desktop::shell", false}}},
      {"debug", {{Level::Debug, "sdbus", true}, {Level::Trace, "holvane_core", false}}},
      {"debug,,", {{Level::Debug, "sdbus", true}}},
      {"debug,holvane_server=trace,holvane_server::api=warn",
       {{Level::Trace, "holvane_server::sync", true}, {Level::Info, "holvane_server::api", false}, {Level::Warn, "holvane_server::api::pair", true},
        {Level::Trace, "holvane_core", false}}},
      {"holvane_core=info", {{Level::Info, "holvane_core::app", true}, {Level::Error, "holvane_server", false}}},
      {"off", {{Level::Error, "holvane_core", false}}},
      {"INFO,qt=Off", {{Level::Info, "holvane_core", true}, {Level::Error, "qt", false}}},
      {"a=info,a=error", {{Level::Info, "a", false}, {Level::Error, "a", true}}},
      // One malformed directive discards the whole value: the default holds.
      {"debug,holvane=loud", {{Level::Debug, "holvane_core", false}, {Level::Info, "holvane_core", true}, {Level::Warn, "sdbus", false}}},
      {"debug,=info", {{Level::Debug, "x", false}}},
      {"verbose", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"debug\xff", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
  };
  for (const auto& c : cases) {
    const logging::Filter filter = logging::stderr_filter(c.value);
    for (const auto& p : c.probes) {
      // The unset case has a null value, which must not be streamed as a string.
      EXPECT_EQ(filter.enabled(p.level, p.target), p.shown) << (c.value ? c.value : "(unset)") << " " << p.target << " " << hlog::level_name(p.level);
    }
  }
}

TEST(FileFilter, FixedTable) {
  const logging::Filter& f = logging::file_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "holvane_desktop::shell"));
  EXPECT_FALSE(f.enabled(Level::Debug, "holvane_desktop::shell"));
  EXPECT_FALSE(f.enabled(Level::Warn, "sdbus"));
  EXPECT_TRUE(f.enabled(Level::Error, "sdbus"));
  EXPECT_FALSE(f.enabled(Level::Warn, "openssl"));
  EXPECT_TRUE(f.enabled(Level::Error, "openssl"));
  // Some targets are silent in the files at every level, errors included.
  EXPECT_FALSE(f.enabled(Level::Error, "portal"));
}

TEST(StderrLine, UtcTimeLevelTargetMessageAndFields) {
  const std::vector<hlog::Field> fields = {{"signal", "SIGTERM"}, {"log.file", "x.cpp"}, {"path", "/p"}, {"error", hlog::ErrorText{"gone"}}};
  const hlog::Event event{Level::Info, "holvane_desktop::signals", "received a termination signal; quitting", fields};
  // The nanoseconds are cut to microseconds, not rounded: 417'123'999 is shown as .417123.
  const holvane_base::TimePoint at{1769850902, 417'123'999};
  // Unlike the lines in the log files, stderr shows the path itself; log.file is left out here
  // too.
  EXPECT_EQ(logging::stderr_line(event, at, false),
            "2026-01-31T09:15:02.417123Z  INFO holvane_desktop::signals: received a termination signal; quitting signal=\"SIGTERM\" "
            "path=\"/p\" error=gone\n");
  const std::string coloured = logging::stderr_line(event, at, true);
  // The padding before INFO lies inside the green part, so removing the codes leaves the columns
  // as they were.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  const std::string plain = test_support::strip_ansi(coloured);
  EXPECT_EQ(plain, logging::stderr_line(event, at, false));
}

TEST(StderrLine, ColoursUnlessNoColorIsSetToText) {
  EXPECT_TRUE(logging::colours(nullptr));
  EXPECT_TRUE(logging::colours(""));
  // A value that is not valid text counts as unset, and so does an empty one.
  EXPECT_TRUE(logging::colours("\xff"));
  EXPECT_FALSE(logging::colours("1"));
}

namespace {
void check_file_filter_at_exit() {
  const logging::Filter& f = logging::file_filter();
  // _Exit ends the process inside the handler, so its 0 or 3 replaces the status given to
  // std::exit.
  std::_Exit(f.enabled(Level::Info, "holvane_core") && !f.enabled(Level::Error, "portal") ? 0 : 3);
}
}  // namespace

// Static destructors (Qt's among them) and detached threads may log while the process exits.
TEST(FileFilter, StillUsableDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where the table is not made yet
  EXPECT_EXIT(
      {
        std::atexit(check_file_filter_at_exit);  // runs after the destructors of statics made later
        [[maybe_unused]] const bool probe = logging::file_filter().enabled(Level::Info, "x");
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

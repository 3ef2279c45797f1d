/*
 * Checks what the log shows when a caught exception is reported and which SIGPIPE setting child
 * processes start with. The hook tests install the hook, trigger or throw an exception, then read
 * the captured log events, or ask for a backtrace directly. The process test changes the signal
 * setup of the test process itself and reads the effect from children made with posix_spawn and
 * with fork. HOLVANE_BACKTRACE belongs to the whole process, so the tests that depend on it set or
 * remove it themselves.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/lifecycle/panic_hook.hpp"
#include "desktop/lifecycle/process.hpp"
#include "support.hpp"

namespace hlog = holvane_base::log;

TEST(PanicHook, OneErrorEventWithThePlaceAndNoMessage) {
  holvane_desktop::panic_hook::install();
  ::unsetenv("HOLVANE_BACKTRACE");
  hlog::ScopedCapture capture;
  int line = 0;
  std::thread worker([&] {
    try {
      // The panic must stay on the very next line: `line` is this line's number plus one, and the
      // location check compares against it.
      line = __LINE__ + 1;
      holvane_base::panic("secret detail");
    } catch (...) {
      holvane_base::report_caught(std::current_exception());  // a boundary: reported once only
    }
  });
  // The worker writes `line` without a lock; the join makes that write visible here and ensures
  // the event has been logged.
  worker.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, hlog::Level::Error);
  EXPECT_EQ(events[0].target, "holvane_desktop::panic_hook");
  EXPECT_EQ(events[0].message, "a thread panicked");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "location");
  EXPECT_TRUE(events[0].fields[0].text.starts_with("tests/desktop/panic_hook_test.cpp:" + std::to_string(line) + ":"))
      << events[0].fields[0].text;
  EXPECT_EQ(events[0].fields[1].name, "backtrace");
  EXPECT_EQ(events[0].fields[1].text, "");
  for (const auto& f : events[0].fields) EXPECT_EQ(f.text.find("secret"), std::string::npos);
}

TEST(PanicHook, OtherExceptionsAreReportedWhereTheyAreCaught) {
  holvane_desktop::panic_hook::install();
  hlog::ScopedCapture capture;
  try {
    throw std::runtime_error("secret");
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
  }
  const auto events = capture.with_message("a thread panicked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("location"), "unknown");
}

TEST(PanicHook, BacktraceWhenSwitchedOn) {
  ::setenv("HOLVANE_BACKTRACE", "1", 1);
  const std::string trace = holvane_desktop::panic_hook::capture_backtrace();
  ::unsetenv("HOLVANE_BACKTRACE");
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(trace.find("panic_hook::capture_backtrace"), std::string::npos);
}

TEST(ProcessStart, ChildrenGetTheDefaultSigpipeBack) {
  holvane_desktop::process::prepare_start();
  test_support::TempDir tmp;
  const std::string out = (tmp.path() / "ignored").string();
  const std::string script = "grep SigIgn /proc/self/status > " + out;
  const auto ignored_in_child = [&](bool use_attr) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (use_attr) {
      EXPECT_EQ(holvane_desktop::process::child_defaults(attr), 0);
    }
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string line = test_support::read_file(out);
    // The line holds a hexadecimal mask after the colon, in which signal n is bit n - 1. SIGPIPE
    // is 13 on Linux, so its bit is 0x1000.
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    return (mask & (1ull << (SIGPIPE - 1))) != 0;
  };
  EXPECT_TRUE(ignored_in_child(false));  // the plain inheritance this guards against
  EXPECT_FALSE(ignored_in_child(true));

  const pid_t pid = fork();
  if (pid == 0) {
    // fork copies signal dispositions, so SIG_DFL here means the child's was reset before this
    // line. A null new action makes sigaction only read, and _exit keeps the child from running
    // the test program's exit handlers.
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    _exit(sa.sa_handler == SIG_DFL ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

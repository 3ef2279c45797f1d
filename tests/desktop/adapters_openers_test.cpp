/*
 * Runs the folder and URL openers against stub launchers, small shell scripts that are the whole
 * PATH for the length of a test. A stub writes down how it was started, and the test reads that
 * back to check arguments, descriptors, signals and parentage. The folder opener waits for its
 * launcher, so its records can be read at once; the URL opener lets go of its launcher, so those
 * records have to be polled for. The stubs must be in place before an opener is called, as a
 * launcher missing from PATH is passed over.
 */
#include "desktop/adapters/openers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace opener = holvane_desktop::adapters::opener;
using test_support::TempDir;

namespace {

// What a stub launcher saw of itself.
struct Record {
  std::vector<std::string> args;
  std::map<int, std::string> fds;  // descriptor to link target, the shell's own script left out
  long pid = 0;
  long ppid = 0;
  long session = 0;
  std::string ignored;  // SigIgn of /proc/<pid>/status
  std::string blocked;  // SigBlk
};

// A folder of stub launchers that becomes PATH while the fixture lives. Each stub records its
// arguments, descriptors, parent, session and signal state, then ends with its exit code.
class Stubs {
 public:
  Stubs() {
    std::filesystem::create_directory(bin());
    std::filesystem::create_directory(records());
    env_.set("PATH", bin().string());
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path records() const { return dir_.path() / "records"; }

  // `tail` is shell code run after recording ("exit 3", "kill -9 $$").
  void add(const std::string& name, const std::string& tail = "exit 0") const {
    const std::filesystem::path file = bin() / name;
    const std::string rec = (records() / name).string();
    // The stub inherits a PATH that holds nothing but stubs, so it first sets one where grep, find
    // and mv can be found. Arguments are written with a NUL after each, which keeps spaces and
    // newlines intact. They go to a temporary name that is renamed last, after the other records
    // are complete.
    std::string script =
        "#!/bin/sh\n"
        "PATH=/usr/bin:/bin\n"
        "rec='" + rec + "'\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec.args.tmp\"\n"
        "read -r st < /proc/$$/stat\n"
        "sig=$(grep -E '^Sig(Ign|Blk)' /proc/$$/status)\n"
        "printf '%s\\n' \"$st\" > \"$rec.stat\"\n"
        "find /proc/$$/fd -mindepth 1 -fprintf \"$rec.fds\" '%f %l\\n'\n"
        "printf '%s\\n' \"$sig\" > \"$rec.sig\"\n"
        "mv \"$rec.args.tmp\" \"$rec.args\"\n" +
        tail + "\n";
    {
      // The inner scope closes the stream, so the script is fully written before anything can
      // start it.
      std::ofstream out(file);
      out << script;
    }
    ::chmod(file.c_str(), 0755);
  }

  // The .args file gets its name as the stub's last recording step, so once it exists record() can
  // read all four files.
  bool ran(const std::string& name) const { return std::filesystem::exists(records() / (name + ".args")); }

  Record record(const std::string& name) const {
    Record r;
    const std::string base = (records() / name).string();
    const std::string args = test_support::read_file(base + ".args");
    size_t start = 0;
    // Splits at the NUL that ends each argument: "open\0/x\0" gives "open" and "/x". An empty
    // argument is kept as an empty string, and an empty file means no arguments.
    while (start < args.size()) {
      const size_t end = args.find('\0', start);
      r.args.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    std::istringstream fds(test_support::read_file(base + ".fds"));
    std::string line;
    const std::string script = (bin() / name).string();
    while (std::getline(fds, line)) {
      // Cuts at the first space only, so a link target that has spaces itself stays whole: "0
      // /dev/null" gives 0 and "/dev/null".
      const size_t space = line.find(' ');
      const std::string target = line.substr(space + 1);
      if (target == script) continue;
      r.fds[std::stoi(line.substr(0, space))] = target;
    }
    // pid (comm) state ppid pgrp session ...
    const std::string stat = test_support::read_file(base + ".stat");
    // stol stops at the space after the pid, the first field.
    r.pid = std::stol(stat);
    // The command name may hold spaces and parentheses, so the fields are counted from the last
    // ')'. Skipping two characters turns "12 (sh) S 7 12 12" into "S 7 12 12", which gives parent
    // 7 and session 12.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long pgrp = 0;
    rest >> state >> r.ppid >> pgrp >> r.session;
    std::istringstream sig(test_support::read_file(base + ".sig"));
    while (std::getline(sig, line)) {
      // 7 is the length of "SigIgn:" and "SigBlk:", so the search for the value begins right after
      // the colon.
      if (line.rfind("SigIgn:", 0) == 0) r.ignored = line.substr(line.find_first_not_of(" \t", 7));
      if (line.rfind("SigBlk:", 0) == 0) r.blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
    return r;
  }

 private:
  TempDir dir_;
  test_support::ScopedEnv env_;
};

// Descriptors without close-on-exec, an ignored and a blocked signal: what a careless spawn hands on.
class Inheritable {
 public:
  Inheritable() {
    low_ = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a spawn
    // that closes just the low descriptors is caught too.
    high_ = ::fcntl(low_, F_DUPFD, 200);
    ::signal(SIGUSR1, SIG_IGN);
    // Ignored signals and the signal mask both survive exec. The mask belongs to the calling
    // thread, so the opener has to be called from the thread that made this object.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
  }
  ~Inheritable() {
    ::close(low_);
    ::close(high_);
    ::signal(SIGUSR1, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  int low_ = -1;
  int high_ = -1;
  sigset_t saved_mask_{};
};

// waitpid fails with ECHILD only when there is no child at all; a running child would give 0 and a
// zombie its pid. A zombie found here is reaped by the call.
bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Signal n is bit n-1 in these masks, so 0x180000000 covers signals 32 and 33. Where SIGUSR1 is
// 10, an inherited ignore would show as 0x200 and fail the check.
void expect_clean_child(const Record& r) {
  const std::map<int, std::string> null_io = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(r.fds, null_io);
  // glibc's spawn leaves its two reserved signals (32, 33) ignored; glibc programs take them back.
  EXPECT_EQ(std::stoull(r.ignored, nullptr, 16) & ~0x180000000ull, 0u) << r.ignored;
  EXPECT_EQ(r.blocked, "0000000000000000");
}


}  // namespace

TEST(Launchers, ComeInOrderWithOptionSafeTargets) {
  using L = opener::Launcher;
  EXPECT_EQ(opener::launchers("/home/u/Photos", false),
            (std::vector<L>{{"xdg-open", {"/home/u/Photos"}},
                            {"gio", {"open", "/home/u/Photos"}},
                            {"gnome-open", {"/home/u/Photos"}},
                            {"kde-open", {"--", "/home/u/Photos"}}}));
  const auto wsl = opener::launchers("-x", true);
  // The Windows launcher goes in front of the four others, which all move down by one place.
  ASSERT_EQ(wsl.size(), 5u);
  EXPECT_EQ(wsl[0], (L{"wslview", {"./-x"}}));
  EXPECT_EQ(wsl[1], (L{"xdg-open", {"./-x"}}));
  EXPECT_EQ(wsl[4], (L{"kde-open", {"--", "-x"}}));
  // Only a leading dash could be read as an option, so "a-b" and the empty target stay as they
  // are.
  EXPECT_EQ(opener::option_safe("-"), "./-");
  EXPECT_EQ(opener::option_safe("a-b"), "a-b");
  EXPECT_EQ(opener::option_safe(""), "");
}

// Each launcher alone on PATH: the one that runs gets the target in its own form.
TEST(FolderOpener, EachLauncherGetsTheTargetInItsOwnForm) {
  if (opener::on_wsl()) GTEST_SKIP() << "the launcher list starts with the Windows launcher here";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"xdg-open", {"./-photos"}},
      {"gio", {"open", "./-photos"}},
      {"gnome-open", {"./-photos"}},
      {"kde-open", {"--", "-photos"}},
  };
  for (const auto& [name, args] : expected) {
    SCOPED_TRACE(name);
    // A new set of stubs per round leaves one launcher on PATH; those ahead of it in the list
    // cannot be started and are passed over.
    Stubs stubs;
    stubs.add(name);
    Inheritable inheritable;
    const auto opened = opener::SystemFolderOpener().open("-photos");
    ASSERT_TRUE(opened) << opened.error();
    // There is no polling here: the opener returns after the launcher has ended, so its record
    // must be there already.
    ASSERT_TRUE(stubs.ran(name));
    const Record r = stubs.record(name);
    EXPECT_EQ(r.args, args);
    EXPECT_EQ(r.ppid, ::getpid());
    expect_clean_child(r);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(FolderOpener, AFailedLauncherEndsTheCallWithoutTryingTheNext) {
  if (opener::on_wsl()) GTEST_SKIP() << "the launcher list starts with the Windows launcher here";
  struct Case {
    std::string tail;
    std::filesystem::path folder;
    std::string text;
  };
  const Case cases[] = {
      {"exit 3", "/tmp/a\"b", R"(Launcher "xdg-open" "/tmp/a\"b" failed with exit status: 3)"},
      {"kill -9 $$", "-x", R"(Launcher "xdg-open" "./-x" failed with signal: 9 (SIGKILL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Stubs stubs;
    stubs.add("xdg-open", c.tail);
    // This stub could run, so its missing record shows that the failure of xdg-open ended the
    // search.
    stubs.add("gio");
    const auto opened = opener::SystemFolderOpener().open(c.folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_FALSE(stubs.ran("gio"));
  }
}

// Not being able to start is what moves the search on; a launcher that did start and then failed
// ends it.
TEST(FolderOpener, SkipsLaunchersThatCannotStart) {
  Stubs stubs;
  // Not executable, and a folder by the launcher's name: both count as "cannot be started".
  {
    std::ofstream(stubs.bin() / "xdg-open") << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::create_directory(stubs.bin() / "gio");
  stubs.add("gnome-open");
  const auto opened = opener::SystemFolderOpener().open("/srv/x");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(stubs.record("gnome-open").args, std::vector<std::string>{"/srv/x"});
}

TEST(Openers, WithNoLauncherFailWithTheLastStartError) {
  Stubs stubs;
  const auto folder = opener::SystemFolderOpener().open("/srv/x");
  ASSERT_FALSE(folder);
  // Every launcher is missing from the empty folder, so the last start error is ENOENT, which is
  // 2.
  EXPECT_EQ(folder.error(), "No such file or directory (os error 2)");
  const auto url = opener::SystemUrlOpener().open("https://example.org/");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_children_left());
}

// The launcher runs in its own session, is not this process's child and leaves no zombie; its
// failure does not matter, and the next launcher is not tried.
TEST(UrlOpener, StartsTheFirstLauncherDetached) {
  if (opener::on_wsl()) GTEST_SKIP() << "the launcher list starts with the Windows launcher here";
  Stubs stubs;
  // Recording comes before this tail, so the stub is still asleep when its record appears, and its
  // exit code 4 comes too late to be reported.
  stubs.add("xdg-open", "sleep 0.2; exit 4");
  stubs.add("gio");
  Inheritable inheritable;
  const auto opened = opener::SystemUrlOpener().open("-https://example.org/?a=1&b=2");
  ASSERT_TRUE(opened) << opened.error();
  // Checked before waiting for the stub: whatever the opener forked on the way has been reaped by
  // the time it returns.
  EXPECT_TRUE(no_children_left());
  ASSERT_TRUE(test_support::eventually([&] { return stubs.ran("xdg-open"); }));
  const Record r = stubs.record("xdg-open");
  EXPECT_EQ(r.args, std::vector<std::string>{"./-https://example.org/?a=1&b=2"});
  EXPECT_NE(r.ppid, ::getpid());
  // A session whose id equals the process's own pid was started by that process, so it no longer
  // belongs to the test's session.
  EXPECT_EQ(r.session, r.pid);
  expect_clean_child(r);
  EXPECT_FALSE(stubs.ran("gio"));
}

TEST(UrlOpener, FallsThroughToKdeOpenWithTheTargetUnchanged) {
  Stubs stubs;
  // With kde-open alone on PATH, the launchers before it fail to start. It takes "--" ahead of the
  // target, so "-u" needs no "./".
  stubs.add("kde-open");
  const auto opened = opener::SystemUrlOpener().open("-u");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(test_support::eventually([&] { return stubs.ran("kde-open"); }));
  EXPECT_EQ(stubs.record("kde-open").args, (std::vector<std::string>{"--", "-u"}));
}

// A child process for tests: started with posix_spawn, stdin on the null device, stdout and stderr
// into files (or stdout onto a given descriptor, or closed), exactly the environment given; waited
// for with a bound and ended by its pid. Also: the first line a child writes to a pipe, and the
// current test run again in a child of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/support.hpp"

extern char** environ;

namespace test_support {

using ChildEnv = std::map<std::string, std::string>;

struct ChildSpec {
  std::vector<std::string> argv;    // argv[0] is the program: a path, or a name looked up in PATH
  std::optional<ChildEnv> env;      // exactly these variables; nothing: this process's own
  std::filesystem::path out;        // stdout into this file; empty: the null device
  int out_fd = -1;                  // stdout becomes a copy of this descriptor instead
  bool close_out = false;           // stdout closed instead
  std::filesystem::path err;        // stderr into this file; empty: the null device
  bool err_to_out = false;          // stderr goes where stdout goes instead
  bool kill_at_end = false;         // the destructor sends SIGKILL at once, not SIGTERM first
};

namespace child_detail {

// The children still running, so that a test that ends through std::terminate (an exception
// thrown from a destructor, say) still takes them down before it aborts.
inline std::mutex g_mutex;
inline std::set<pid_t> g_children;

inline void kill_children_and_abort() {
  for (const pid_t pid : g_children) ::kill(pid, SIGKILL);
  std::abort();
}

}  // namespace child_detail

class ChildProcess {
 public:
  explicit ChildProcess(const ChildSpec& spec) : out_(spec.out), err_(spec.err), kill_at_end_(spec.kill_at_end) {
    std::vector<std::string> argv_s = spec.argv;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    if (spec.env) {
      for (const auto& [k, v] : *spec.env) env_s.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (spec.out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, spec.out_fd, 1);
    } else if (spec.close_out) {
      posix_spawn_file_actions_addclose(&fa, 1);
    } else {
      add_output(fa, 1, spec.out);
    }
    if (spec.err_to_out) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      add_output(fa, 2, spec.err);
    }
    if (argv_s.empty()) {
      spawn_error_ = EINVAL;
    } else {
      spawn_error_ = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), spec.env ? envp.data() : environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (spawn_error_ != 0) {
      pid_ = -1;
      return;
    }
    std::lock_guard lock(child_detail::g_mutex);
    child_detail::g_children.insert(pid_);
    std::set_terminate(child_detail::kill_children_and_abort);
  }
  ~ChildProcess() {
    if (kill_at_end_) {
      kill_now();
    } else {
      kill();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // posix_spawn's error; 0 when the child started.
  int spawn_error() const { return spawn_error_; }

  // The exit status (128 + n for signal n), or nothing when still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    if (status_) forget();
    return status_;
  }
  bool running() {
    if (status_ || pid_ <= 0) return false;
    return !wait(std::chrono::milliseconds(0)).has_value();
  }
  // SIGTERM, then SIGKILL after two seconds.
  void kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(2))) return;
    kill_now();
  }
  // SIGKILL, and reaped.
  void kill_now() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
    forget();
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static void add_output(posix_spawn_file_actions_t& fa, int fd, const std::filesystem::path& file) {
    if (file.empty()) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
  void forget() const {
    std::lock_guard lock(child_detail::g_mutex);
    child_detail::g_children.erase(pid_);
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  bool kill_at_end_ = false;
  pid_t pid_ = -1;
  int spawn_error_ = 0;
  std::optional<int> status_;
};

// Runs `f` in a forked child as the unprivileged user nobody (uid and gid 65534) and gives the
// child's exit status, `f`'s result; nothing when the child could not become that user or did not
// exit. The test must be run as root.
template <typename F>
std::optional<int> exit_status_as_nobody(F&& f) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    ::_exit(f());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return std::nullopt;
  return WEXITSTATUS(status);
}

// ASAN_OPTIONS for a child that strace traces: LeakSanitizer cannot stop a traced process's
// threads to look for leaks, so its check is off there.
inline std::string asan_options_when_traced() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
}

// This process's environment with `extra` set over it.
inline ChildEnv environment_with(const ChildEnv& extra) {
  ChildEnv env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// The first line written to `fd` (without its line feed), read until `limit`; empty when none
// came. Closes `fd`.
inline std::string first_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

// What a test run again in a child left: its exit status (nothing when it ran past the limit and
// was killed) and its stdout and stderr together.
struct ChildRun {
  std::optional<int> status;
  std::string output;
};

// Runs the current test again in a new process of this program, in this process's environment
// with `extra` set over it and `unset` removed; with a `wrapper`, that program runs it (such as
// {"strace", "-o", trace}). AddressSanitizer's strict string checks are off in the child:
// libxkbcommon-x11, which Qt's xcb platform calls at start, hands strndup a buffer without a
// terminating zero, which is legal but fails those checks. Everything of ours in the child is
// checked as usual otherwise.
inline ChildRun run_test_in_child(const ChildEnv& extra, std::chrono::milliseconds limit,
                                  const std::vector<std::string>& unset = {},
                                  const std::vector<std::string>& wrapper = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildEnv env = environment_with(extra);
  for (const std::string& name : unset) env.erase(name);
  std::string& asan = env["ASAN_OPTIONS"];
  asan += (asan.empty() ? "" : ":") + std::string("strict_string_checks=0");
  const TempDir dir;
  const std::filesystem::path out = dir.path() / "child.out";
  std::vector<std::string> argv = wrapper;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  ChildProcess child({.argv = std::move(argv),
                      .env = env,
                      .out = out,
                      .err_to_out = true,
                      .kill_at_end = true});
  ChildRun run{child.wait(limit), ""};
  child.kill_now();
  run.output = read_file(out);
  return run;
}

}  // namespace test_support

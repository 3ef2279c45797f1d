// A child process for tests: started with posix_spawn, stdin on the null device, stdout and stderr
// into files (or stdout onto a given descriptor, or closed), exactly the environment given; waited
// for with a bound and ended by its pid.
#pragma once

#include <fcntl.h>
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

#include "support.hpp"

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
    add_output(fa, 2, spec.err);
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

}  // namespace test_support

/*
 * Takes a child process from a program name to a readable ending. The path found by `find_program`
 * can serve as the file `spawn` executes, since `spawn` itself searches no PATH. The pid it gives
 * must be reaped once, through `wait_for` or through `end`, which finishes by calling `wait_for`;
 * the resulting status can go to `describe_status`. Failed system calls come back as errno values.
 */
#include "desktop/adapters/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "desktop/adapters/environment.hpp"

namespace holvane_desktop::adapters::child {

namespace {

bool executable_file(const std::filesystem::path& p, int& err) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  // Directories usually carry execute bits too, so `access` alone would accept them.
  if (!S_ISREG(st.st_mode)) {
    err = EACCES;
    return false;
  }
  if (::access(p.c_str(), X_OK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// Undoes the file actions and attributes on every path out of `spawn`.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set only after a successful init, because destroying an uninitialised object is undefined.
  bool actions_ok = false;
  bool attr_ok = false;

  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<std::filesystem::path, int> find_program(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) {
    int err = 0;
    if (executable_file(name, err)) return std::filesystem::path(name);
    return std::unexpected(err);
  }
  const std::string search = environment::current()->get("PATH").value_or("/bin:/usr/bin");
  bool denied = false;
  std::string_view rest = search;
  while (true) {
    const size_t end = rest.find(':');
    const std::string_view dir = rest.substr(0, end);
    int err = 0;
    // An empty entry is the current folder.
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
    if (executable_file(candidate, err)) return candidate;
    // A refused match does not stop the search, as a later entry may hold a usable one; it only
    // turns the final ENOENT into EACCES. With PATH "/a::/b" the name x is tried as /a/x, ./x and
    // /b/x.
    if (err == EACCES) denied = true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

std::expected<pid_t, int> spawn(const Spawn& spec) {
  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return std::unexpected(ENOMEM);

  // The given stdout goes first, so opening the null device cannot replace it.
  int rc = spec.stdout_fd >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, spec.stdout_fd, STDOUT_FILENO)
                               : posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child performs the actions in the order added, so this comes last: by then the given
  // stdout has been copied to descriptor 1 and its original can be closed.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(rc);

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Without these flags posix_spawn ignores both signal sets, and the child would inherit this
  // process's ignored signals and its mask.
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc != 0) return std::unexpected(rc);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  // The pointers refer into the strings of `spec`, which must outlive the call; the cast only
  // satisfies the C signature.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto env = environment::current();
  pid_t pid = 0;
  rc = posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), env->envp());
  // posix_spawn returns its error instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

std::expected<int, int> end(pid_t pid, std::chrono::milliseconds grace) {
  if (::kill(pid, SIGTERM) != 0) return std::unexpected(errno);
  // A pidfd turns readable when the child ends; without one, no grace is given. (The call itself:
  // glibc 2.36 declares pidfd_open without C linkage.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + grace;
    while (true) {
      // Recomputed each round so that interruptions do not prolong the grace, and clamped to 0
      // below because a negative timeout makes `poll` wait indefinitely.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const int n = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      ended = n > 0;
      break;
    }
    ::close(pidfd);
  }
  // Not yet reaped, the child still holds its pid, so the signal cannot reach another process; one
  // that has just ended is unaffected.
  if (!ended) ::kill(pid, SIGKILL);
  return wait_for(pid);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Null for signals without an abbreviation, such as real-time ones. Status 139 is signal 11
    // plus the core flag 128: "signal: 11 (SIGSEGV) (core dumped)".
    const char* name = sigabbrev_np(sig);
    std::string text = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Tested unsigned, so bytes from 0x80 up, and with them UTF-8 text, pass unchanged even
        // where char is signed; byte 0x1b becomes \x1b.
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace holvane_desktop::adapters::child

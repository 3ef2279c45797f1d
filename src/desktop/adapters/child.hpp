// Starting desktop programs (launchers, the zenity dialog) as child processes. Every child is
// made with posix_spawn, with default signal dispositions, an empty signal mask and no descriptor
// above 2, so it never inherits the instance lock, the listening socket or a blocked signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace holvane_desktop::adapters::child {

// Finds `name` the way execvp does: a name with a "/" is taken as it is, any other is looked up
// in the PATH of the environment copy (or the system's default search path when it has none). Fails with an errno value:
// EACCES when a match exists but may not be executed, ENOENT when there is none.
std::expected<std::filesystem::path, int> find_program(const std::string& name);

struct Spawn {
  std::filesystem::path program;      // the file to execute
  std::vector<std::string> argv;      // argv[0] included
  int stdout_fd = -1;                 // becomes the child's descriptor 1; -1 for the null device
};

// Starts the child with the environment copy, stdin and stderr (and stdout unless given) on the
// null device. Fails with
// the errno value of a program that cannot be executed.
std::expected<pid_t, int> spawn(const Spawn& spec);

// Waits for the child to end (repeating an interrupted wait) and gives its wait status.
std::expected<int, int> wait_for(pid_t pid);

// Asks the child to end with SIGTERM, kills it when it is still there after `grace`, and reaps it;
// gives its wait status. The caller must own the reaping of `pid`.
std::expected<int, int> end(pid_t pid, std::chrono::milliseconds grace);

// "exit status: 1", "signal: 9 (SIGKILL)": how a wait status reads in an error text.
std::string describe_status(int status);

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace holvane_desktop::adapters::child

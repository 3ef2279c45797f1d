// The desktop program's life after the command line: the data folder and the single-instance lock,
// the UI toolkit, the port adapters, the shell built, started and run on the main thread's event
// loop, then the shutdown in its fixed order.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "desktop/shell/app_shell.hpp"

namespace holvane_desktop::shell {

// The system's language settings, most preferred first: the pieces of LANGUAGE, then LC_ALL,
// LC_MESSAGES and LANG; empty, over-long (more than 64 bytes) and repeated ones left out; at most 32.
std::vector<std::string> system_languages();

// The computer's node name as the kernel reports it, made valid UTF-8; empty when it cannot be read.
std::string host_name();

// Runs the whole desktop program on the calling (main) thread and returns when it has ended.
// A second launch on the same data folder asks the running one to show its window and succeeds.
std::expected<void, ShellError> run();

// Defined only by test builds of the program, which link it in to adjust the setup (clock,
// archive mode) and look into the window; called once the toolkit runs. The shipped program has
// no definition, so nothing is called.
[[gnu::weak]] void adjust_for_tests(ShellSetup& setup);

}  // namespace holvane_desktop::shell

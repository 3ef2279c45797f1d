// The desktop program's life after the command line: the data folder and the single-instance lock,
// the UI toolkit, the port adapters, the shell built, started and run on the main thread's event
// loop, then the shutdown in its fixed order.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/app_shell.hpp"

namespace holvane_desktop::shell {

// The system's language settings, most preferred first: the pieces of LANGUAGE, then LC_ALL,
// LC_MESSAGES and LANG; empty, over-long (more than 64 bytes) and repeated ones left out; at most 32.
std::vector<std::string> system_languages();

// The computer's node name as the kernel reports it, made valid UTF-8; empty when it cannot be read.
std::string host_name();

// Changes a finished setup before the shell is built from it; called once the toolkit runs.
// Test builds of the program pass one (clock, archive mode, a look into the window); the shipped
// program passes none.
using SetupHook = std::function<void(ShellSetup&)>;

// Runs the whole desktop program on the calling (main) thread and returns when it has ended.
// A second launch on the same data folder asks the running one to show its window and succeeds.
std::expected<void, ShellError> run(const SetupHook& adjust);

}  // namespace holvane_desktop::shell

// The program behind the executable: the command line, then the log subscriber and the panic hook,
// then the desktop program. Exit statuses: 0 success, 1 start-up error or failed printing, 2 usage
// error, 101 panic.
#pragma once

#include "desktop/shell.hpp"

namespace holvane {

// The whole process from `main`'s arguments to its exit status; `adjust` goes to the shell.
int run_program(int argc, char** argv, const holvane_desktop::shell::SetupHook& adjust);

}  // namespace holvane

// The conditions every part of the program relies on from the first instruction on: descriptors
// 0 to 2 exist, and SIGPIPE is ignored so a write to a closed pipe fails instead of ending the
// process. Programs that the process starts get the default SIGPIPE disposition back.
#pragma once

#include <spawn.h>

namespace holvane_desktop::process {

// Opens "/dev/null" in place of a closed descriptor 0, 1 or 2, ignores SIGPIPE, restores its
// default in the child of every fork, and takes the environment copy that children and bus
// connections get. Called once, first thing in the process, before any thread starts.
void prepare_start();

// Sets up `attr` so a spawned program starts with default SIGPIPE and an empty signal mask.
// Returns 0 or an error number.
int child_defaults(posix_spawnattr_t& attr);

}  // namespace holvane_desktop::process

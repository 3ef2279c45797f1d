// Termination signals: the first SIGTERM, SIGINT or SIGHUP quits through the shell after closing
// the second-launch listener; a second one ends the process at once with status 1, no cleanup.
// Once caught, these signals stay caught for the life of the process.
#pragma once

#include <optional>

#include "desktop/adapters/instance.hpp"
#include "desktop/shell/bridge.hpp"

namespace holvane_desktop {
class Runtime;
}

namespace holvane_desktop::signals {

// Spawns the watch as a task on `runtime`; it ends, without acting, when the runtime shuts down.
void watch(Runtime& runtime, std::optional<adapters::instance::ServingStop> stop, shell::bridge::RemoteShell shell);

}  // namespace holvane_desktop::signals

// The process's panic hook: one ERROR event "a thread panicked" with the place of the failure and,
// when HOLVANE_BACKTRACE=1, a stack trace. The panic's own message is never logged.
#pragma once

#include <string>
#include <string_view>

namespace holvane_desktop::panic_hook {

void log_panic(std::string_view location);

// Installs log_panic as the process-wide hook.
void install();

// The current thread's stack in short form, one frame per line; empty unless HOLVANE_BACKTRACE=1.
std::string capture_backtrace();

}  // namespace holvane_desktop::panic_hook

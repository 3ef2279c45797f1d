// The shell's repeating work: the one-second tick and the ten-second network check, which also
// renews the announcement when the network changed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/ports/network.hpp"

namespace holvane_desktop::shell {

struct ShellCell;

// "a.b.c.d" for an address, "none" without one.
std::string address_text(const std::optional<holvane_core::ports::Ipv4>& ip);

// Starts both timers into the state of `cell`; they hold the shell weakly.
void start_timers(const std::shared_ptr<ShellCell>& cell);

}  // namespace holvane_desktop::shell

// Brings a window to the front as desktop programs do when a launch asks for it: shown, raised and
// activated, with the launch's Wayland activation token or X11 startup id when it gave one. Runs on
// the UI thread; never leaves a token in the environment for the programs this process starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/adapters/instance.hpp"

class QWindow;

namespace holvane_desktop::adapters::activation {

// The X server time of the user action that caused a launch, from its startup id: the digits after
// the last "_TIME". Nothing when there are none or they are zero or do not fit 32 bits.
std::optional<uint32_t> startup_time(std::string_view startup_id);

// Shows `window`, un-minimises it, raises it and asks for it to be activated.
// - Wayland: the activation token is handed to the toolkit's activation request.
// - X11: with a startup id, the activation request carries the launch's time (a window manager
//   that prevents focus stealing compares it with the user's last action elsewhere), and the
//   launch's startup notification is ended with a "remove" message.
void bring_to_front(QWindow& window, const instance::LaunchTokens& launch);

}  // namespace holvane_desktop::adapters::activation

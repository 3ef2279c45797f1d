// The shell's Window port carried out by the Qt Quick main window.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/adapters/instance.hpp"
#include "desktop/shell/window.hpp"

namespace holvane_desktop::shell {

// Builds the main window, not shown: the window and its QML, the bundled fonts, then the store
// page's QR code. The shell fills the texts and connects the actions; each show takes the tokens
// of the latest second launch from `latest_launch`. Needs the GUI application; fails with the
// toolkit's text when the window cannot be made.
std::expected<std::shared_ptr<Window>, std::string> make_main_window(std::shared_ptr<adapters::instance::LatestLaunch> latest_launch = nullptr);

}  // namespace holvane_desktop::shell

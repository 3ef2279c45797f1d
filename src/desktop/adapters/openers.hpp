// Opening a URL in the browser and a folder in the file manager through the desktop's launchers,
// tried in a fixed order. Neither opener logs: the caller reports a failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/opener.hpp"

namespace holvane_desktop::adapters::opener {

struct Launcher {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const Launcher&, const Launcher&) = default;
};

// A target that starts with "-" gets "./" in front, so no launcher reads it as an option.
std::string option_safe(std::string_view target);

// Whether this Linux runs under Windows Subsystem for Linux.
bool on_wsl();

// The launchers to try for a target, in order: on WSL first the one that hands the target to
// Windows, then xdg-open, gio open, gnome-open and kde-open.
std::vector<Launcher> launchers(std::string_view target, bool wsl);

// Starts the first launcher that can be started, fully detached: it runs in a session of its own,
// is never this process's child, and its outcome is never looked at.
class SystemUrlOpener final : public holvane_core::ports::UrlOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) const override;
};

// Runs the first launcher that can be started to its end, blocking the calling thread; a launcher
// that fails ends the call without trying the next one.
class SystemFolderOpener final : public holvane_core::ports::FolderOpener {
 public:
  std::expected<void, std::string> open(const std::filesystem::path& folder) const override;
};

}  // namespace holvane_desktop::adapters::opener

// The folder dialog: the desktop portal's file chooser in folder mode over the session bus, or
// zenity where no portal answers. Each dialog runs on a detached thread of its own, so the UI
// thread never waits for the user.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/opener.hpp"

namespace holvane_desktop::adapters::picker {

// The user's download folder as user-dirs.dirs names it (XDG_DOWNLOAD_DIR, in XDG_CONFIG_HOME or
// ~/.config), when it exists as a directory.
std::optional<std::filesystem::path> download_dir();

// The local path of a "file://" URI, percent-decoded; nothing for any other URI, a remote host or
// a decoded NUL byte.
std::optional<std::filesystem::path> path_from_uri(std::string_view uri);

struct FolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start;
};

// The zenity dialogs of one picker that are open now.
struct ZenityDialogs;

class PortalFolderPicker final : public holvane_core::ports::FolderPicker {
 public:
  PortalFolderPicker();

  // Returns at once; `reply` is called once on the dialog's thread, or released uncalled when the
  // thread cannot be started. The dialog thread shows the portal's dialog, or zenity's when the
  // portal cannot be reached, and blocks until it closes.
  void pick(const std::string& title, holvane_core::ports::FolderReply reply) const override;
  // Ends every zenity dialog still open (SIGTERM, then reaped) and starts none after; those
  // dialogs answer nothing. The portal's dialogs are the portal's.
  void close() const override;

 private:
  std::shared_ptr<ZenityDialogs> zenity_;
};

}  // namespace holvane_desktop::adapters::picker

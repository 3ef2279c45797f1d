// The folder dialog: the desktop portal's file chooser in folder mode over the session bus, or
// zenity where no portal answers, each made to belong to the window it is given (the portal's
// parent window; zenity attached to an X11 window). Each dialog runs on a detached thread of its
// own, so the UI thread never waits for the user.
#pragma once

#include <cstdint>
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

// The X11 window id in a parent window's name as the portal takes it ("x11:<id in hex>"); nothing
// for any other name.
std::optional<uint32_t> x11_window(std::string_view parent);

struct FolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start;
  std::string parent;  // the portal's parent_window; empty for none
};

// The zenity dialogs of one picker that are open now.
struct ZenityDialogs;

class PortalFolderPicker final : public holvane_core::ports::FolderPicker {
 public:
  PortalFolderPicker();

  // Returns at once; `reply` is called once on the dialog's thread, or released uncalled when the
  // thread cannot be started. The dialog thread shows the portal's dialog, or zenity's when the
  // portal cannot be reached, and blocks until it closes.
  void pick(const std::string& title, const std::string& parent, holvane_core::ports::FolderReply reply) const override;
  // Ends every zenity dialog still open (SIGTERM, then reaped) and starts none after; those
  // dialogs answer nothing. The portal's dialogs are the portal's.
  void close() const override;

 private:
  std::shared_ptr<ZenityDialogs> zenity_;
};

}  // namespace holvane_desktop::adapters::picker

// Ports that hand work to the desktop: opening links and folders, the folder dialog, and ending
// the UI event loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace holvane_core::ports {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Success, or an error text.
  virtual std::expected<void, std::string> open(const std::string& url) const = 0;
};

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual std::expected<void, std::string> open(const std::filesystem::path& folder) const = 0;
};

// Called once with the chosen folder, or with nothing when the dialog was cancelled; may be
// called from another thread.
using FolderReply = std::function<void(std::optional<std::filesystem::path>)>;

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // `parent`: the window the dialog belongs to, as the desktop portal names windows
  // ("x11:<window id in hex>"); empty for none.
  virtual void pick(const std::string& title, const std::string& parent, FolderReply reply) const = 0;
  // At shutdown: ends the dialogs still open, whose replies then get nothing, and opens no more.
  virtual void close() const {}
};

class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void exit() const = 0;
};

}  // namespace holvane_core::ports

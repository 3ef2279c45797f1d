// The main window as the shell sees it: one more port, carried out by the Qt Quick window or by a
// headless stand-in.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/view_model.hpp"
#include "core/i18n/lang.hpp"

namespace holvane_desktop::shell {

namespace app = holvane_core::app;

class UiActions;

// The program's version, as the About window shows it.
inline constexpr std::string_view kProgramVersion = "0.1.0";

// The main window as the shell drives it. Called on the UI thread only; nothing here may
// dispatch or raise a UI action synchronously.
class Window {
 public:
  virtual ~Window() = default;
  // Connects the window's user actions; called once during construction.
  virtual void connect(std::shared_ptr<const UiActions> actions) = 0;
  virtual void render(const app::ViewModel& view) = 0;
  // Fills the window's fixed texts (and the About window's, when it exists) in `language`.
  virtual void set_texts(holvane_core::i18n::Lang language) = 0;
  // Shows the window, un-minimises it, raises it and asks for it to be activated.
  virtual std::expected<void, std::string> show() = 0;
  // Shows the About window in `language`, making it on the first call; a window that cannot be
  // made is logged and skipped ("cannot open the About window"), an error is a failed show.
  virtual std::expected<void, std::string> show_about(holvane_core::i18n::Lang language) = 0;
  virtual void hide_about() = 0;
  // The window as the desktop portal names a parent window ("x11:<window id in hex>"), so that
  // another program's dialog can belong to it; empty where it has no such name (no X11 window,
  // or Wayland, where Qt 6.4 exports no handle).
  virtual std::string dialog_parent() const { return {}; }
};

}  // namespace holvane_desktop::shell

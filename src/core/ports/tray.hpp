// The tray ports: the icon with its menu (implemented by the tray adapter) and the receiver of
// the user's tray actions (implemented by the shell's tray bridge). Interfaces only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace holvane_core::ports {

// One tray menu action; 0 is also sent for a primary click on the icon.
enum class TrayAction : uint8_t { OpenWindow = 0, About = 1, Quit = 2 };

// Receives the tray's actions; may be called from any thread.
class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  virtual void action(TrayAction action) const = 0;
  // True when a tray host shows the item, false when none does.
  virtual void host_changed(bool present) const = 0;
};

// One menu entry: the action and its label.
using TrayItem = std::pair<TrayAction, std::string>;

// The tray icon; called on the UI thread, reports no failure to its caller.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void install(std::span<const TrayItem> items, std::shared_ptr<const TrayEvents> events) = 0;
  virtual void relabel(std::span<const TrayItem> items) = 0;
  virtual void remove() = 0;
};

}  // namespace holvane_core::ports

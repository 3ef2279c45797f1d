// The tray icon as a StatusNotifierItem with a dbusmenu menu, registered with the desktop's
// StatusNotifierWatcher. One thread of its own ("holvane-tray") owns the bus connection and makes
// every call on it; the UI thread only stores labels and hands relabels and the stop to that
// thread through a queue and an eventfd, so it never waits for D-Bus.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/ports/tray.hpp"

namespace holvane_desktop::adapters::tray::status_notifier {

struct Options {
  // The message bus to register on; empty means the session bus the environment named at start.
  std::string bus_address;
};

class StatusNotifierTray final : public holvane_core::ports::Tray {
 public:
  explicit StatusNotifierTray(Options options = {});
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Only the first call has an effect: it starts the tray thread and returns at once.
  void install(std::span<const holvane_core::ports::TrayItem> items,
               std::shared_ptr<const holvane_core::ports::TrayEvents> events) override;
  // Changes the labels of the entries whose actions `items` names (the first match wins).
  void relabel(std::span<const holvane_core::ports::TrayItem> items) override;
  void remove() override;
  // Tells the tray thread to stop the item and end, without waiting; final. The destructor joins
  // the thread, waiting a bounded time (it ends at once unless the bus itself is stuck) and
  // counting it as a straggler past that.
  void shut_down();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Options options_;
  std::thread thread_;
};

}  // namespace holvane_desktop::adapters::tray::status_notifier

// How other threads reach the shell: they never call into it, they post a closure to the UI event
// loop (event_loop.hpp), which finds the shell by its id in the UI thread's table and dispatches
// the event there. Also the tray's way in (TrayBridge) and the posting that background jobs use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/app/events.hpp"
#include "core/ports/tray.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::shell {
struct ShellCell;
}

namespace holvane_desktop::shell::bridge {

namespace app = holvane_core::app;

// --- the UI thread's table of shells ----------------------------------------------------------

// Takes the next shell id; the first is 1.
uint64_t next_shell_id();
void register_shell(uint64_t id, std::weak_ptr<ShellCell> cell);
void unregister_shell(uint64_t id);
// The live shell under `id`, or null. UI thread only.
std::shared_ptr<ShellCell> find_shell(uint64_t id);

// A copyable handle that keeps nothing alive.
class RemoteShell {
 public:
  explicit RemoteShell(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }

  // Hands the event to the UI event loop; dropped silently when there is no loop, when the loop
  // has ended, or when the shell is gone by the time it runs. `label` names it in a panic report.
  void post(StaticText label, app::Event event) const;

 private:
  uint64_t id_;
};

// Posts `event` under `label`; on the UI thread the shell is looked up and the event dispatched.
// False when the loop refused it.
bool post_event(uint64_t shell_id, StaticText label, app::Event event);

// The tray's events, posted to the shell; Quit first stops the second-launch listener.
class TrayBridge final : public holvane_core::ports::TrayEvents {
 public:
  TrayBridge(std::optional<adapters::instance::ServingStop> stop, RemoteShell shell) : stop_(std::move(stop)), shell_(shell) {}
  void action(holvane_core::ports::TrayAction action) const override;
  void host_changed(bool present) const override;

 private:
  std::optional<adapters::instance::ServingStop> stop_;
  RemoteShell shell_;
};

}  // namespace holvane_desktop::shell::bridge

namespace holvane_desktop::shell {

// A job's outcome for the shell `shell_id`, dispatched on the UI thread under the label
// "a folder answer"; the token is released after the dispatch, or when the event is dropped.
void post(uint64_t shell_id, holvane_core::app::Event event, jobs::JobToken token);

// The posting that background jobs of the shell `shell_id` are given.
jobs::Post job_post(uint64_t shell_id);

}  // namespace holvane_desktop::shell

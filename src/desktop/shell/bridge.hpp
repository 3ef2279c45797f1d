// How other threads reach the shell: they never call into it, they post a closure to the UI event
// loop, which finds the shell by its id in the UI thread's table and dispatches the event there.
// Also the tray's way in (TrayBridge) and the posting that background jobs use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/app/events.hpp"
#include "core/ports/tray.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/jobs/frame.hpp"

namespace holvane_desktop::shell {
struct ShellCell;
}

namespace holvane_desktop::shell::bridge {

namespace app = holvane_core::app;

// Text that lives until the process ends: only string literals and constexpr character arrays of
// static storage convert to it (the conversion runs at compile time), so a queued closure may
// keep it.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text, N - 1) {
    if (text[N - 1] != '\0') throw "a static text ends with the terminating zero of its literal";
  }
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// --- the one loop handle of the process -------------------------------------------------------

using Closure = std::move_only_function<void()>;

// Opens the loop handle; called on the UI thread once the application object exists (again for a
// later application object, after the earlier loop ended).
void open_event_loop();
// Ends it for good: later posts are refused, and the closures still queued are destroyed unrun
// (outside every lock, since their destructors may post). Called on the UI thread.
void end_event_loop();
// Whether the handle is open (an event loop exists and has not ended).
bool event_loop_open();

// Queues `closure` to run on the UI thread; false, with the closure destroyed here outside every
// lock, when no loop exists yet or the loop has ended. Never blocks beyond a short lock.
bool post_closure(Closure closure);

// Runs `body`; a failure that escapes it is logged at ERROR as "<label> panicked" and goes no further.
void guarded(std::string_view label, const std::function<void()>& body);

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

// How other threads reach the shell: they never call into it, they post a closure to the UI event
// loop, which finds the shell by its id in the UI thread's table and dispatches the event there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

class QObject;

namespace holvane_desktop::shell {
struct ShellState;
}

namespace holvane_desktop::shell::bridge {

// The news that other threads bring to the shell.
struct ShowWindow {};
struct TerminationSignal {};
using Event = std::variant<ShowWindow, TerminationSignal>;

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

// A copyable handle that keeps nothing alive.
class RemoteShell {
 public:
  explicit RemoteShell(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }

  // Hands the event to the UI event loop; dropped silently when there is no loop, when the loop
  // has ended, or when the shell is gone by the time it runs. `label` names it in a panic report.
  void post(StaticText label, Event event) const;

 private:
  uint64_t id_;
};

// Runs `body`; a failure that escapes it is logged at ERROR as "<label> panicked" and goes no further.
void guarded(std::string_view label, const std::function<void()>& body);

// The UI thread's table of shells.
void register_shell(uint64_t id, std::weak_ptr<ShellState> state);
void unregister_shell(uint64_t id);

// The object whose thread runs the event loop (called on that thread), or null once the loop may
// no longer take closures.
void set_event_loop(QObject* target);

}  // namespace holvane_desktop::shell::bridge

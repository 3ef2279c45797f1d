// The one way onto the UI thread: a process-wide handle on the UI event loop that queues closures
// from any thread, and the guard every closure and Qt entry of the shell runs its body under.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace holvane_desktop::shell::bridge {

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

using Closure = std::move_only_function<void()>;

// Opens the loop handle; called on the UI thread once the application object exists (again for a
// later application object, after the earlier loop ended).
void open_event_loop();
// Ends it for good: later posts are refused, and the closures still queued are destroyed unrun
// (outside every lock, since their destructors may post). Called on the UI thread.
void end_event_loop();
// Whether the handle is open (an event loop exists and has not ended).
bool event_loop_open();

// Queues `closure` to run on the UI thread behind what is queued already; false, with the closure
// destroyed here outside every lock, when no loop exists yet or the loop has ended. Never blocks
// beyond a short lock.
bool post_closure(Closure closure);

// Runs `body`; a failure that escapes it is logged at ERROR as "<label> panicked" and goes no further.
void guarded(std::string_view label, const std::function<void()>& body);

}  // namespace holvane_desktop::shell::bridge

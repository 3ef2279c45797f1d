// Termination signals: the first SIGTERM, SIGINT or SIGHUP closes the second-launch listener and
// then calls the quit the shell handed over; a second one ends the process at once with status 1, no cleanup.
// The watch runs on a thread of its own that outlives the runtime and the UI teardown, so no
// signal goes unheard while the program shuts down. Once caught, these signals stay caught.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "desktop/adapters/instance.hpp"

namespace holvane_desktop::signals {

// The running watch. Dropping it first takes every signal that has already arrived, then ends and
// joins the watch thread; signals after that are caught and have no effect.
class Watch {
 public:
  struct Thread;
  explicit Watch(std::unique_ptr<Thread> thread);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

 private:
  std::unique_ptr<Thread> thread_;
};

// Called on the watch thread for the first signal; it must not block.
using Quit = std::function<void()>;

// Starts the watch. Without any signal it can listen for, or without a thread, it does nothing.
std::unique_ptr<Watch> watch(std::optional<adapters::instance::ServingStop> stop, Quit quit);

}  // namespace holvane_desktop::signals

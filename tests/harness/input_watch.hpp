// The thread that reads command lines from stdin and takes the termination signals (SIGTERM,
// SIGINT, SIGHUP) from a signalfd; the signals must be blocked in every thread before any thread
// starts. Ending the watch wakes the thread through a pipe and joins it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

#include "server/unique_fd.hpp"

namespace holvane_harness {

// Lines longer than this are refused as a whole.
inline constexpr size_t kMaxLine = 1 << 20;

struct InputHandlers {
  std::function<void(std::optional<std::string> line)> line;  // nothing for a line that was too long
  std::function<void()> end;                                   // end of input or a read error
  std::function<void()> signal;                                // the first termination signal
};

// The termination signals, blocked in the calling thread (and inherited by the threads it starts).
sigset_t block_termination_signals();

class InputWatch {
 public:
  // Nothing when the signalfd, the pipe or the thread cannot be made.
  static std::unique_ptr<InputWatch> start(const sigset_t& signals, InputHandlers handlers);
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;
  ~InputWatch();

 private:
  InputWatch() = default;
  void run();

  holvane_server::UniqueFd signal_fd_;
  holvane_server::UniqueFd wake_read_;
  holvane_server::UniqueFd wake_write_;
  InputHandlers handlers_;
  std::thread thread_;
};

}  // namespace holvane_harness

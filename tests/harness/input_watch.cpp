/*
 * Turns stdin bytes and termination signals into handler calls, made on one thread. start() opens
 * the descriptors and stores the handlers before that thread exists, so run() finds them complete.
 * run() then sleeps in a single poll over the wake pipe, the signalfd and stdin until the
 * destructor writes to the pipe.
 */
#include "input_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include "base/panic.hpp"

namespace holvane_harness {

using holvane_server::retry_eintr;
using holvane_server::UniqueFd;

sigset_t block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::unique_ptr<InputWatch> InputWatch::start(const sigset_t& signals, InputHandlers handlers) {
  std::unique_ptr<InputWatch> watch(new InputWatch());
  // Non-blocking, so the loop in run() that drains queued signals ends with EAGAIN instead of
  // hanging.
  watch->signal_fd_ = UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  int pipe_fds[2] = {-1, -1};
  if (!watch->signal_fd_ || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  watch->wake_read_ = UniqueFd(pipe_fds[0]);
  watch->wake_write_ = UniqueFd(pipe_fds[1]);
  watch->handlers_ = std::move(handlers);
  try {
    // The raw pointer stays valid because the destructor joins the thread before the members are
    // destroyed.
    watch->thread_ = std::thread([w = watch.get()] {
      pthread_setname_np(pthread_self(), "harness-input");
      try {
        w->run();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watch;
}

InputWatch::~InputWatch() {
  // When start() gives up early there is no thread to wake or join.
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = retry_eintr([&] { return ::write(wake_write_.get(), &byte, 1); });
    thread_.join();
  }
}

void InputWatch::run() {
  bool reading = true;
  bool signalled = false;
  bool too_long = false;  // dropping the rest of a line that outgrew kMaxLine
  std::string pending;
  char buffer[65536];

  const auto deliver = [&](std::string_view text) {
    if (too_long) {
      too_long = false;
      handlers_.line(std::nullopt);
      return;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    handlers_.line(std::string(text));
  };

  while (true) {
    // After end of input the stdin slot holds -1, which poll skips; a closed stdin would otherwise
    // report ready at once, every time. Signals are still served.
    pollfd fds[3] = {{wake_read_.get(), POLLIN, 0}, {signal_fd_.get(), POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (retry_eintr([&] { return ::poll(fds, 3, -1); }) < 0) return;
    if (fds[0].revents != 0) return;

    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (!signalled) {
          signalled = true;
          handlers_.signal();
        }
      }
    }

    if (reading && fds[2].revents != 0) {
      const ssize_t n = retry_eintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        reading = false;
        if (!pending.empty() || too_long) deliver(pending);
        pending.clear();
        handlers_.end();
        continue;
      }
      std::string_view chunk(buffer, static_cast<size_t>(n));
      // Reading "ab\ncd" delivers "ab" and keeps "cd" in pending until a later read brings its
      // line feed.
      while (!chunk.empty()) {
        const size_t lf = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, lf);
        if (!too_long) pending.append(piece);
        // Checked after each append, so pending outgrows the limit by one buffer at most. A line
        // of 1048576 bytes passes, one of 1048577 is refused; a trailing '\r' counts.
        if (pending.size() > kMaxLine) {
          pending.clear();
          too_long = true;
        }
        if (lf == std::string_view::npos) break;
        chunk.remove_prefix(lf + 1);
        deliver(pending);
        pending.clear();
      }
    }
  }
}

}  // namespace holvane_harness

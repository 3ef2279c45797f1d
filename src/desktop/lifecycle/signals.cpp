/*
 * Turns asynchronous signals into ordinary work on one thread. A handler writes the signal number
 * into a pipe, and the watch thread polls that pipe together with an eventfd through which the
 * destructor of Watch asks it to end. The first byte read runs the stop and quit steps, a second
 * one exits the process. The pipe belongs to the whole process and is not closed when a watch
 * ends, so a handler that fires later still has a descriptor to write to.
 */
#include "desktop/lifecycle/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"

namespace holvane_desktop::signals {

namespace log = holvane_base::log;

namespace platform {

namespace {

constexpr std::string_view kTarget = "holvane_desktop::signals::platform";

// Every caught signal writes its number into this pipe; the handlers are never removed.
int g_pipe[2] = {-1, -1};

// A handler may only make async-signal-safe calls, so this one does a single write and puts errno
// back for the code it interrupted. With the pipe full, the non-blocking write fails at once and
// that arrival is dropped.
extern "C" void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// The first call makes the pipe and its outcome is kept: after a failure, later callers get the
// same error without a new attempt.
std::optional<holvane_base::IoError> open_pipe() {
  static std::once_flag once;
  static std::optional<holvane_base::IoError> error;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) error = holvane_base::IoError::last_os_error();
  });
  return error;
}

}  // namespace

struct Stream {
  int signo;
  std::string_view name;
};

// Registers a stream for one signal, or logs why it cannot and gives none.
std::optional<Stream> listen(int signo, std::string_view name) {
  // The pipe has to exist before the handler is installed, or an early signal would be written to
  // descriptor -1.
  std::optional<holvane_base::IoError> error = open_pipe();
  if (!error) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, nullptr) == 0) return Stream{signo, name};
    error = holvane_base::IoError::last_os_error();
  }
  log::warn(kTarget, "cannot listen for a termination signal", {{"error", log::ErrorText{error->display()}}, {"signal", name}});
  return std::nullopt;
}

int arrivals_fd() { return g_pipe[0]; }

}  // namespace platform

namespace {

constexpr std::string_view kTarget = "holvane_desktop::signals";

class Watcher {
 public:
  Watcher(std::vector<platform::Stream> streams, std::optional<adapters::instance::ServingStop> stop, Quit quit)
      : streams_(std::move(streams)), stop_(std::move(stop)), quit_(std::move(quit)) {}

  // Until `end_fd` is readable; signals that arrived before it are taken first.
  void run(int end_fd) {
    while (true) {
      pollfd fds[2] = {{platform::arrivals_fd(), POLLIN, 0}, {end_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char buf[16];
      // Read whichever descriptor woke the poll. The end descriptor is looked at only after a read
      // that found no bytes, which is what puts earlier signals first.
      const ssize_t n = ::read(platform::arrivals_fd(), buf, sizeof buf);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) take(buf[i]);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      // EAGAIN only means that the pipe is empty, so the loop polls again; end of file or another
      // error ends the watch.
      if (n == 0 || (n < 0 && errno != EAGAIN)) return;
    }
  }

 private:
  std::string_view name_of(int signo) const {
    for (const auto& s : streams_) {
      if (s.signo == signo) return s.name;
    }
    return "unknown";
  }

  void take(int signo) {
    if (taken_) {
      log::warn(kTarget, "a second termination signal; exiting without cleanup");
      // _exit does not flush stdio buffers, so stdout is flushed by hand.
      std::fflush(stdout);
      ::_exit(1);
    }
    taken_ = true;
    log::info(kTarget, "received a termination signal; quitting", {{"signal", name_of(signo)}});
    if (stop_) {
      // A failure to close the listener is reported here and must not keep the quit below from
      // running.
      try {
        stop_->stop();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
    }
    quit_();
  }

  std::vector<platform::Stream> streams_;
  std::optional<adapters::instance::ServingStop> stop_;
  Quit quit_;
  bool taken_ = false;
};

}  // namespace

struct Watch::Thread {
  int end_fd = -1;
  std::thread thread;
};

Watch::Watch(std::unique_ptr<Thread> thread) : thread_(std::move(thread)) {}

Watch::~Watch() {
  // The watch thread never reads this counter, so it stays readable however many rounds of signals
  // are taken first.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(thread_->end_fd, &one, sizeof one);
  if (thread_->thread.joinable()) thread_->thread.join();
  ::close(thread_->end_fd);
}

std::unique_ptr<Watch> watch(std::optional<adapters::instance::ServingStop> stop, Quit quit) {
  std::vector<platform::Stream> streams;
  for (auto [signo, name] : {std::pair<int, std::string_view>{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    if (auto s = platform::listen(signo, name)) streams.push_back(*s);
  }
  // One signal that can be caught is enough to go on; the others have been logged by then.
  if (streams.empty()) return nullptr;
  auto thread = std::make_unique<Watch::Thread>();
  thread->end_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (thread->end_fd < 0) {
    const holvane_base::IoError e = holvane_base::IoError::last_os_error();
    log::warn(kTarget, "cannot start the termination-signal watch", {{"error", log::ErrorText{e.display()}}});
    return nullptr;
  }
  try {
    const int end_fd = thread->end_fd;
    thread->thread = std::thread([watcher = Watcher(std::move(streams), std::move(stop), std::move(quit)), end_fd]() mutable {
      pthread_setname_np(pthread_self(), "holvane-signals");
      try {
        watcher.run(end_fd);
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "cannot start the termination-signal watch",
              {{"error", log::ErrorText{holvane_base::IoError::from_errno(e.code().value()).display()}}});
    ::close(thread->end_fd);
    return nullptr;
  }
  return std::make_unique<Watch>(std::move(thread));
}

}  // namespace holvane_desktop::signals

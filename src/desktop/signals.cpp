/*
 * Turns SIGTERM, SIGINT and SIGHUP into a shell event. The signal handler only writes the signal's
 * number into a process-wide pipe, and a coroutine on the runtime reads it back, where locks,
 * logging and allocation are allowed. The first signal stops the instance's serving on the
 * blocking pool and then posts the event; a second one ends the process at once.
 */
#include "desktop/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/runtime.hpp"

namespace holvane_desktop::signals {

namespace asio = boost::asio;
namespace log = holvane_base::log;

namespace platform {

namespace {

constexpr std::string_view kTarget = "holvane_desktop::signals::platform";

// Every caught signal writes its number into this pipe; the handlers are never removed.
int g_pipe[2] = {-1, -1};

// Runs in the middle of arbitrary code, so it calls only `write`, which is async-signal-safe, and
// restores `errno` for the code it interrupted. The pipe is non-blocking: when full, it loses the
// byte instead of hanging the process.
extern "C" void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// The pipe is opened once per process. A failure is kept and returned to each later call, with no
// second try.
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
  std::optional<holvane_base::IoError> error = open_pipe();
  if (!error) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, nullptr) == 0) return Stream{signo, name};
    error = holvane_base::IoError::last_os_error();
  }
  log::warn(kTarget, "cannot listen for a termination signal", {{"error", log::ErrorText{error->display()}}, {"signal", name}});
  return std::nullopt;
}

}  // namespace platform

namespace {

constexpr std::string_view kTarget = "holvane_desktop::signals";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `job` on the blocking pool and resumes when it has returned; its failures are ignored. The
// job reports back through an eventfd, so it never touches the scheduler, which may be gone by then.
asio::awaitable<void> run_blocking(Runtime& runtime, std::function<void()> job) {
  struct Fd {
    Fd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Fd(const Fd&) = delete;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  // Shared by the coroutine and the job, so the eventfd stays open until both have let go of it.
  auto done = std::make_shared<Fd>();
  asio::posix::stream_descriptor wait(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The stream descriptor closes what it is given, so it gets a duplicate and `Fd` keeps its own.
  if (done->fd >= 0) wait.assign(::fcntl(done->fd, F_DUPFD_CLOEXEC, 0), ec);
  // With no way to be woken, the job runs right here, so it has still finished before the caller
  // goes on.
  if (done->fd < 0 || ec) {
    job();
    co_return;
  }
  runtime.spawn_blocking([done, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
    }
    // The counter stays readable, so a job that ends before the wait begins still wakes it.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done->fd, &one, sizeof one);
  });
  co_await wait.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
}

asio::awaitable<void> watch_task(Runtime& runtime, std::optional<adapters::instance::ServingStop> stop, shell::bridge::RemoteShell shell) {
  std::vector<platform::Stream> streams;
  for (auto [signo, name] : {std::pair<int, std::string_view>{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    // A signal that cannot be registered is left out, and the others are still watched.
    if (auto s = platform::listen(signo, name)) streams.push_back(*s);
  }
  if (streams.empty()) co_return;
  const auto name_of = [&](int signo) {
    for (const auto& s : streams) {
      if (s.signo == signo) return s.name;
    }
    return std::string_view("unknown");
  };

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor);
  boost::system::error_code ec;
  // A duplicate again: closing it when the task ends leaves the handler's pipe open.
  pipe.assign(::fcntl(platform::g_pipe[0], F_DUPFD_CLOEXEC, 0), ec);
  if (ec) co_return;
  bool taken = false;
  std::deque<int> arrived;
  while (true) {
    if (arrived.empty()) {
      unsigned char buf[16];
      const ssize_t n = ::read(pipe.native_handle(), buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [ec] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        if (ec) co_return;
        continue;
      }
      if (n <= 0) co_return;
      // One read can bring several signals. If SIGINT and SIGTERM came together, the bytes 2 and
      // 15 are queued: 2 starts the quit and 15 ends the process.
      for (ssize_t i = 0; i < n; ++i) arrived.push_back(buf[i]);
    }
    const std::string_view name = name_of(arrived.front());
    arrived.pop_front();
    if (taken) {
      log::warn(kTarget, "a second termination signal; exiting without cleanup");
      // `_exit` skips the flushing of stdio buffers, so stdout is flushed by hand.
      std::fflush(stdout);
      ::_exit(1);
    }
    taken = true;
    log::info(kTarget, "received a termination signal; quitting", {{"signal", name}});
    if (stop) {
      // g++ 12 destroys a lambda made inside a co_await expression twice: build the job first.
      std::function<void()> job = [stop] { stop->stop(); };
      co_await run_blocking(runtime, std::move(job));
    }
    shell.post("a termination signal", shell::bridge::TerminationSignal{});
  }
}

}  // namespace

// The strand keeps the coroutine's steps from overlapping when several threads run the io context.
// The task holds `runtime` by reference, so the runtime must outlive it.
void watch(Runtime& runtime, std::optional<adapters::instance::ServingStop> stop, shell::bridge::RemoteShell shell) {
  asio::co_spawn(asio::make_strand(runtime.io()), watch_task(runtime, std::move(stop), shell),
                 [](std::exception_ptr e) { holvane_base::report_caught(e); });
}

}  // namespace holvane_desktop::signals

// The async runtime the server and the desktop run on: one io_context run by several threads, and
// two pools of plain threads for calls that block (short file I/O; long work such as hashing and
// planning), so one long task never starves the short ones. Every thread is joined at shutdown.
// The only thing that can outlive `shutdown_background` is a pool job still blocked when its bound
// ran out; such a job is counted in `stragglers()`, and the process must then end through `_exit`.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.hpp"

namespace holvane_server::runtime {

using Job = std::move_only_function<void()>;

// How long `shutdown_background` lets running pool jobs finish before it gives up on them.
inline constexpr std::chrono::milliseconds kShutdownBound{2000};

// A fixed set of threads taking move-only jobs in order. A job that throws is reported as a panic
// and the thread goes on with the next one.
class Pool {
 public:
  static std::expected<std::shared_ptr<Pool>, holvane_base::IoError> start(std::string thread_name, unsigned threads);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // shutdown(kShutdownBound)

  // Queues `job`; false once shutdown has begun, when the job is destroyed here without running.
  bool post(Job job);

  // Requested when shutdown begins: a long job checks it between steps and ends early.
  std::stop_token stop_token() const;

  // Stops taking jobs, destroys the queued ones without running them, and waits up to `bound` for
  // the running ones. False when some job was still running at the bound: its thread is left to end
  // on its own and counted in `stragglers()`. Later calls do nothing and give the first result.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  struct State;
  explicit Pool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::optional<bool> ended_;
};

// Threads that were still running when their owner's bounded shutdown gave up on them: pool
// threads, and any other thread the program counts here with `count_straggler`; and the detached
// threads still running (`DetachedThread`).
unsigned stragglers();
void count_straggler();

// Held by a thread that nobody joins (a folder dialog waiting for the user) for as long as it runs,
// so that a process ending meanwhile ends through `_exit`.
class DetachedThread {
 public:
  DetachedThread();
  ~DetachedThread();
  DetachedThread(const DetachedThread&) = delete;
  DetachedThread& operator=(const DetachedThread&) = delete;
};

// Thrown into the awaiting coroutine when the pool dropped the job without running it.
struct PoolStopped : std::exception {
  const char* what() const noexcept override { return "the blocking pool has stopped"; }
};

namespace detail {

template <class R>
using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

// Runs the call on a pool thread, then posts the result to the awaiting handler's executor. A job
// destroyed without running completes the handler with PoolStopped, so the caller never hangs.
template <class F, class Handler>
class BlockingJob {
 public:
  using R = std::invoke_result_t<F&>;

  BlockingJob(F f, Handler handler)
      : f_(std::move(f)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  BlockingJob(BlockingJob&& other) noexcept
      : f_(std::move(other.f_)), work_(std::move(other.work_)), handler_(std::move(other.handler_)), pending_(std::exchange(other.pending_, false)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (!pending_) return;
    try {
      complete(std::make_exception_ptr(PoolStopped{}), Box<R>{});
    } catch (...) {
      // Nothing left to tell: the executor cannot take the completion.
    }
  }

  void operator()() {
    Box<R> box;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
      } else {
        box.emplace(f_());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    complete(std::move(failure), std::move(box));
  }

 private:
  // The tracked executor must be the last copy of the handler's executor this thread lets go of:
  // once its work is released the context may end, so nothing here may touch it afterwards (a
  // strand copy released later would reach into a destroyed context).
  void complete(std::exception_ptr failure, Box<R> box) {
    pending_ = false;
    boost::asio::post(*work_, [handler = std::move(handler_), failure = std::move(failure), box = std::move(box)]() mutable {
      std::move(handler)(failure, std::move(box));
    });
    work_.reset();
  }

  using Tracked = std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                            boost::asio::execution::outstanding_work.tracked))>;

  F f_;
  std::optional<Tracked> work_;
  Handler handler_;
  bool pending_ = true;
};

template <class F>
auto async_blocking(Pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Box<R>)>(
      [&pool](auto handler, F f) { pool.post(BlockingJob<F, decltype(handler)>(std::move(f), std::move(handler))); },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace detail

// Runs `f` on `pool` and resumes on the awaiting coroutine's executor (its strand) with the value
// `f` returned; an exception from `f` is rethrown here, and a job the pool dropped throws
// PoolStopped. Everything `f` touches must stay alive on its own (hold it by shared_ptr).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(Pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto box = co_await detail::async_blocking(pool, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}

class Runtime {
 public:
  struct Sizes {
    unsigned workers;    // threads running the io_context
    unsigned short_io;   // chunk writes, statvfs, single index statements
    unsigned long_work;  // manifest planning, adoption, end-of-file hashing
  };
  static std::expected<std::unique_ptr<Runtime>, holvane_base::IoError> start(Sizes sizes);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown_background()

  boost::asio::io_context& io();
  Pool& short_io() { return *short_io_; }
  Pool& long_work() { return *long_work_; }
  const std::shared_ptr<Pool>& short_io_pool() const { return short_io_; }
  const std::shared_ptr<Pool>& long_work_pool() const { return long_work_; }

  // Stops the scheduler and joins its threads (tasks are dropped at their next suspension), then
  // ends both pools with `bound` (see Pool::shutdown). Later calls do nothing.
  void shutdown_background(std::chrono::milliseconds bound = kShutdownBound);

 private:
  Runtime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Pool> short_io_;
  std::shared_ptr<Pool> long_work_;
  bool shut_down_ = false;
};

}  // namespace holvane_server::runtime

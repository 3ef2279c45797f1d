/*
 * Runs worker threads on one Asio scheduler beside two separate pools of threads that take posted
 * jobs. Pool threads share a `State` holding the queue, the stop signals and a count of running
 * threads, and they own it jointly with the pool, so a thread that outlives its `Pool` still has
 * valid memory. Shutdown stops the scheduler and joins its workers first, then gives each pool a
 * bounded time to finish. Threads that overrun are detached and counted in a process-wide total.
 */
#include "server/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panic.hpp"

namespace holvane_server::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<unsigned> g_stragglers{0};
std::atomic<unsigned> g_detached{0};
constexpr std::chrono::microseconds kSpin{200};

// An exception carrying code 0 would read as success, so EAGAIN, the usual errno for a failed
// thread creation, stands in.
holvane_base::IoError thread_error(const std::system_error& e) {
  return holvane_base::IoError::from_errno(e.code().value() != 0 ? e.code().value() : EAGAIN);
}

}  // namespace

unsigned stragglers() { return g_stragglers.load() + g_detached.load(); }

void count_straggler() { g_stragglers.fetch_add(1); }

DetachedThread::DetachedThread() { g_detached.fetch_add(1); }
DetachedThread::~DetachedThread() { g_detached.fetch_sub(1); }

struct Pool::State {
  std::mutex mutex;
  std::condition_variable cv;        // jobs or stopping
  std::condition_variable finished;  // a thread left run()
  std::deque<Job> jobs;
  // Changed only under `mutex`, but read without it by the spin, where it is just a hint: `run`
  // checks `jobs` again under the lock before taking one.
  std::atomic<size_t> queued{0};  // jobs.size(), readable without the lock
  bool stopping = false;
  std::atomic<bool> stopping_flag{false};
  unsigned running_threads = 0;
  std::stop_source stop;
  std::string name;

  // Jobs of one request tend to come in quick succession: a thread that just finished one looks
  // for the next for a short while before it sleeps, since waking a sleeping thread costs more
  // than the job itself on many machines.
  void spin_for_work() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued.load(std::memory_order_acquire) == 0 && !stopping_flag.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }

  void run() {
    // Linux allows 15 characters and a terminator; a longer name would be rejected, not cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (true) {
      Job job;
      spin_for_work();
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Tested before the queue is touched, so once stopping is set no further job is started,
        // even if some are queued.
        if (stopping) break;
        job = std::move(jobs.front());
        jobs.pop_front();
        queued.fetch_sub(1, std::memory_order_release);
      }
      try {
        job();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
      job = nullptr;
    }
    std::lock_guard lock(mutex);
    --running_threads;
    finished.notify_all();
  }
};

Pool::Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::shared_ptr<Pool>, holvane_base::IoError> Pool::start(std::string thread_name, unsigned threads) {
  auto state = std::make_shared<State>();
  state->name = std::move(thread_name);
  std::shared_ptr<Pool> pool(new Pool(state));
  try {
    pool->threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      {
        // Counted before the thread exists, so a shutdown cannot see zero while a new thread has
        // yet to reach `run`; the catch below takes the count back if creation fails.
        std::lock_guard lock(state->mutex);
        ++state->running_threads;
      }
      try {
        pool->threads_.emplace_back([state] { state->run(); });
      } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->running_threads;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    // Threads already started must be ended here, since destroying a joinable `std::thread`
    // terminates the process.
    pool->shutdown(kShutdownBound);
    return std::unexpected(thread_error(e));
  }
  return pool;
}

Pool::~Pool() { shutdown(kShutdownBound); }

// Returns false once the pool is stopping; the job is then destroyed on the caller's thread
// without having run.
bool Pool::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->jobs.push_back(std::move(job));
      state_->queued.fetch_add(1, std::memory_order_release);
      state_->cv.notify_one();
      return true;
    }
  }
  job = nullptr;  // outside the lock: destroying a hand-off job posts its completion
  return false;
}

std::stop_token Pool::stop_token() const { return state_->stop.get_token(); }

bool Pool::shutdown(std::chrono::milliseconds bound) {
  // Later calls, including the destructor's, return the first result without waiting again.
  if (ended_) return *ended_;
  std::deque<Job> dropped;
  bool all_ended;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->stopping_flag.store(true, std::memory_order_release);
    state_->stop.request_stop();
    dropped.swap(state_->jobs);
    state_->cv.notify_all();
    // Destroying a dropped job may run code that posts back to this pool, which would deadlock on
    // `mutex` if it were still held.
    lock.unlock();
    dropped.clear();
    lock.lock();
    all_ended = state_->finished.wait_for(lock, bound, [&] { return state_->running_threads == 0; });
    // Counted under the same lock as the wait: if 1 of 4 threads is still busy, the total grows by
    // 1, though all 4 are detached below.
    if (!all_ended) g_stragglers.fetch_add(state_->running_threads);
  }
  for (std::thread& t : threads_) {
    if (all_ended) {
      t.join();
    } else {
      t.detach();  // each holds the state; the process ends through _exit
    }
  }
  threads_.clear();
  ended_ = all_ended;
  return all_ended;
}

Runtime::Runtime() : io_(std::make_unique<asio::io_context>()) {}

std::expected<std::unique_ptr<Runtime>, holvane_base::IoError> Runtime::start(Sizes sizes) {
  std::unique_ptr<Runtime> rt(new Runtime());
  auto short_io = Pool::start("holvane-io", sizes.short_io);
  if (!short_io) return std::unexpected(short_io.error());
  rt->short_io_ = std::move(*short_io);
  auto long_work = Pool::start("holvane-work", sizes.long_work);
  if (!long_work) return std::unexpected(long_work.error());
  rt->long_work_ = std::move(*long_work);
  try {
    for (unsigned i = 0; i < sizes.workers; ++i) {
      asio::io_context* io = rt->io_.get();
      rt->workers_.emplace_back([io] {
        pthread_setname_np(pthread_self(), "holvane-rt");
        // Keeps `run` from returning, and so stopping the scheduler, while there is nothing to do.
        auto guard = asio::make_work_guard(*io);
        // An exception from a handler leaves `run` without stopping the scheduler, so the thread
        // reports it and goes back in; only `stop` ends the loop.
        while (!io->stopped()) {
          try {
            io->run();
          } catch (...) {
            holvane_base::report_caught(std::current_exception());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown_background();
    return std::unexpected(thread_error(e));
  }
  return rt;
}

Runtime::~Runtime() { shutdown_background(); }

// Not to be called after `shutdown_background`, which leaves `io_` null.
asio::io_context& Runtime::io() { return *io_; }

void Runtime::shutdown_background(std::chrono::milliseconds bound) {
  if (shut_down_) return;
  shut_down_ = true;
  // Handlers still queued are not run, but the joins below wait, without a bound, for those
  // already executing.
  io_->stop();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // With the scheduler stopped, completions of the jobs that still end are queued, never run.
  bool pools_ended = true;
  for (const auto& pool : {short_io_, long_work_}) {
    if (pool && !pool->shutdown(bound)) pools_ended = false;
  }
  if (!pools_ended) {
    // A straggling job may still post to the scheduler: keep it allocated until the process ends.
    (void)io_.release();
    return;
  }
  io_.reset();
}

}  // namespace holvane_server::runtime

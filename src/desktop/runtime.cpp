/*
 * Runs async tasks on threads that share one io_context, and waiting calls on detached threads fed
 * from a queue. Shutdown treats the two differently: scheduler threads are stopped and joined,
 * while pool threads leave by themselves after their current job. Pool threads hold the Pool
 * through a shared pointer, so it can outlive the Runtime.
 */
#include "desktop/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/panic.hpp"

namespace holvane_desktop {

namespace asio = boost::asio;

struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Checked before the queue is touched, so stopping wins over waiting jobs.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // The lock is released by now, so a job may take long or queue another one.
      try {
        job();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
    }
  }
};

Runtime::Runtime() : io_(std::make_unique<asio::io_context>()), pool_(std::make_shared<Pool>()) {}

namespace {
holvane_base::IoError thread_error(const std::system_error& e) {
  // A code of 0 would read as success, so EAGAIN stands in for it.
  return holvane_base::IoError::from_errno(e.code().value() != 0 ? e.code().value() : EAGAIN);
}
}  // namespace

std::expected<std::unique_ptr<Runtime>, holvane_base::IoError> Runtime::start(unsigned workers, unsigned blocking) {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < blocking; ++i) {
      std::thread t([pool = rt->pool_] {
        pthread_setname_np(pthread_self(), "holvane-blocking");
        pool->run();
      });
      t.detach();
    }
    for (unsigned i = 0; i < workers; ++i) {
      asio::io_context* io = rt->io_.get();
      rt->workers_.emplace_back([io] {
        pthread_setname_np(pthread_self(), "holvane-rt");
        // Keeps run() from returning while there is no work. After a task throws, the loop enters
        // run() again.
        auto guard = asio::make_work_guard(*io);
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

asio::io_context& Runtime::io() { return *io_; }

void Runtime::spawn_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->stopping) return;
    pool_->jobs.push_back(std::move(job));
  }
  pool_->cv.notify_one();
}

void Runtime::shutdown_background() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    pool_->jobs.clear();
  }
  pool_->cv.notify_all();
  io_->stop();
  // Workers use the io_context through a raw pointer, so they must end before it is destroyed. A
  // worker cannot join itself, so shutdown belongs on another thread.
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  io_.reset();
}

}  // namespace holvane_desktop

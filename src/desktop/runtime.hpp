// The async runtime: one multi-threaded io_context for tasks and timers, and a blocking pool of our
// own for calls that wait. Shutting it down never waits for tasks or blocking jobs to finish.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/io_error.hpp"

namespace boost::asio {
class io_context;
}

namespace holvane_desktop {

class Runtime {
 public:
  // Starts `workers` scheduler threads and `blocking` pool threads.
  static std::expected<std::unique_ptr<Runtime>, holvane_base::IoError> start(unsigned workers, unsigned blocking);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& io();

  // Queues a job for the blocking pool. Jobs still queued at shutdown are dropped.
  void spawn_blocking(std::function<void()> job);

  // Stops the scheduler (tasks are dropped at their next suspension) and lets the blocking pool
  // run out on its own. Called once; later calls do nothing.
  void shutdown_background();

 private:
  struct Pool;
  Runtime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Pool> pool_;
  bool shut_down_ = false;
};

}  // namespace holvane_desktop

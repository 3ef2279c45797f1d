// The harness's UI thread: a queue of closures drained by the thread that calls `run`, with a
// periodic tick. Any thread may post; once the loop has ended, posts are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace holvane_harness {

class UiLoop {
 public:
  using Task = std::move_only_function<void()>;

  // Queues `task`; false (and the task destroyed here) once the loop has ended.
  bool post(Task task);

  // Runs posted tasks in order and `tick` every `period` until `stop`; then refuses later posts and
  // destroys the tasks still queued without running them. A task that throws is reported as a
  // panic and the loop goes on.
  void run(std::chrono::milliseconds period, const std::function<void()>& tick);

  // Ends `run` after the task in progress; callable from any thread.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  bool ended_ = false;
};

}  // namespace holvane_harness

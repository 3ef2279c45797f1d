#include "ui_loop.hpp"

#include <exception>
#include <utility>

#include "base/panic.hpp"

namespace holvane_harness {

namespace {

void run_guarded(auto&& f) {
  try {
    f();
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
  }
}

}  // namespace

bool UiLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
      return true;
    }
  }
  return false;
}

void UiLoop::run(std::chrono::milliseconds period, const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + period;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A due tick goes first, so a stream of posted tasks cannot hold it back.
    if (Clock::now() >= next_tick) {
      lock.unlock();
      run_guarded(tick);
      lock.lock();
      // Late ticks are not made up for: the next one comes at most a period after this one.
      next_tick += period;
      if (const auto now = Clock::now(); next_tick <= now) next_tick = now + period;
      continue;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;
      lock.lock();
      continue;
    }
    cv_.wait_until(lock, next_tick, [&] { return stopping_ || !tasks_.empty(); });
  }
  ended_ = true;
  std::deque<Task> dropped = std::move(tasks_);
  tasks_.clear();
  lock.unlock();
}

void UiLoop::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_one();
}

}  // namespace holvane_harness

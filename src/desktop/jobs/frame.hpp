// What every background job shares: the pending-job token that travels with its outcome, and the
// way its outcome reaches the UI thread. Jobs never touch UI-thread state; they only post.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/app/events.hpp"

namespace holvane_desktop::jobs {

// One count of the shell's counter of unfinished jobs. Move-only; released exactly once, when it
// is destroyed or `release` is called.
class JobToken {
 public:
  JobToken() = default;
  explicit JobToken(std::shared_ptr<std::atomic<uint64_t>> counter) : counter_(std::move(counter)) {
    if (counter_) counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  JobToken(JobToken&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  JobToken& operator=(JobToken&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
    }
    return *this;
  }
  JobToken(const JobToken&) = delete;
  JobToken& operator=(const JobToken&) = delete;
  ~JobToken() { release(); }

  void release() noexcept {
    if (auto counter = std::exchange(counter_, nullptr)) counter->fetch_sub(1, std::memory_order_acq_rel);
  }
  bool held() const { return counter_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// The shell's counter of unfinished jobs; tests wait until it reaches 0 ("all jobs done").
class PendingJobs {
 public:
  PendingJobs() : counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  JobToken take() const { return JobToken(counter_); }
  uint64_t count() const { return counter_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// How a job hands its outcome to the UI thread. The shell builds it from `shell::post` for its own
// shell id; both calls may come from any thread and never block. `post` dispatches the event on the
// UI thread and releases the token after the dispatch (or when the event is dropped); `hand_back`
// only releases the token there.
struct Post {
  std::function<void(holvane_core::app::Event, JobToken)> post;
  std::function<void(JobToken)> hand_back;
};

}  // namespace holvane_desktop::jobs

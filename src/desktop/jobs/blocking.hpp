// The frame of a job with a blocking part: the part runs on the jobs' pool while the runtime keeps
// the deadline, and the job hears exactly once how it ended: with the part's value, with its
// unexpected failure (it threw), unrun (the pool dropped it: it was shutting down at quit, or could
// start no thread), or with the deadline. A deadline does not stop the part: it runs on to its end
// and only its value is discarded.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/panic.hpp"
#include "desktop/jobs/pool.hpp"

namespace holvane_desktop::jobs {

using Clock = std::chrono::steady_clock;

enum class Ended { Answered, Failed, NotRun, TimedOut };

template <class R>
struct Finished {
  Ended how = Ended::Failed;
  std::optional<R> value;  // with Answered only
};

// "10s", "1.5s", "250ms": how a wait is written in a log field.
std::string duration_text(Clock::duration d);

namespace detail {

template <class R>
struct Race {
  explicit Race(std::move_only_function<void(Finished<R>)> d) : done(std::move(d)) {}
  // Only the first caller gets through; it alone touches `done`.
  void finish(Finished<R> how) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    auto call = std::move(done);
    call(std::move(how));
  }
  std::atomic<bool> claimed{false};
  std::move_only_function<void(Finished<R>)> done;
};

// The pool's job: a job destroyed unrun reports that it was not run.
template <class R>
class RaceJob {
 public:
  RaceJob(std::shared_ptr<Race<R>> race, std::move_only_function<R()> work) : race_(std::move(race)), work_(std::move(work)) {}
  RaceJob(RaceJob&&) noexcept = default;
  RaceJob& operator=(RaceJob&&) = delete;
  ~RaceJob() {
    if (race_) race_->finish({Ended::NotRun, std::nullopt});
  }

  void operator()() {
    auto race = std::move(race_);
    Finished<R> result;
    try {
      result = {Ended::Answered, std::optional<R>(work_())};
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      result = {Ended::Failed, std::nullopt};
    }
    work_ = nullptr;  // what the part held goes before its outcome is told
    race->finish(std::move(result));
  }

 private:
  std::shared_ptr<Race<R>> race_;
  std::move_only_function<R()> work_;
};

}  // namespace detail

// Submits `work` to `pool` and arms a timer of `timeout` on `runtime` (none: no deadline; also
// when the deadline cannot be represented). `done` runs once, on the thread that decided: the
// pool's thread for a value or a failure, a runtime thread for the deadline. When the runtime has
// stopped, a deadline never comes.
template <class R>
void race_blocking(const boost::asio::any_io_executor& runtime, ElasticPool& pool, std::optional<Clock::duration> timeout,
                   std::move_only_function<R()> work, std::move_only_function<void(Finished<R>)> done) {
  auto race = std::make_shared<detail::Race<R>>(std::move(done));
  pool.post(detail::RaceJob<R>(race, std::move(work)));
  if (!timeout) return;
  const Clock::time_point now = Clock::now();
  if (*timeout > Clock::time_point::max() - now) return;
  // The timer belongs to the runtime alone: only its own handler keeps it.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime, now + *timeout);
  timer->async_wait([timer, race](const boost::system::error_code& ec) {
    if (!ec) race->finish({Ended::TimedOut, std::nullopt});
  });
}

}  // namespace holvane_desktop::jobs

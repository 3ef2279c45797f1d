// The lock of the index's connection: a std::timed_mutex, and a line for the callers that find it
// held. Its rules, the line's kept under mutex_:
// - Whoever asks takes the lock at once when it is free and not claimed, as with a plain mutex.
// - Otherwise it joins the line. Only the first in line waits for the lock itself; every other
//   sleeps on its own condition variable until it is first. The first takes the lock at the
//   first release it sees; once it has waited a patience, counted from when it joined the line
//   or from the last take from the line, whichever came later, it claims the lock: whoever asks
//   meanwhile joins the line, so the next release is its. Holding the lock, it leaves the line
//   and wakes the next. A first that is due but has not run to claim may wait for a core, most
//   often its waker's, which goes on taking the lock: whoever asks then lets it run first.
//   So a caller waits for the callers ahead of it, a patience and a call each at most, and
//   nobody sleeps while the lock is free: the first waiter sleeps in the mutex, which wakes it
//   at a release, and every other sleeps until the first leaves the line, which wakes the next.
// - A holder can step aside: it lets go, and coming back it first sleeps until the callers in line
//   then have had the lock and it has been left alone for a quarter of a millisecond (two
//   milliseconds at most), so that they and the calls they make right after get through; then it
//   joins the line and claims the lock as soon as it is first: after every caller in line then,
//   before any that comes later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace holvane_server::index {

class IndexLock {
 public:
  using Clock = std::chrono::steady_clock;

  // What stepping aside found: whether any caller was in line, and how many will have left the
  // line once they all have.
  struct Place {
    bool waited = false;
    uint64_t left = 0;
  };

  // `patience`: how long the first in line lets others take the lock before it claims it.
  // `give_way`: how long at most a holder that stepped aside waits for a quiet moment.
  explicit IndexLock(Clock::duration patience = std::chrono::milliseconds(1),
                     Clock::duration give_way = std::chrono::milliseconds(2))
      : patience_(patience), give_way_(give_way) {}
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  void lock() {
    if (may_take() && lock_.try_lock()) {
      turn();
      return;
    }
    wait_in_line(false);
  }

  void unlock() {
    turn();
    lock_.unlock();
  }

  // Called by the holder: lets go of the lock.
  Place step_aside();
  // Takes the lock back after stepping aside at `place`: if callers were in line, first sleeps
  // until they have all had the lock and it has been left alone for a moment; then after every
  // caller in line.
  void lock_at(Place place);

  // How many callers are in line.
  size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable first;  // told when it is first in line
    Clock::rep due = 0;             // when it claims the lock, in Clock ticks
    bool at_once = false;           // claimed as soon as it is first
    Waiter* next = nullptr;
  };

  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  // A quiet spell this long ends the give-way.
  static constexpr Clock::duration kQuiet = std::chrono::microseconds(250);

  void wait_in_line(bool claim_at_once);
  // Under mutex_: makes `waiter` (or nobody) first in line.
  void set_first(Waiter* waiter) {
    first_ = waiter;
    due_.store(waiter != nullptr ? waiter->due : kNever, std::memory_order_relaxed);
  }
  // Whether a caller that finds the lock free may take it: not while the first in line claims it.
  // A first that is due but has not run to claim may be waiting for this core: it runs first.
  bool may_take() const {
    if (claimed_.load(std::memory_order_relaxed)) return false;
    const Clock::rep due = due_.load(std::memory_order_relaxed);
    if (due == kNever || Clock::now().time_since_epoch().count() < due) return true;
    std::this_thread::yield();
    return !claimed_.load(std::memory_order_relaxed);
  }
  void give_way(Place place) const;
  // Counts a take or a release; only the holder calls it.
  void turn() { turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  const Clock::duration patience_;
  const Clock::duration give_way_;
  std::timed_mutex lock_;
  // Takes and releases so far, odd while the lock is held: tells a quiet spell.
  std::atomic<uint64_t> turns_{0};
  // When the first in line is to claim the lock, in Clock ticks (kNever with nobody in line).
  std::atomic<Clock::rep> due_{kNever};
  // Set by the first in line while it claims the lock; newcomers then join the line.
  std::atomic<bool> claimed_{false};
  mutable std::mutex mutex_;  // guards the line
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  size_t waiting_ = 0;
  uint64_t left_ = 0;  // callers that have left the line, holding the lock
};

}  // namespace holvane_server::index

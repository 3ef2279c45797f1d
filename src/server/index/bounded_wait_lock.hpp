// The lock of the index's connection. Its rule: whoever asks takes it at once when it is free, as
// with a plain mutex, until a waiter has waited the patience (about a millisecond); that waiter is
// handed it at a release and whoever asks meanwhile queues behind it, so no call waits behind a
// stream of others. Hand-overs come at least a quarter of the patience apart, so that between two
// a thread keeps the lock for a few calls instead of every call moving it to another core. A
// holder can step aside: the callers waiting then have it first, in their order, and the holder
// comes back once the lock has been left alone for a moment, so that their next calls get through
// too, ahead of any caller that queued after. A release wakes at most the caller that goes next;
// a waiter about to be handed the lock stays awake for it a little, and a holder that stepped
// aside never spins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace holvane_server::index {

class BoundedWaitLock {
 public:
  using Clock = std::chrono::steady_clock;

  // A place in the queue: behind every caller that was waiting when it was taken.
  struct Place {
    uint64_t behind = 0;  // the callers that began to wait before this count
    bool waited = false;  // somebody was waiting then
  };

  // `patience`: how long a waiter lets newcomers take the lock before it is handed the lock.
  explicit BoundedWaitLock(Clock::duration patience = std::chrono::milliseconds(1)) : patience_(patience) {}
  BoundedWaitLock(const BoundedWaitLock&) = delete;
  BoundedWaitLock& operator=(const BoundedWaitLock&) = delete;

  void lock() {
    if (!(state_.fetch_or(kLocked, std::memory_order_acquire) & kLocked)) return;
    wait_in_line(nullptr);
  }

  void unlock() {
    // Only the holder writes it.
    releases_.store(releases_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    uint32_t state = kLocked;
    if (state_.compare_exchange_strong(state, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    // A waiter is awake and will try: the lock is left free for whoever takes it first, unless the
    // first waiter is to be handed it.
    while ((state & kWoken) && Clock::now().time_since_epoch().count() < hand_at_.load(std::memory_order_relaxed)) {
      if (state_.compare_exchange_weak(state, state & ~kLocked, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    release_to_queue();
  }

  // Called by the holder: lets go of the lock, handing it to the first waiter if there is one.
  // The place returned is behind every caller waiting now.
  Place step_aside();
  // Takes the lock at `place`: after the callers that were waiting then (it does not wait for
  // them when they have had their turn already), before any that began to wait later. If any
  // were waiting, it first sleeps until the lock has been left alone for a quarter of a
  // millisecond, two milliseconds at most. Its wait counts from the first release after theirs,
  // so a newcomer may take the lock before it as before any waiter that has not waited long.
  void lock_at(Place place) {
    if (place.waited) give_way();
    if (!(state_.fetch_or(kLocked, std::memory_order_acquire) & kLocked)) return;
    wait_in_line(&place);
  }

  // How many callers wait for the lock.
  size_t waiting() const;

 private:
  static constexpr uint32_t kLocked = 1;
  // Set while the queue is not empty, so that a release does not simply free the lock.
  static constexpr uint32_t kQueued = 2;
  // Set while one waiter, woken at a release, has yet to try for the lock; no other is woken.
  static constexpr uint32_t kWoken = 4;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // A waiting thread; each thread has one, so a late wake-up finds it still there.
  struct Waiter {
    std::atomic<uint32_t> signal{0};  // kAsleep, kTry or kYours
    Clock::time_point since;          // when its wait began to count
    // False for a holder that stepped aside until it is first woken to try: its wait counts from
    // then, when the callers it let go first have had the lock.
    bool counting = true;
    bool may_spin = true;  // false for a holder that stepped aside: it never spins
    uint64_t number = 0;  // in the order callers began to wait
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  enum class Tried { kTaken, kAsleep };

  // How long a waiter about to be handed the lock stays awake for it.
  static constexpr Clock::duration kSpin = std::chrono::microseconds(100);
  // A holder that stepped aside comes back once the lock has been left alone this long, or once
  // it has given way this long.
  static constexpr Clock::duration kQuiet = std::chrono::microseconds(250);
  static constexpr Clock::duration kGiveWay = std::chrono::milliseconds(2);

  void give_way() const;
  void wait_in_line(const Place* place);
  Tried try_awake(Waiter& waiter);
  void release_to_queue();
  // All under mutex_.
  Waiter* hand_to_first();
  Waiter* wake_first();
  void insert_after(Waiter* before, Waiter& waiter);
  void remove(Waiter& waiter);
  void first_changed();

  const Clock::duration patience_;
  std::atomic<uint32_t> state_{0};
  std::atomic<uint64_t> releases_{0};  // counts the releases, so that a quiet spell can be told
  // When the first waiter is to be handed the lock, in Clock ticks: a patience after its wait
  // began and a quarter of one after the last hand-over (kNever with nobody waiting or a first
  // waiter whose wait does not count yet).
  std::atomic<int64_t> hand_at_{kNever};
  mutable std::mutex mutex_;  // guards the queue
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  Waiter* woken_ = nullptr;  // the waiter woken last; awake while kWoken is set
  size_t waiting_ = 0;
  uint64_t numbered_ = 0;      // waiters numbered so far
  Clock::time_point last_handed_{};  // when the lock was last handed over
  uint64_t handed_below_ = 0;  // waiters numbered below it were waiting when a holder stepped aside
};

}  // namespace holvane_server::index

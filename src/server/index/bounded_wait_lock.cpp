#include "server/index/bounded_wait_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace holvane_server::index {
namespace {



// What a waiter's signal says.
constexpr uint32_t kAsleep = 0;  // nothing yet
constexpr uint32_t kTry = 1;     // the lock was let go: try for it
constexpr uint32_t kYours = 2;   // the lock was handed over: it is held

// Sleeps while `word` holds `expected`; may return early.
void sleep_on(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes the thread sleeping on `word`. The word may belong to a thread that has seen its signal and
// left meanwhile: the kernel then finds nobody, or wakes that thread's next wait early.
void wake_on(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// A waiter sets kQueued before it looks at kLocked, under mutex_: a release after that finds the
// waiter in the queue, and one before it left the lock free for the waiter to take. A woken waiter
// takes the lock or clears kWoken in one compare-exchange, so a release either sees it awake and
// leaves the lock to it, or sees nobody awake and wakes the first. Going back to sleep needs no
// mutex_ (but after a spin), so a waiter that lost the lock to a newcomer never holds up that
// newcomer's release.
void BoundedWaitLock::wait_in_line(const Place* place) {
  thread_local Waiter me;
  me.signal.store(kAsleep, std::memory_order_relaxed);
  {
    std::lock_guard guard(mutex_);
    uint32_t state = state_.fetch_or(kQueued, std::memory_order_relaxed) | kQueued;
    while (!(state & kLocked)) {
      if (state_.compare_exchange_weak(state, state | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (first_ == nullptr) state_.fetch_and(~kQueued, std::memory_order_relaxed);
        return;
      }
    }
    me.since = Clock::now();
    me.counting = place == nullptr;
    me.may_spin = place == nullptr;
    me.number = numbered_++;
    Waiter* before = last_;
    if (place != nullptr) {
      while (before != nullptr && before->number >= place->behind) before = before->prev;
    }
    insert_after(before, me);
    first_changed();
  }
  for (;;) {
    sleep_on(me.signal, kAsleep);
    uint32_t signal = me.signal.load(std::memory_order_acquire);
    if (signal == kYours) return;
    if (signal == kAsleep) continue;
    // Handed the lock since it was told to try: it holds it.
    if (!me.signal.compare_exchange_strong(signal, kAsleep, std::memory_order_acquire)) return;
    switch (try_awake(me)) {
      case Tried::kTaken:
        return;
      case Tried::kAsleep:
        continue;
    }
  }
}

// A woken waiter: takes the lock if it is free, or clears kWoken and goes back to sleep. One that
// is to be handed the lock within kSpin stays awake for up to that long, so that the release
// that hands it over does not wait for a thread to be scheduled.
BoundedWaitLock::Tried BoundedWaitLock::try_awake(Waiter& me) {
  const auto spin_until = Clock::now() + kSpin;
  bool spinning = false;
  uint32_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (!(state & kLocked)) {
      if (state_.compare_exchange_weak(state, (state | kLocked) & ~kWoken, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    if (!spinning) {
      spinning = me.may_spin && hand_at_.load(std::memory_order_relaxed) <= spin_until.time_since_epoch().count();
    }
    if (spinning && Clock::now() < spin_until) {
      if (me.signal.load(std::memory_order_acquire) == kYours) return Tried::kTaken;
      cpu_relax();
      state = state_.load(std::memory_order_relaxed);
      continue;
    }
    if (!spinning) {
      if (state_.compare_exchange_weak(state, state & ~kWoken, std::memory_order_relaxed)) return Tried::kAsleep;
      continue;
    }
    // Spun out: asleep again unless the lock was handed over meanwhile.
    std::lock_guard guard(mutex_);
    if (me.signal.load(std::memory_order_acquire) == kYours) return Tried::kTaken;
    if (woken_ == &me) woken_ = nullptr;
    state_.fetch_and(~kWoken, std::memory_order_relaxed);
    return Tried::kAsleep;
  }
  std::lock_guard guard(mutex_);
  if (woken_ == &me) woken_ = nullptr;
  remove(me);
  if (first_ == nullptr) state_.fetch_and(~kQueued, std::memory_order_relaxed);
  first_changed();
  return Tried::kTaken;
}

void BoundedWaitLock::release_to_queue() {
  Waiter* woken = nullptr;
  {
    std::lock_guard guard(mutex_);
    if (first_ == nullptr) {
      state_.fetch_and(~(kLocked | kQueued), std::memory_order_release);
      return;
    }
    // The callers a holder stepped aside for have the lock in turn, ahead of newcomers.
    if (Clock::now().time_since_epoch().count() >= hand_at_.load(std::memory_order_relaxed)) {
      woken = hand_to_first();
    } else {
      uint32_t state = state_.load(std::memory_order_relaxed);
      for (;;) {
        if (state & kWoken) {
          if (state_.compare_exchange_weak(state, state & ~kLocked, std::memory_order_release, std::memory_order_relaxed)) return;
        } else if (state_.compare_exchange_weak(state, (state & ~kLocked) | kWoken, std::memory_order_release,
                                                std::memory_order_relaxed)) {
          break;
        }
      }
      woken = wake_first();
    }
  }
  wake_on(woken->signal);
}

BoundedWaitLock::Place BoundedWaitLock::step_aside() {
  Waiter* handed = nullptr;
  Place place;
  {
    std::lock_guard guard(mutex_);
    place.behind = numbered_;
    place.waited = first_ != nullptr;
    handed_below_ = numbered_;
    releases_.store(releases_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (first_ == nullptr) {
      state_.fetch_and(~(kLocked | kQueued), std::memory_order_release);
    } else {
      handed = hand_to_first();
    }
  }
  if (handed != nullptr) wake_on(handed->signal);
  return place;
}

// Callers that take the lock one after another, as one request does, get through before the
// holder that stepped aside comes back: it sleeps until the lock has been left alone for kQuiet,
// kGiveWay at most.
void BoundedWaitLock::give_way() const {
  const auto until = Clock::now() + kGiveWay;
  for (;;) {
    const uint64_t seen = releases_.load(std::memory_order_relaxed);
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kQuiet, until - now));
    if (releases_.load(std::memory_order_relaxed) == seen && !(state_.load(std::memory_order_relaxed) & kLocked)) return;
  }
}

size_t BoundedWaitLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiting_;
}

// Tells the first waiter to try for the lock, kWoken being set; it is to be woken once mutex_ is
// let go.
BoundedWaitLock::Waiter* BoundedWaitLock::wake_first() {
  Waiter* woken = woken_ = first_;
  if (!woken->counting) {
    woken->since = Clock::now();
    woken->counting = true;
    first_changed();
  }
  woken->signal.store(kTry, std::memory_order_release);
  return woken;
}

// The lock stays locked: the first waiter holds it from its signal on, and newcomers queue. The
// waiter is to be woken once mutex_ is let go.
BoundedWaitLock::Waiter* BoundedWaitLock::hand_to_first() {
  Waiter& first = *first_;
  remove(first);
  uint32_t cleared = first_ == nullptr ? kQueued : 0;
  if (woken_ == &first) {
    woken_ = nullptr;
    cleared |= kWoken;
  }
  if (cleared != 0) state_.fetch_and(~cleared, std::memory_order_relaxed);
  last_handed_ = Clock::now();
  first_changed();
  first.signal.store(kYours, std::memory_order_release);
  return &first;
}

void BoundedWaitLock::insert_after(Waiter* before, Waiter& waiter) {
  waiter.prev = before;
  waiter.next = before != nullptr ? before->next : first_;
  (waiter.next != nullptr ? waiter.next->prev : last_) = &waiter;
  (before != nullptr ? before->next : first_) = &waiter;
  ++waiting_;
}

void BoundedWaitLock::remove(Waiter& waiter) {
  (waiter.prev != nullptr ? waiter.prev->next : first_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->prev : last_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
  --waiting_;
}

void BoundedWaitLock::first_changed() {
  int64_t at = kNever;
  if (first_ != nullptr && first_->number < handed_below_) {
    at = std::numeric_limits<int64_t>::min();
  } else if (first_ != nullptr && first_->counting) {
    at = (std::max(first_->since + patience_, last_handed_ + patience_ / 4)).time_since_epoch().count();
  }
  hand_at_.store(at, std::memory_order_relaxed);
}

}  // namespace holvane_server::index

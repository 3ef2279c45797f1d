#include "server/index/index_lock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace holvane_server::index {

void IndexLock::wait_in_line(bool claim_at_once) {
  Waiter me;
  me.at_once = claim_at_once;
  me.due = claim_at_once ? std::numeric_limits<Clock::rep>::min() : (Clock::now() + patience_).time_since_epoch().count();
  std::unique_lock guard(mutex_);
  if (last_ != nullptr) {
    last_->next = &me;
  } else {
    set_first(&me);
  }
  last_ = &me;
  ++waiting_;
  me.first.wait(guard, [&] { return first_ == &me; });
  guard.unlock();

  // First in line: no other waiter waits for the mutex, and only the first claims. The wait is
  // against the system clock, whose timed lock ThreadSanitizer sees (libstdc++ waits against the
  // steady clock with a call it does not know); a clock set back meanwhile only delays the claim.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now >= me.due || !lock_.try_lock_until(std::chrono::system_clock::now() + Clock::duration(me.due - now))) {
    claimed_.store(true, std::memory_order_relaxed);
    lock_.lock();
    claimed_.store(false, std::memory_order_relaxed);
  }
  turn();

  guard.lock();
  // The next claims a patience after this take at the earliest: until then, the lock goes from one
  // call to the next without waiting for a thread to wake.
  if (me.next != nullptr && !me.next->at_once) {
    me.next->due = std::max(me.next->due, (Clock::now() + patience_).time_since_epoch().count());
  }
  set_first(me.next);
  if (first_ == nullptr) last_ = nullptr;
  --waiting_;
  ++left_;
  // Told under mutex_: the next waiter cannot leave, and take its condition variable with it,
  // before this returns.
  if (first_ != nullptr) first_->first.notify_one();
}

IndexLock::Place IndexLock::step_aside() {
  Place place;
  {
    std::lock_guard guard(mutex_);
    place.waited = first_ != nullptr;
    place.left = left_ + waiting_;
  }
  unlock();
  return place;
}

void IndexLock::lock_at(Place place) {
  if (place.waited) give_way(place);
  wait_in_line(true);
}

// Callers that take the lock one after another, as one request does, get through before the
// holder that stepped aside comes back: it sleeps until the callers in line at `place` have left
// it and the lock has then been left alone for kQuiet, give_way_ at most.
void IndexLock::give_way(Place place) const {
  const auto until = Clock::now() + give_way_;
  for (;;) {
    const uint64_t seen = turns_.load(std::memory_order_relaxed);
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kQuiet, until - now));
    if (seen % 2 != 0) continue;
    // Looked at after the line: a caller that left it took the lock before its leaving, so an
    // unchanged count says that it took it before `seen` and has let go since.
    std::lock_guard guard(mutex_);
    if (left_ >= place.left && turns_.load(std::memory_order_relaxed) == seen) return;
  }
}

size_t IndexLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiting_;
}

}  // namespace holvane_server::index

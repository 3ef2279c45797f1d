#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/index/bounded_wait_lock.hpp"

using holvane_server::index::BoundedWaitLock;

namespace {

using namespace std::chrono_literals;

// Polls until `lock` has `count` waiters or `unless` is set; the tests line their threads up with
// it.
void wait_for_waiters(const BoundedWaitLock& lock, size_t count, const std::atomic<bool>* unless = nullptr) {
  while (lock.waiting() < count && !(unless != nullptr && unless->load())) std::this_thread::sleep_for(50us);
}

// Who held the lock, in order; written only by the holder.
struct Order {
  std::vector<std::string> names;
  void add(std::string name) { names.push_back(std::move(name)); }
};

}  // namespace

// A thread that lets go of the lock and asks again at once would keep it for as long as it likes
// if newcomers could always take a free lock: a waiter that has waited past the patience is
// handed the lock at the next release instead.
TEST(BoundedWaitLock, AWaiterThatHasWaitedPastThePatienceGoesBeforeAThreadThatRetakesIt) {
  constexpr auto kPatience = 1ms;
  BoundedWaitLock lock(kPatience);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Order order;
    lock.lock();
    std::thread waiter([&] {
      std::lock_guard held(lock);
      order.add("waiter");
    });
    wait_for_waiters(lock, 1);
    std::this_thread::sleep_for(3 * kPatience);
    order.add("holder");
    lock.unlock();
    lock.lock();
    order.add("holder again");
    lock.unlock();
    waiter.join();
    EXPECT_EQ(order.names, (std::vector<std::string>{"holder", "waiter", "holder again"}));
  }
}

// Stepping aside, the holder lets the callers waiting then have the lock first, in their order,
// and takes it back before the callers that began to wait later, without waiting for them.
TEST(BoundedWaitLock, StepAsideLetsTheWaitersOfThatMomentGoFirstAndNoOthers) {
  struct Case {
    int present;  // waiting when the holder steps aside
    int later;    // begin to wait while the first of them holds the lock
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 3}, Case{4, 0}, Case{4, 3}}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << c.present << " present, " << c.later << " later, round " << round);
      BoundedWaitLock lock;
      Order order;
      std::vector<std::thread> present, later;  // `later` is filled by the first present thread
      std::atomic<bool> holder_back{false};
      lock.lock();
      for (int i = 0; i < c.present; ++i) {
        present.emplace_back([&, i] {
          std::lock_guard held(lock);
          order.add("present " + std::to_string(i));
          if (i != 0) return;
          for (int j = 0; j < c.later; ++j) {
            later.emplace_back([&] {
              std::lock_guard held_later(lock);
              order.add("later");
            });
          }
          // Everyone else is in the queue, the holder that stepped aside too (unless it took the
          // lock back before this thread had it).
          wait_for_waiters(lock, c.present - 1 + c.later + 1, &holder_back);
        });
        wait_for_waiters(lock, i + 1);
      }
      const BoundedWaitLock::Place place = lock.step_aside();
      lock.lock_at(place);
      holder_back = true;
      order.add("holder");
      lock.unlock();
      for (auto& thread : present) thread.join();
      for (auto& thread : later) thread.join();

      std::vector<std::string> expected;
      for (int i = 0; i < c.present; ++i) expected.push_back("present " + std::to_string(i));
      expected.push_back("holder");
      for (int j = 0; j < c.later; ++j) expected.push_back("later");
      EXPECT_EQ(order.names, expected);
    }
  }
}

// Having stepped aside, the holder lets the callers it stepped aside for make their next calls
// too, as one request makes them a little apart, before it takes the lock back.
TEST(BoundedWaitLock, AfterSteppingAsideTheHolderLetsTheNextCallsOfItsWaitersGoFirst) {
  // Busy, so that the gap does not also wait for the caller to be scheduled again.
  const auto busy_for = [](std::chrono::microseconds gap) {
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    BoundedWaitLock lock;
    Order order;
    lock.lock();
    std::thread caller([&] {
      for (int i = 0; i < 4; ++i) {
        if (i != 0) busy_for(50us);
        std::lock_guard held(lock);
        order.add("call " + std::to_string(i));
      }
    });
    wait_for_waiters(lock, 1);
    lock.lock_at(lock.step_aside());
    order.add("holder");
    lock.unlock();
    caller.join();
    EXPECT_EQ(order.names, (std::vector<std::string>{"call 0", "call 1", "call 2", "call 3", "holder"}));
  }
}

// Many threads take the lock over and over, some stepping aside while they hold it, with every
// patience from "always hand it over" to "never": each holds it alone, and nobody is left asleep
// with the lock free (the run would not end).
TEST(BoundedWaitLock, EveryCallerIsServedAloneAndNoWakeUpIsLost) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 4'000;
  for (const auto patience : {BoundedWaitLock::Clock::duration(0), BoundedWaitLock::Clock::duration(20us),
                              BoundedWaitLock::Clock::duration(1ms), BoundedWaitLock::Clock::duration(1h)}) {
    SCOPED_TRACE(testing::Message() << std::chrono::duration_cast<std::chrono::microseconds>(patience).count() << " µs");
    BoundedWaitLock lock(patience);
    uint64_t count = 0;  // guarded by `lock` alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const auto enter = [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++count;
      inside.fetch_sub(1);
    };
    std::promise<void> finished;
    std::thread run([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r) {
            std::lock_guard held(lock);
            enter();
            if ((t + r) % 7 == 0) {
              lock.lock_at(lock.step_aside());
              enter();
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      finished.set_value();
    });
    if (finished.get_future().wait_for(120s) != std::future_status::ready) {
      // Threads asleep on a free lock cannot be joined: end the program with the reason.
      std::fprintf(stderr, "the threads had not ended after 120 s; %zu were waiting for the lock\n", lock.waiting());
      std::abort();
    }
    run.join();
    EXPECT_FALSE(overlapped.load());
    uint64_t expected = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int r = 0; r < kRounds; ++r) expected += (t + r) % 7 == 0 ? 2 : 1;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/index/index_lock.hpp"

using holvane_server::index::IndexLock;

namespace {

using namespace std::chrono_literals;

// Polls until `lock` has `count` callers in line; the tests line their threads up with it.
void wait_for_waiters(const IndexLock& lock, size_t count) {
  while (lock.waiting() < count) std::this_thread::sleep_for(50us);
}

// Who held the lock, in order; written only by the holder.
struct Order {
  std::vector<std::string> names;
  void add(std::string name) { names.push_back(std::move(name)); }
};

// Runs `work` on a thread of its own; a run that has not ended after `limit` has lost a wake-up
// (its threads sleep on a free lock and cannot be joined): the program ends with the reason.
void ends_within(std::chrono::seconds limit, const IndexLock& lock, const std::function<void()>& work) {
  std::promise<void> finished;
  std::thread run([&] {
    work();
    finished.set_value();
  });
  if (finished.get_future().wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the threads had not ended after %lld s; %zu were in line for the lock\n",
                 static_cast<long long>(limit.count()), lock.waiting());
    std::abort();
  }
  run.join();
}

}  // namespace

// Threads that let go of the lock and ask again at once would keep it for as long as they like
// if newcomers could always take a free lock (as with a plain mutex, whose woken waiter finds it
// retaken): the first in line claims it after its patience, so every caller gets through.
TEST(IndexLock, CallersThatRetakeTheLockAtOnceDoNotKeepTheOthersOut) {
  constexpr int kRetakers = 3;
  constexpr int kOthers = 4;
  IndexLock lock;
  std::atomic<int> served{0};
  std::atomic<bool> retaking{false};
  ends_within(60s, lock, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kRetakers; ++i) {
      threads.emplace_back([&] {
        while (served.load() < kOthers) {
          std::lock_guard held(lock);
          retaking = true;
          std::this_thread::sleep_for(200us);
        }
      });
    }
    while (!retaking.load()) std::this_thread::sleep_for(100us);
    for (int i = 0; i < kOthers; ++i) {
      threads.emplace_back([&] {
        std::lock_guard held(lock);
        served.fetch_add(1);
      });
    }
    for (auto& thread : threads) thread.join();
  });
  EXPECT_EQ(served.load(), kOthers);
  EXPECT_EQ(lock.waiting(), 0u);
}

// Stepping aside, the holder lets the callers in line have the lock first, in their order, and
// takes it back before the callers that joined the line after it.
TEST(IndexLock, StepAsideLetsTheCallersInLineGoFirstAndNoLaterOnes) {
  struct Case {
    int present;  // in line when the holder steps aside
    int later;    // join the line after the holder, while the first of them holds the lock
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 3}, Case{4, 0}, Case{4, 3}}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << c.present << " present, " << c.later << " later, round " << round);
      IndexLock lock;
      Order order;
      std::vector<std::thread> present, later;  // `later` is filled by the first present thread
      lock.lock();
      for (int i = 0; i < c.present; ++i) {
        present.emplace_back([&, i] {
          std::lock_guard held(lock);
          order.add("present " + std::to_string(i));
          if (i != 0) return;
          // The holder gives way while this thread holds the lock, then joins the line behind
          // the other present callers.
          wait_for_waiters(lock, c.present);
          for (int j = 0; j < c.later; ++j) {
            later.emplace_back([&] {
              std::lock_guard held_later(lock);
              order.add("later");
            });
            wait_for_waiters(lock, c.present + j + 1);
          }
        });
        wait_for_waiters(lock, i + 1);
      }
      lock.lock_at(lock.step_aside());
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

// The calls that come while the callers the holder stepped aside for hold the lock, as one
// request's next calls do, go before the holder: it comes back only once the lock has been left
// alone. The give-way has no bound here, so that how long the threads take to run does not count.
TEST(IndexLock, CallsThatComeWhileTheHolderGivesWayGoBeforeIt) {
  for (const int next_calls : {1, 3}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << next_calls << " next calls, round " << round);
      IndexLock lock(1ms, 1h);
      Order order;
      std::vector<std::thread> next;  // filled by `caller` while it holds the lock
      lock.lock();
      std::thread caller([&] {
        std::lock_guard held(lock);
        order.add("caller");
        for (int i = 0; i < next_calls; ++i) {
          next.emplace_back([&] {
            std::lock_guard held_next(lock);
            order.add("next");
          });
          wait_for_waiters(lock, i + 1);
        }
      });
      wait_for_waiters(lock, 1);
      lock.lock_at(lock.step_aside());
      order.add("holder");
      lock.unlock();
      caller.join();
      for (auto& thread : next) thread.join();

      std::vector<std::string> expected{"caller"};
      expected.insert(expected.end(), next_calls, "next");
      expected.push_back("holder");
      EXPECT_EQ(order.names, expected);
    }
  }
}

// Many threads take the lock over and over, some stepping aside while they hold it, with every
// patience from "claim at once" to "never": each holds it alone, and nobody is left asleep with
// the lock free (the run would not end).
TEST(IndexLock, EveryCallerIsServedAloneAndNoWakeUpIsLost) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 4'000;
  for (const auto patience : {IndexLock::Clock::duration(0), IndexLock::Clock::duration(20us),
                              IndexLock::Clock::duration(1ms), IndexLock::Clock::duration(1h)}) {
    SCOPED_TRACE(testing::Message() << std::chrono::duration_cast<std::chrono::microseconds>(patience).count() << " µs");
    IndexLock lock(patience);
    uint64_t count = 0;  // guarded by `lock` alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const auto enter = [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++count;
      inside.fetch_sub(1);
    };
    ends_within(120s, lock, [&] {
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
    });
    EXPECT_FALSE(overlapped.load());
    uint64_t expected = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int r = 0; r < kRounds; ++r) expected += (t + r) % 7 == 0 ? 2 : 1;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

// A wake-up lost at a release leaves its waiter asleep until somebody else calls. Here every
// thread stops at a barrier after a few calls, so nobody else comes: a waiter left asleep on a
// free lock holds every thread at the barrier and the run does not end. Holds of a few
// microseconds and short patiences make releases meet waiters that are being woken, spinning or
// giving up, thousands of times a second.
TEST(IndexLock, NoCallerIsLeftAsleepOnAFreeLockWhenNobodyElseComes) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 1'000;
  for (const auto patience : {IndexLock::Clock::duration(5us), IndexLock::Clock::duration(100us)}) {
    SCOPED_TRACE(testing::Message() << std::chrono::duration_cast<std::chrono::microseconds>(patience).count() << " µs");
    IndexLock lock(patience);
    std::atomic<uint64_t> calls{0};
    std::barrier<> meet(kThreads);
    ends_within(120s, lock, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r) {
            for (int call = 0; call < 3; ++call) {
              std::lock_guard held(lock);
              // Held a few microseconds, some threads longer than the patience.
              const auto until = IndexLock::Clock::now() + std::chrono::microseconds((t * 7 + r + call) % 40);
              while (IndexLock::Clock::now() < until) {
              }
              if ((t + r + call) % 11 == 0) lock.lock_at(lock.step_aside());
              calls.fetch_add(1, std::memory_order_relaxed);
            }
            meet.arrive_and_wait();
          }
        });
      }
      for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(calls.load(), uint64_t{kThreads} * kRounds * 3);
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

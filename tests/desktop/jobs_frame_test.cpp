// The frame every job runs in: the jobs' pool, the worker channels, and the race between a
// blocking part and its deadline.
#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/jobs/blocking.hpp"
#include "desktop/jobs/channel.hpp"
#include "desktop/jobs/pool.hpp"
#include "desktop/support.hpp"
#include "server/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace jobs = holvane_desktop::jobs;

// Counts how often it is destroyed without having run.
struct Probe {
  // Shared with the test, which reads the total after the probes are gone. It is null in a probe
  // that has been moved from.
  std::shared_ptr<std::atomic<int>> dropped;
  bool ran = false;
  explicit Probe(std::shared_ptr<std::atomic<int>> d) : dropped(std::move(d)) {}
  // Takes the counter away from the source, so that destroying the moved-from probe counts
  // nothing. However often a job or value is moved on its way through a queue, it adds at most
  // one.
  Probe(Probe&& o) noexcept : dropped(std::exchange(o.dropped, nullptr)), ran(o.ran) {}
  ~Probe() {
    if (dropped && !ran) ++*dropped;
  }
};

// Three jobs spin until open is set, on a pool capped at two threads. The jobs hold references to
// locals of this test, so it waits for all three to finish before going on.
TEST(ElasticPool, GrowsForBlockedJobsUpToItsCapAndRetiresIdleThreads) {
  auto pool = jobs::ElasticPool::start("test-jobs", 2, 50ms);
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool->post([&] {
      ++started;
      while (!open) std::this_thread::sleep_for(1ms);
      ++finished;
    }));
  }
  ASSERT_TRUE(test_support::eventually([&] { return started == 2; }));
  // Two started jobs alone do not prove a cap, since a third thread might just be slow to appear.
  // The pause gives it time to show up before the count is read again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 2);  // the cap: the third waits for a free thread
  EXPECT_EQ(pool->threads(), 2u);
  open = true;
  ASSERT_TRUE(test_support::eventually([&] { return finished == 3; }));
  EXPECT_TRUE(test_support::eventually([&] { return pool->threads() == 0; }));
  // A retired pool starts again on demand.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->post([&] { ran = true; }));
  EXPECT_TRUE(test_support::eventually([&] { return ran.load(); }));
  EXPECT_TRUE(pool->shutdown(1s));
}

// The pool has one thread and the first job occupies it, so the second job can only wait in the
// queue. Shutdown then has to handle one running and one queued job.
TEST(ElasticPool, ShutdownDropsQueuedJobsAndLeavesAStuckOneBehindTheBound) {
  auto pool = jobs::ElasticPool::start("test-jobs", 1, 1s);
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  ASSERT_TRUE(pool->post([&] {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  // The first job must have left the queue before shutdown. Otherwise it could be dropped unrun as
  // well, and no straggler would be counted.
  ASSERT_TRUE(test_support::eventually([&] { return running.load(); }));
  auto dropped = std::make_shared<std::atomic<int>>(0);
  // Running the job would set ran and keep the counter at 0, so a count of 1 proves that it was
  // destroyed unrun. The lambda is mutable because it changes its own captured probe.
  ASSERT_TRUE(pool->post([p = Probe(dropped)]() mutable { p.ran = true; }));
  // The count does not belong to this pool, so the test compares it with its earlier value instead
  // of with a fixed number.
  const unsigned before = holvane_server::runtime::stragglers();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->shutdown(100ms));
  // The job still spins here, so a shutdown that waited for it would hang. The 1s limit leaves
  // ample room above the 100ms bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(holvane_server::runtime::stragglers(), before + 1);
  EXPECT_FALSE(pool->post([] {}));
  release = true;  // the straggler ends on its own
  // The job polls release, a local of this test, every 1ms, so the pause gives it time to see the
  // flag before the frame goes.
  std::this_thread::sleep_for(20ms);
}

TEST(Channel, ClosesWhenTheLastSenderGoesOrOneClosesIt) {
  {
    auto [sender, receiver] = jobs::channel<int>();
    jobs::Sender<int> copy = sender;
    EXPECT_TRUE(sender.send(1));
    // Giving up one sender leaves the channel open as long as its copy lives, so the next send
    // still succeeds.
    sender.reset();
    EXPECT_TRUE(copy.send(2));
    copy.reset();
    // Values queued before the last sender went are still delivered in order. The empty optional
    // comes after them and marks the end.
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), std::nullopt);
  }
  {
    auto [sender, receiver] = jobs::channel<int>();
    jobs::Sender<int> held = sender;
    EXPECT_TRUE(sender.send(1));
    // Unlike reset, close ends the channel for every sender, so the copy's send is refused
    // although the copy is still held. The value sent earlier can still be received.
    sender.close();
    EXPECT_FALSE(held.send(2));
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), std::nullopt);
  }
  {
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto [sender, receiver] = jobs::channel<Probe>();
    EXPECT_TRUE(sender.send(Probe(dropped)));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(*dropped, 1);  // what was queued goes with the receiver
    // A refused value is destroyed and not kept, which raises the count from 1 to 2.
    EXPECT_FALSE(sender.send(Probe(dropped)));
    EXPECT_EQ(*dropped, 2);
  }
}

// The blocking part and the deadline finish at nearly the same moment, many times over: each job
// hears exactly once, and what the part held is gone before the answer is told.
TEST(RaceBlocking, EndsEachJobExactlyOnceWhenThePartAndTheDeadlineMeet) {
  auto runtime = holvane_server::runtime::Runtime::start({.workers = 2, .short_io = 1, .long_work = 1});
  ASSERT_TRUE(runtime.has_value());
  auto pool = jobs::ElasticPool::start("test-jobs");
  constexpr int kJobs = 300;
  std::atomic<int> told{0};
  std::atomic<int> twice{0};
  std::atomic<int> parts_done{0};
  std::atomic<int> held_at_answer{0};
  // The fixed seed gives the same sequence of part times on each run, though the threads still
  // interleave differently.
  std::mt19937 gen(7);
  for (int i = 0; i < kJobs; ++i) {
    // One flag for each job, shared with its callback, which can run after this loop iteration has
    // ended.
    auto told_once = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(i);
    // The part's closure becomes the sole owner of held, so watch expires exactly when that
    // closure has released it.
    std::weak_ptr<int> watch = held;
    // Between 0 and 1999 microseconds against a deadline of 1000, so about half the parts should
    // end on either side and some very close to it.
    const auto part_time = std::chrono::microseconds(gen() % 2000);
    jobs::race_blocking<int>(
        (*runtime)->io().get_executor(), *pool, std::chrono::microseconds(1000),
        [held = std::move(held), part_time, &parts_done]() mutable {
          std::this_thread::sleep_for(part_time);
          ++parts_done;
          return *held;
        },
        [told_once, watch, &told, &twice, &held_at_answer](jobs::Finished<int> finished) {
          // exchange returns the earlier value, so a second call for the same job finds true and
          // is counted, even if two calls overlap.
          if (told_once->exchange(true)) ++twice;
          // Other endings are left out because after a missed deadline the part may still be
          // running and rightly hold its value.
          if (finished.how == jobs::Ended::Answered && !watch.expired()) ++held_at_answer;
          ++told;
        });
  }
  // A part runs to its end even when the deadline has won. Waiting for all of them keeps
  // parts_done alive for as long as they refer to it.
  ASSERT_TRUE(test_support::eventually([&] { return parts_done == kJobs; }));
  EXPECT_TRUE(test_support::eventually([&] { return told == kJobs; }));
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(held_at_answer, 0);
  EXPECT_TRUE(pool->shutdown(1s));
  (*runtime)->shutdown_background();
}

TEST(RaceBlocking, APartThePoolDropsUnrunEndsAsNotRun) {
  auto runtime = holvane_server::runtime::Runtime::start({.workers = 1, .short_io = 1, .long_work = 1});
  ASSERT_TRUE(runtime.has_value());
  auto pool = jobs::ElasticPool::start("test-jobs");
  // A pool that has been shut down refuses new jobs, so the part below cannot run.
  pool->shutdown(1s);
  std::optional<jobs::Ended> how;
  jobs::race_blocking<int>((*runtime)->io().get_executor(), *pool, std::nullopt, [] { return 1; },
                           [&](jobs::Finished<int> finished) { how = finished.how; });
  // how is read without any wait, so the callback must already have run inside race_blocking when
  // the pool refuses the part.
  EXPECT_EQ(how, jobs::Ended::NotRun);
  (*runtime)->shutdown_background();
}

}  // namespace

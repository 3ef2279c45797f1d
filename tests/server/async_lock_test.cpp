/*
 * Exercises a semaphore for coroutines and its mutex form: who gets a permit, in what order, and
 * what becomes of it when a wait times out, is cancelled or is destroyed. Waiters run on an
 * io_context that the test steps with poll or run, or that a second thread runs, while the test
 * holds and drops the contested permit. users() counts holders and waiters together, so the tests
 * read it to see who is still in line.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/async_lock.hpp"
#include "server/http_fixture.hpp"
#include "server/runtime.hpp"

namespace {

namespace asio = boost::asio;
using holvane_server::async_lock::Mutex;
using holvane_server::async_lock::Semaphore;
using namespace std::chrono_literals;

// A coroutine that takes a permit, keeps it in `slot` and marks `done`.
asio::awaitable<void> take_into(std::shared_ptr<Semaphore> sem, std::optional<Semaphore::Permit>& slot, bool& done) {
  // The permit outlives the coroutine in the caller's `slot`, so finishing here releases nothing.
  slot = co_await sem->acquire();
  done = true;
}

TEST(Semaphore, AThirdWaiterOfTwoPermitsWaitsUntilOneIsDropped) {
  auto sem = Semaphore::make(2);
  asio::io_context io;
  std::optional<Semaphore::Permit> first, second, third;
  bool d1 = false, d2 = false, d3 = false;
  asio::co_spawn(io, take_into(sem, first, d1), asio::detached);
  asio::co_spawn(io, take_into(sem, second, d2), asio::detached);
  asio::co_spawn(io, take_into(sem, third, d3), asio::detached);
  // poll() returns once nothing is ready; run() would block on the third coroutine, which cannot
  // finish yet.
  io.poll();
  EXPECT_TRUE(d1 && d2);
  EXPECT_FALSE(d3);
  EXPECT_EQ(sem->users(), 3u);

  first.reset();
  // Dropping the permit does not run the waiter inline; its io_context has to be stepped again.
  io.poll();
  EXPECT_TRUE(d3);
  EXPECT_EQ(sem->users(), 2u);
  second.reset();
  third.reset();
  EXPECT_EQ(sem->users(), 0u);
}

TEST(Semaphore, WaitersAreServedInTheOrderTheyBeganToWait) {
  auto mutex = Mutex::make();
  auto held = run_coro(mutex->lock());
  asio::io_context io;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    // One thread steps `io`, so the coroutines reach lock() in spawn order, 0 to 5.
    asio::co_spawn(
        io,
        [mutex, &order, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex->lock();
          order.push_back(i);
          // Let the others run while the lock is held, so a later waiter could try to jump the line.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  // One holder and six waiters.
  EXPECT_EQ(mutex->users(), 7u);
  held.release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mutex->users(), 0u);
}

TEST(Semaphore, APermitDroppedOnAPoolThreadResumesTheWaiterOnItsOwnThread) {
  auto pool = holvane_server::runtime::Pool::start("lock-test", 1);
  ASSERT_TRUE(pool);
  auto mutex = Mutex::make();
  // Shared so that the pool task can empty the optional: reset() there releases the lock on the
  // pool thread, although the test still has the pointer.
  auto held = std::make_shared<std::optional<Mutex::Guard>>(run_coro(mutex->lock()));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  // Taken before join(), after which get_id() no longer names the thread.
  const auto io_thread = runner.get_id();
  auto resumed_on = asio::co_spawn(
      io,
      [mutex]() -> asio::awaitable<std::thread::id> {
        auto guard = co_await mutex->lock();
        co_return std::this_thread::get_id();
      },
      asio::use_future);
  while (mutex->users() < 2) std::this_thread::yield();
  std::thread::id released_on;
  ASSERT_TRUE((*pool)->post([held, &released_on] {
    // Stored before the release, since the waiter may resume, and the test read the id, as soon as
    // the lock is dropped.
    released_on = std::this_thread::get_id();
    held->reset();
  }));
  EXPECT_EQ(resumed_on.get(), io_thread);
  EXPECT_NE(released_on, io_thread);
  work.reset();
  runner.join();
  EXPECT_EQ(mutex->users(), 0u);
}

TEST(Semaphore, AWaitThatRunsOutLeavesNoWaiterAndTakesNoPermit) {
  auto mutex = Mutex::make();
  auto held = run_coro(mutex->lock());
  auto got = run_coro(mutex->lock_for(20ms));
  EXPECT_FALSE(got);
  EXPECT_EQ(mutex->users(), 1u);
  held.release();
  EXPECT_EQ(mutex->users(), 0u);
  // A zero limit still takes a permit that is free.
  EXPECT_TRUE(run_coro(mutex->lock_for(0ms)));
}

// A hand-over racing a time-out either gives the waiter the permit or leaves it free, never lost
// and never doubled.
TEST(Semaphore, AReleaseRacingATimeOutNeverLosesThePermit) {
  auto mutex = Mutex::make();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  int granted = 0;
  for (int i = 0; i < 2000; ++i) {
    auto held = run_coro(mutex->lock());
    // Limit and release delay each run through 0 to 49 µs in different orders: i = 1 gives limit 1
    // and delay 7, favouring the time-out; i = 8 gives 8 and 6, favouring the hand-over.
    const auto limit = std::chrono::microseconds(i % 50);
    auto waited = asio::co_spawn(io, mutex->lock_for(limit), asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7) % 50));
    held.release();
    auto got = waited.get();
    if (got) ++granted;
    // A granted permit must go first, or it would count as a user and make the next lock_for fail.
    got.reset();
    ASSERT_EQ(mutex->users(), 0u) << "iteration " << i;
    auto again = run_coro(mutex->lock_for(0ms));
    ASSERT_TRUE(again) << "permit lost at iteration " << i;
    // `again` still holds the one permit, so a second success would mean two exist. It is dropped
    // as the iteration ends, which frees the lock for the next.
    ASSERT_FALSE(run_coro(mutex->lock_for(0ms))) << "permit doubled at iteration " << i;
  }
  work.reset();
  runner.join();
  // Both outcomes occur, or the race was not exercised.
  EXPECT_GT(granted, 0);
  EXPECT_LT(granted, 2000);
}

TEST(Semaphore, ACancelledWaitThrowsAndTakesNoPermit) {
  using namespace asio::experimental::awaitable_operators;
  auto mutex = Mutex::make();
  auto held = run_coro(mutex->lock());
  const bool lock_won = run_coro([mutex]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The lock stays held throughout, so the timer finishes first and the operator cancels the
    // pending lock(). Index 0 would be the lock.
    auto result = co_await (mutex->lock() || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0;
  }());
  EXPECT_FALSE(lock_won);
  EXPECT_EQ(mutex->users(), 1u);

  held.release();
  EXPECT_EQ(mutex->users(), 0u);
}

TEST(Semaphore, AWaiterDroppedWithItsStoppedIoContextLeavesTheLine) {
  auto mutex = Mutex::make();
  auto held = run_coro(mutex->lock());
  {
    // The inner scope destroys the io_context with the coroutine still suspended in lock(), and
    // its place in line must go too.
    asio::io_context io;
    asio::co_spawn(io, [mutex]() -> asio::awaitable<void> { auto guard = co_await mutex->lock(); }, asio::detached);
    io.poll();
    EXPECT_EQ(mutex->users(), 2u);
    io.stop();
  }
  EXPECT_EQ(mutex->users(), 1u);
  held.release();
  EXPECT_EQ(mutex->users(), 0u);
}

TEST(Semaphore, APermitHandedToAWaiterThatNeverResumesGoesToTheNext) {
  auto mutex = Mutex::make();
  auto held = run_coro(mutex->lock());
  asio::io_context later;
  bool next_got_it = false;
  {
    asio::io_context dropped;
    asio::co_spawn(dropped, [mutex]() -> asio::awaitable<void> { auto guard = co_await mutex->lock(); }, asio::detached);
    // Puts this waiter in line before the one on `later` is spawned.
    dropped.poll();
    asio::co_spawn(
        later,
        [mutex, &next_got_it]() -> asio::awaitable<void> {
          auto guard = co_await mutex->lock();
          next_got_it = true;
        },
        asio::detached);
    later.poll();
    EXPECT_EQ(mutex->users(), 3u);
    // Handed to the first waiter, whose io_context never runs again.
    held.release();
    // The first waiter counts as a user though it has not resumed; the second still waits.
    EXPECT_EQ(mutex->users(), 2u);
  }
  // Destroying `dropped` gave up the first waiter's permit, leaving the second as the one user.
  EXPECT_EQ(mutex->users(), 1u);
  later.run();
  EXPECT_TRUE(next_got_it);
  EXPECT_EQ(mutex->users(), 0u);
}

}  // namespace

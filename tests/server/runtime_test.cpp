/*
 * Exercises the runtime's thread pools: blocking, which runs a job on a pool and resumes the
 * awaiting coroutine with its result, and shutdown, which has to leave no job running or count the
 * one it could not wait for. The coroutine tests start on a strand and check where they resume.
 * The shutdown tests hold jobs in a known state with atomics and promises before stopping the
 * pool. The straggler count is shared by the whole process, so they compare it with a value taken
 * beforehand.
 */
#include "server/runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace {

namespace asio = boost::asio;
using holvane_server::runtime::blocking;
using holvane_server::runtime::Pool;
using holvane_server::runtime::PoolStopped;
using holvane_server::runtime::Runtime;

// Gives null after recording a failure; ASSERT macros cannot be used here because they need a
// function returning void.
std::unique_ptr<Runtime> start_runtime(unsigned short_io = 1, unsigned long_work = 1) {
  auto rt = Runtime::start({.workers = 2, .short_io = short_io, .long_work = long_work});
  if (!rt) ADD_FAILURE() << rt.error().display();
  return rt ? std::move(*rt) : nullptr;
}

// Runs `task` on a strand of `rt` and waits for it to finish.
template <class Task>
void run_on_strand(Runtime& rt, Task task) {
  // Carries the coroutine's outcome to the test thread: a null pointer for a normal end, otherwise
  // the exception, which is rethrown there so that gtest reports it.
  std::promise<std::exception_ptr> done;
  auto strand = asio::make_strand(rt.io());
  asio::co_spawn(strand, task(strand), [&](std::exception_ptr e) { done.set_value(e); });
  auto future = done.get_future();
  // Turns a coroutine that never resumes into a failure after 20 seconds instead of a hung test
  // run.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  if (auto e = future.get()) std::rethrow_exception(e);
}

using Strand = asio::strand<asio::io_context::executor_type>;

TEST(Blocking, CarriesTheValueOrTheFailureBackOntoTheCallersStrand) {
  auto rt = start_runtime();
  run_on_strand(*rt, [&](Strand strand) -> asio::awaitable<void> {
    auto owned = std::make_unique<std::string>("move-only");
    std::thread::id pool_thread;
    // The captured unique_ptr makes the job move-only, so this compiles only while blocking takes
    // jobs without copying them.
    auto job = [owned = std::move(owned), &pool_thread] {
      pool_thread = std::this_thread::get_id();
      return *owned + " result";
    };
    const std::string value = co_await blocking(rt->long_work(), std::move(job));
    EXPECT_EQ(value, "move-only result");
    // A resumption straight from the pool thread would still deliver the right value, so the
    // strand is checked after every await, including the one that throws.
    EXPECT_TRUE(strand.running_in_this_thread());
    EXPECT_NE(pool_thread, std::this_thread::get_id());

    bool ran = false;
    co_await blocking(rt->short_io(), [&ran] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(strand.running_in_this_thread());

    bool caught = false;
    try {
      co_await blocking(rt->short_io(), []() -> int { throw std::runtime_error("inside the job"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "inside the job";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(strand.running_in_this_thread());
  });
}

TEST(Blocking, AJobThePoolDropsFailsTheWaitInsteadOfHangingIt) {
  auto rt = start_runtime();
  auto pool = Pool::start("test-pool", 1);
  ASSERT_TRUE(pool);
  // The pool is stopped before the job is offered, while the coroutine runs on a separate, live
  // runtime and can still be resumed with PoolStopped.
  ASSERT_TRUE((*pool)->shutdown(std::chrono::seconds(1)));
  run_on_strand(*rt, [&](Strand) -> asio::awaitable<void> {
    bool stopped = false;
    try {
      co_await blocking(**pool, [] { return 1; });
    } catch (const PoolStopped&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
  });
}

TEST(Blocking, ALongJobDoesNotHoldUpTheShortPool) {
  auto rt = start_runtime();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the only long_work thread until release is set, which happens after the short job's
  // result has been checked. If both kinds shared that thread, the await below would run into its
  // 20 second limit.
  rt->long_work().post([released] { released.wait(); });
  run_on_strand(*rt, [&](Strand) -> asio::awaitable<void> {
    const int n = co_await blocking(rt->short_io(), [] { return 7; });
    EXPECT_EQ(n, 7);
  });
  release.set_value();
}

// The awaiting context may end as soon as the result has arrived; the pool thread must not touch
// its executor after that (a strand copy released late reads freed memory under ASan).
TEST(Blocking, TheAwaitingContextMayEndAsSoonAsTheResultArrives) {
  auto pool = Pool::start("test-pool", 2);
  ASSERT_TRUE(pool);
  // Each round destroys its own io_context right after the result arrives, while the pool lives
  // on. The window for a late access is narrow, hence the many rounds.
  for (int round = 0; round < 20000; ++round) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto task = [&]() -> asio::awaitable<int> { co_return co_await blocking(**pool, [] { return 3; }); };
    auto done = asio::co_spawn(strand, task(), asio::use_future);
    // co_spawn keeps work outstanding on the context until the coroutine ends, so run returns only
    // after the pool's result has come back and get does not wait.
    io.run();
    ASSERT_EQ(done.get(), 3);
  }
}

// Jobs hash until the pool asks them to stop, then finish their step; none may still run once
// shutdown has returned, or it races the process's exit handlers (OpenSSL's among them).
TEST(RuntimeShutdown, NoPoolJobRunsOnceShutdownHasReturned) {
  const unsigned stragglers_before = holvane_server::runtime::stragglers();
  for (int round = 0; round < 200; ++round) {
    auto rt = start_runtime(2, 2);
    ASSERT_TRUE(rt);
    // in_job falls again when a job ends, while started only rises, so started can tell that all
    // four jobs got going. Jobs share ownership of both, which keeps the counters alive even if a
    // job outlasts its round.
    auto in_job = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    for (Pool* pool : {&rt->short_io(), &rt->long_work()}) {
      for (int j = 0; j < 2; ++j) {
        pool->post([in_job, started, stop = pool->stop_token()] {
          in_job->fetch_add(1);
          started->fetch_add(1);
          holvane_base::Sha256 hash;
          const std::array<uint8_t, 4096> block{};
          while (!stop.stop_requested()) hash.update(block);
          // Another 64 blocks of 4096 bytes, 256 KiB in all, stretch the time between the stop
          // request and the job's end, so a shutdown that did not wait would be caught.
          for (int k = 0; k < 64; ++k) hash.update(block);
          (void)hash.finish();
          in_job->fetch_sub(1);
        });
      }
    }
    while (started->load() < 4) std::this_thread::yield();
    rt->shutdown_background();
    // Each job lowers the counter as its last step, so anything above 0 means shutdown returned
    // while a job was still hashing.
    ASSERT_EQ(in_job->load(), 0) << "round " << round;
  }
  EXPECT_EQ(holvane_server::runtime::stragglers(), stragglers_before);
}

TEST(RuntimeShutdown, ProcessExitAfterShutdownIsClean) {
  // The fault showed as a crash inside OpenSSL's exit handler while a pool thread hashed.
  for (int round = 0; round < 40; ++round) {
    // The block runs in a child process, so a crash during exit ends only the child and shows up
    // as a signal instead of code 0. std::exit does not unwind the block, so rt is never destroyed
    // and shutdown_background alone must have stopped the jobs.
    EXPECT_EXIT(
        {
          auto rt = start_runtime(2, 2);
          for (Pool* pool : {&rt->short_io(), &rt->long_work()}) {
            pool->post([stop = pool->stop_token()] {
              holvane_base::Sha256 hash;
              const std::array<uint8_t, 4096> block{};
              while (!stop.stop_requested()) hash.update(block);
            });
          }
          usleep(2000);
          rt->shutdown_background();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(RuntimeShutdown, AJobStillBlockedAtTheBoundIsCountedAsAStraggler) {
  auto pool = Pool::start("test-straggler", 1);
  ASSERT_TRUE(pool);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Captured by reference, which holds because the job touches it only before it blocks, and the
  // test waits for that moment.
  std::atomic<bool> started{false};
  (*pool)->post([released, &started] {
    started = true;
    released.wait();
  });
  (*pool)->post([] { ADD_FAILURE() << "a queued job ran after shutdown"; });
  while (!started) std::this_thread::yield();
  const unsigned before = holvane_server::runtime::stragglers();
  // The pool's only thread is blocked, so the 50 ms run out and shutdown reports false. The job
  // queued behind it must be discarded, not run once the thread is released.
  EXPECT_FALSE((*pool)->shutdown(std::chrono::milliseconds(50)));
  EXPECT_EQ(holvane_server::runtime::stragglers(), before + 1);
  EXPECT_FALSE((*pool)->post([] {}));
  release->set_value();
}

// A detached thread counts as a straggler exactly while it runs, so a process that ends meanwhile
// takes the _exit path and one that ends after it does not.
TEST(RuntimeShutdown, ADetachedThreadCountsOnlyWhileItRuns) {
  namespace runtime = holvane_server::runtime;
  const unsigned before = runtime::stragglers();
  std::promise<void> go;
  std::promise<void> done;
  // Created before the thread starts, so the count is already raised when the test checks it,
  // however late the thread is scheduled.
  auto running = std::make_unique<runtime::DetachedThread>();
  // The order inside matters: the count is given up before done is set, so the test's last reading
  // cannot come too early. The lambda is mutable because it resets its captured pointer.
  std::thread([running = std::move(running), go = go.get_future(), &done]() mutable {
    go.wait();
    running.reset();
    done.set_value();
  }).detach();
  EXPECT_EQ(runtime::stragglers(), before + 1);
  go.set_value();
  done.get_future().wait();
  EXPECT_EQ(runtime::stragglers(), before);
}

}  // namespace

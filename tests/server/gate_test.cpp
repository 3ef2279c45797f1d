/*
 * Tests a one-shot handoff: gate::make_pending returns a Pending that one coroutine awaits and an
 * Answer that may be copied and completed from another thread. The first answer is accepted and
 * delivered, later ones are refused, and dropping or overwriting an unanswered Pending runs the
 * abandon hook and refuses answers from then on. Most waits run on a strand of a two-thread loop,
 * so that resuming off the strand can be noticed, and some race a timer to check cancellation. The
 * last test destroys an io_context under a parked wait.
 */
#include "server/gate.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace gate = holvane_server::gate;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Strand = asio::strand<asio::io_context::executor_type>;

// An io_context run by two threads; coroutines run on a strand of it.
class Loop {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it the threads
  // could end before the first coroutine is spawned.
  Loop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    // Releasing the guard is not enough when a coroutine is still parked, so stop() makes run()
    // return and the joins cannot wait on it. The threads must be joined before io_ is destroyed.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Strand strand() { return asio::make_strand(io_); }

  // Runs `make(strand)` on a new strand; fails the test instead of hanging when it does not end.
  template <class Make>
  void run(Make make) {
    Strand s = strand();
    auto done = asio::co_spawn(s, make(s), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the coroutine did not finish";
    // Rethrows an exception that left the coroutine, so it fails the test instead of being lost.
    done.get();
  }

 private:
  // Declared before the guard and the threads, which both use it and so must be built after it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Counts calls of the abandon hook. The counter is atomic and shared, so a hook may run on another
// thread and may outlive this object.
struct Abandons {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::function<void()> hook() const {
    return [c = count] { ++*c; };
  }
  int value() const { return count->load(); }
};

TEST(OneShot, AnAnswerGivenBeforeTheWaitIsDeliveredOnTheWaitersStrand) {
  Loop loop;
  Abandons abandons;
  auto [pending, answer] = gate::make_pending<std::string>(abandons.hook());
  // Nobody is waiting yet, so the answer has to be kept until the wait starts; the second one is
  // refused and does not replace it.
  EXPECT_TRUE(answer.complete("accepted"));
  EXPECT_FALSE(answer.complete("second"));
  loop.run([&](Strand s) -> asio::awaitable<void> {
    const std::string got = co_await pending.wait();
    EXPECT_EQ(got, "accepted");
    EXPECT_TRUE(s.running_in_this_thread());
  });
  { auto dropped = std::move(pending); }
  // The answer was delivered, so dropping the Pending no longer counts as abandoning.
  EXPECT_EQ(abandons.value(), 0);
}

TEST(OneShot, AnAnswerFromAnotherThreadWakesAParkedWaitOnItsStrand) {
  Loop loop;
  Abandons abandons;
  auto [pending, answer] = gate::make_pending<gate::UnpairOutcome>(abandons.hook());
  std::atomic<bool> waiting = false;
  // The thread takes its own copy of the answer; the outer one is used again after the join.
  std::thread desktop([&, answer = answer] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let the wait park first
    EXPECT_TRUE(answer.complete(gate::UnpairOutcome::Acknowledged));
  });
  loop.run([&](Strand s) -> asio::awaitable<void> {
    // Raised just before the wait, with the other thread's pause covering the gap until it parks.
    // Should the pause be too short, the test still passes, but through the path where the answer
    // comes first.
    waiting = true;
    const auto got = co_await pending.wait();
    EXPECT_EQ(got, gate::UnpairOutcome::Acknowledged);
    EXPECT_TRUE(s.running_in_this_thread());
  });
  desktop.join();
  EXPECT_FALSE(answer.complete(gate::UnpairOutcome::Failed));
  EXPECT_EQ(abandons.value(), 0);
}

TEST(OneShot, DroppingAnUnansweredWaitAbandonsItOnceForEveryCopyOfTheAnswer) {
  Abandons abandons;
  auto [pending, answer] = gate::make_pending<std::string>(abandons.hook());
  const gate::Answer<std::string> copy = answer;
  {
    // Moving hands over the duty to abandon without triggering it; only the end of this scope
    // does.
    auto moved = std::move(pending);
    EXPECT_EQ(abandons.value(), 0);
  }
  EXPECT_EQ(abandons.value(), 1);
  { auto shell = std::move(pending); }  // the moved-from Pending owns nothing
  EXPECT_EQ(abandons.value(), 1);
  EXPECT_FALSE(answer.complete("late"));
  EXPECT_FALSE(copy.complete("late"));
}

TEST(OneShot, AssigningOverAnUnansweredWaitAbandonsTheOldOne) {
  Abandons first;
  Abandons second;
  auto [old_pending, old_answer] = gate::make_pending<std::string>(first.hook());
  auto [new_pending, new_answer] = gate::make_pending<std::string>(second.hook());
  // The old wait is abandoned at the assignment, not at the end of the test, while the wait moved
  // in stays open and can still be answered.
  old_pending = std::move(new_pending);
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 0);
  EXPECT_FALSE(old_answer.complete("x"));
  EXPECT_TRUE(new_answer.complete("y"));
}

// What happens to a wait after it lost a race against a timer.
enum class AfterLoss { Drop, AnswerAndWaitAgain };

class LostRaceTest : public testing::TestWithParam<AfterLoss> {};

TEST_P(LostRaceTest, CancellingTheWaitLeavesItUnansweredAndDoesNotHang) {
  Loop loop;
  Abandons abandons;
  auto [pending, answer] = gate::make_pending<std::string>(abandons.hook());
  loop.run([&](Strand s) -> asio::awaitable<void> {
    asio::steady_timer timer(s, 20ms);
    const auto started = std::chrono::steady_clock::now();
    // The || operator cancels the loser and then waits for it to finish too, so a wait that
    // ignored cancellation would keep this line from returning. Index 1 is the timer.
    auto winner = co_await (pending.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(s.running_in_this_thread());
    // Losing the race is not abandoning: the Pending still exists and can be answered or awaited
    // again.
    EXPECT_EQ(abandons.value(), 0);

    if (GetParam() == AfterLoss::Drop) {
      { auto dropped = std::move(pending); }
      EXPECT_EQ(abandons.value(), 1);
      EXPECT_FALSE(answer.complete("too late"));
    } else {
      // The cancelled wait consumed nothing, so an answer given now is kept and the second wait
      // receives it.
      EXPECT_TRUE(answer.complete("still wanted"));
      EXPECT_EQ(co_await pending.wait(), "still wanted");
      EXPECT_FALSE(answer.complete("again"));
    }
  });
  { auto dropped = std::move(pending); }
  // In the Drop case the Pending was already moved out inside the coroutine, so this last drop
  // adds nothing and the count stays at 1. In the other case it was answered, which leaves 0.
  EXPECT_EQ(abandons.value(), GetParam() == AfterLoss::Drop ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(OneShot, LostRaceTest, testing::Values(AfterLoss::Drop, AfterLoss::AnswerAndWaitAgain),
                         [](const testing::TestParamInfo<AfterLoss>& info) { return info.param == AfterLoss::Drop ? "Drop" : "AnswerAndWaitAgain"; });

TEST(OneShot, AnAnswerThatWinsTheRaceCancelsTheTimer) {
  Loop loop;
  Abandons abandons;
  auto [pending, answer] = gate::make_pending<std::string>(abandons.hook());
  std::thread desktop([answer = answer] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(answer.complete("in time"));
  });
  const auto started = std::chrono::steady_clock::now();
  loop.run([&](Strand s) -> asio::awaitable<void> {
    // Longer than the 10 seconds Loop::run allows, so a timer that was not cancelled would fail
    // the test there.
    asio::steady_timer timer(s, 60s);
    auto winner = co_await (pending.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 0u);
    // EXPECT lets the test go on, and std::get on the wrong alternative would throw.
    if (winner.index() == 0) {
      EXPECT_EQ(std::get<0>(winner), "in time");
    }
    EXPECT_TRUE(s.running_in_this_thread());
  });
  desktop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  { auto dropped = std::move(pending); }
  EXPECT_EQ(abandons.value(), 0);
}

}  // namespace

namespace {

// A wait still parked when its io_context goes away is destroyed with it: nothing keeps the
// coroutine alive, and dropping its Pending tells the desktop the attempt was abandoned.
TEST(OneShot, AWaitParkedWhenTheRuntimeStopsIsFreedAndAbandoned) {
  Abandons abandons;
  // Moved into the coroutine's lambda below, so the weak pointer expires exactly when the lambda
  // and its captures are freed.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // Lives outside the block so that it can be tried after the io_context is gone.
  std::optional<gate::Answer<int>> answer;
  {
    asio::io_context io;
    auto [pending, a] = gate::make_pending<int>(abandons.hook());
    answer.emplace(a);
    asio::co_spawn(
        io,
        [p = std::move(pending), s = std::move(sentinel)]() mutable -> asio::awaitable<void> {
          (void)co_await p.wait();
        },
        asio::detached);
    // Runs on this thread and returns after 50 ms with the wait parked, since nobody answers; the
    // sentinel is still held then.
    io.run_for(50ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(abandons.value(), 1);
  // A late answer is refused even though the io_context the wait ran on no longer exists.
  EXPECT_FALSE(answer->complete(1));
}

}  // namespace

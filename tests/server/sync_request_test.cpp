/*
 * Checks the helpers a sync request passes through: reading its body under a size cap and two time
 * limits, turning read and index errors into refusals, checking a session id, finding the device
 * behind a certificate and asking for free space. Most tests walk a table of cases, and coroutines
 * are driven to their end by run_coro. Two fakes replace the connection and the disk: one plays
 * back timed body frames, the other gives a set answer or throws.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/http_fixture.hpp"
#include "server/runtime.hpp"
#include "server/sync/request.hpp"

namespace {

namespace asio = boost::asio;
namespace log = holvane_base::log;
namespace sync = holvane_server::sync;
using holvane_server::http::Clock;
using holvane_server::http::Frame;
using sync::ReadError;
using namespace std::chrono_literals;

// A body whose frames arrive after delays, honouring `next`'s limits as the connection's reader
// does: a frame later than the idle limit or the deadline gives TimedOut instead. With `trickle`
// set, one byte follows every `trickle` for ever once the steps are used up.
class TimedBody final : public holvane_server::http::Body {
 public:
  struct Step {
    Clock::duration delay;
    Frame::Kind kind;
    std::string bytes;
  };

  explicit TimedBody(std::vector<Step> steps, std::optional<Clock::duration> trickle = std::nullopt)
      : steps_(std::move(steps)), trickle_(trickle) {}

  asio::awaitable<Frame> next(Clock::duration idle, Clock::time_point deadline) override {
    // An ended body repeats the kind that ended it, whether End, Broken or TimedOut, without
    // waiting again.
    if (ended_) co_return Frame{*ended_, {}};
    // The step is a copy, as next_ moves on at once. With the steps used up, trickle_ makes a new
    // one-byte step on each call; without it the body ends.
    Step step = next_ < steps_.size() ? steps_[next_++] : trickle_ ? Step{*trickle_, Frame::Kind::Data, "x"} : Step{0s, Frame::Kind::End, ""};
    const auto now = Clock::now();
    const auto due = now + step.delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The earliest of the three moments wakes the coroutine. With a 200 ms delay and a 30 ms idle
    // limit it wakes at 30 ms, finds the frame still 170 ms away and gives TimedOut.
    timer.expires_at(std::min({due, deadline, now + idle}));
    co_await timer.async_wait(asio::use_awaitable);
    if (due > Clock::now()) {
      ended_ = Frame::Kind::TimedOut;
      co_return Frame{Frame::Kind::TimedOut, {}};
    }
    if (step.kind != Frame::Kind::Data) {
      ended_ = step.kind;
      co_return Frame{step.kind, {}};
    }
    // The frame's span points into current_, not into step, which dies with this coroutine. The
    // bytes hold only until a later call replaces them.
    current_ = std::move(step.bytes);
    co_return Frame{Frame::Kind::Data, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(current_.data()), current_.size())};
  }
  asio::awaitable<std::string> peer_gone() override { co_return std::string(); }
  std::optional<uint64_t> content_length() const override { return std::nullopt; }
  bool chunked() const override { return true; }
  bool finished() const override { return ended_ == Frame::Kind::End; }

 private:
  std::vector<Step> steps_;
  std::optional<Clock::duration> trickle_;
  size_t next_ = 0;
  std::string current_;
  std::optional<Frame::Kind> ended_;
};

using Steps = std::vector<TimedBody::Step>;
constexpr size_t kCap = 1024;

TEST(ReadLimited, ReadsUnderTheCapAndTheTimeLimits) {
  struct Case {
    const char* name;
    Steps steps;
    std::optional<Clock::duration> trickle;
    Clock::duration idle;
    std::optional<Clock::duration> overall;
    std::expected<std::string, ReadError> expected;
  };
  // Two halves make 1024 bytes, exactly the cap, so one more byte is the smallest body that must
  // be refused.
  const std::string half(kCap / 2, 'h');
  // Each row gives the frames, the trickle, the idle limit, the overall limit and the result. In
  // the trickling row a byte comes every 2 ms, far inside the 100 ms idle limit, and 60 ms leave
  // room for some 30 bytes, far under the cap: only the overall limit can end it.
  const Case cases[] = {
      {"exactly the cap", {{0s, Frame::Kind::Data, half}, {0s, Frame::Kind::Data, half}}, {}, 1s, {}, half + half},
      {"one byte over, in the last frame",
       {{0s, Frame::Kind::Data, half}, {0s, Frame::Kind::Data, half}, {0s, Frame::Kind::Data, "x"}},
       {},
       1s,
       {},
       std::unexpected(ReadError::TooLarge)},
      {"one byte over, in one frame", {{0s, Frame::Kind::Data, std::string(kCap + 1, 'o')}}, {}, 1s, {},
       std::unexpected(ReadError::TooLarge)},
      {"empty", {}, {}, 1s, {}, std::string()},
      {"a pause longer than the idle limit, overall limit far away",
       {{0s, Frame::Kind::Data, "ab"}, {200ms, Frame::Kind::Data, "cd"}},
       {},
       30ms,
       10s,
       std::unexpected(ReadError::TimedOut)},
      {"pauses shorter than the idle limit", {{10ms, Frame::Kind::Data, "ab"}, {10ms, Frame::Kind::Data, "cd"}}, {}, 500ms, 5s,
       std::string("abcd")},
      {"bytes trickling past the overall limit", {}, 2ms, 100ms, 60ms, std::unexpected(ReadError::TimedOut)},
      {"the stream breaks", {{0s, Frame::Kind::Data, "ab"}, {0s, Frame::Kind::Broken, ""}}, {}, 1s, {},
       std::unexpected(ReadError::Broken)},
      {"the peer stops sending", {{0s, Frame::Kind::Data, "ab"}, {0s, Frame::Kind::TimedOut, ""}}, {}, 1s, {},
       std::unexpected(ReadError::TimedOut)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedBody body(c.steps, c.trickle);
    EXPECT_EQ(run_coro(sync::read_limited(c.idle, c.overall, body, kCap)), c.expected);
  }
}

TEST(ReadLimited, FramesAlwaysReadyStillEndAtTheOverallLimit) {
  // With an overall limit of zero the deadline is reached before the first frame. Ready frames
  // need no wait, so a limit kept only while waiting would miss it; zero calls show that the time
  // is checked first.
  MemoryBody body(std::vector<std::string>(100, "x"));
  EXPECT_EQ(run_coro(sync::read_limited(1s, 0s, body, kCap)), std::unexpected(ReadError::TimedOut));
  EXPECT_EQ(body.calls(), 0);
}

TEST(ReadLimited, EachErrorHasItsOneRefusal) {
  EXPECT_EQ(sync::reject_of(ReadError::TimedOut), (sync::Reject{408, "timeout"}));
  EXPECT_EQ(sync::reject_of(ReadError::TooLarge), (sync::Reject{413, "too_large"}));
  EXPECT_EQ(sync::reject_of(ReadError::Broken), (sync::Reject{400, "invalid_request"}));
}

TEST(SessionId, IsThirtyTwoLowerCaseHexadecimalDigits) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The bad last characters sit just outside the allowed ranges: in ASCII '/' comes right before
  // '0', ':' right after '9' and 'g' right after 'f'. The NUL row is a full 32 characters long,
  // though a check that stops at NUL would see 31.
  const Case cases[] = {
      {std::string(32, '0'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {std::string(32, 'f'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"", false},
      {"0123456789ABCDEF0123456789abcdef", false},
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + "/", false},
      {std::string(31, 'a') + ":", false},
      {std::string(31, 'a') + '\0', false},
      {std::string(31, 'a') + "\xc3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::is_session_id(c.text), c.valid) << c.text;
}

TEST(PairedDevice, NeedsAFingerprintTheGateKnows) {
  TestGate gate;
  const holvane_server::gate::GateDevice device{std::string(32, 'a'), std::filesystem::path("/tmp/in"), false};
  gate.add_paired(test_fingerprint(1), device);
  const sync::Reject not_paired{401, "not_paired"};

  // No peer, a peer without a fingerprint and a fingerprint the gate does not hold all give the
  // same 401, so the reply does not tell the caller which it was.
  auto no_peer = make_request("POST", "/v1/sync/manifest", std::nullopt);
  EXPECT_EQ(sync::paired_device(gate, no_peer), std::unexpected(not_paired));
  auto no_fingerprint = make_request("POST", "/v1/sync/manifest", loopback_peer(std::nullopt));
  EXPECT_EQ(sync::paired_device(gate, no_fingerprint), std::unexpected(not_paired));
  auto removed = make_request("POST", "/v1/sync/manifest", loopback_peer(test_fingerprint(2)));
  EXPECT_EQ(sync::paired_device(gate, removed), std::unexpected(not_paired));

  auto paired = make_request("POST", "/v1/sync/manifest", loopback_peer(test_fingerprint(1)));
  const auto found = sync::paired_device(gate, paired);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, test_fingerprint(1));
  EXPECT_EQ(found->second, device);
  // Finding the device must not count as seeing it: the lookup leaves no seen call on the gate.
  EXPECT_TRUE(gate.seen_calls().empty());
}

TEST(IndexReject, TellsAFailingIndexFromAnUnavailableOne) {
  using holvane_server::index::IndexError;
  struct Case {
    IndexError error;
    const char* message;
    const char* reason;
    bool with_error;
  };
  // The reply is the same 500 for the three errors; only the log tells them apart. The error's own
  // text is logged just for a failed index.
  const Case cases[] = {
      {IndexError::failed("disk I/O error"), "the file index failed", "index_failed", true},
      {IndexError::replaced(), "the file index is not available", "unavailable", false},
      {IndexError::closed(), "the file index is not available", "unavailable", false},
  };
  const std::string device(32, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each row, so the count of one event below covers this row alone.
    log::ScopedCapture capture;
    EXPECT_EQ(sync::index_reject(device, c.error), (sync::Reject{500, "index_failed"}));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "holvane_server::sync");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].field("device_id"), device);
    EXPECT_EQ(events[0].field("reason"), c.reason);
    EXPECT_EQ(events[0].field("error"), c.with_error ? std::optional(c.error.display()) : std::nullopt);
  }
}

// A probe that answers as told, or throws.
class FixedProbe final : public holvane_core::ports::DiskProbe {
 public:
  explicit FixedProbe(std::optional<holvane_core::ports::DiskSpace> answer, bool throws = false) : answer_(answer), throws_(throws) {}
  std::optional<holvane_core::ports::DiskSpace> space(const std::filesystem::path&) const override {
    // Thrown inside the task that space_below gives to the pool, to test how a failed task is
    // handled.
    if (throws_) throw std::runtime_error("probe failed");
    return answer_;
  }

 private:
  std::optional<holvane_core::ports::DiskSpace> answer_;
  bool throws_;
};

TEST(SpaceBelow, IsBelowOnlyWhenTheProbeAnsweredWithLessThanTheNeed) {
  auto pool = holvane_server::runtime::Pool::start("space-test", 1);
  ASSERT_TRUE(pool);
  struct Case {
    const char* name;
    std::optional<holvane_core::ports::DiskSpace> answer;
    bool throws;
    bool below;
  };
  // The need is 100 bytes: 99 free is below it, 100 is enough. An unknown amount is not taken as
  // too little. The throwing row holds 0 free, which would count as below if it were read, so its
  // false result comes from the failure alone.
  const Case cases[] = {
      {"less free than needed", holvane_core::ports::DiskSpace{99, 1000}, false, true},
      {"exactly the need", holvane_core::ports::DiskSpace{100, 1000}, false, false},
      {"more than the need", holvane_core::ports::DiskSpace{101, 1000}, false, false},
      {"no answer", std::nullopt, false, false},
      {"the probe's task failed", holvane_core::ports::DiskSpace{0, 1000}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    auto probe = std::make_shared<const FixedProbe>(c.answer, c.throws);
    const auto below = run_coro(sync::space_below(**pool, probe, "/tmp", 100));
    EXPECT_EQ(below.has_value(), c.below);
    if (below) {
      EXPECT_EQ(below->free, c.answer->free);
      EXPECT_EQ(below->total, c.answer->total);
    }
    // The exception must not reach the caller: it ends as one logged error, and the other rows log
    // none.
    const auto failed = capture.with_message("a blocking task failed");
    ASSERT_EQ(failed.size(), c.throws ? 1u : 0u);
    if (c.throws) {
      EXPECT_EQ(failed[0].level, log::Level::Error);
      EXPECT_EQ(failed[0].field("panicked"), "true");
    }
  }
}

}  // namespace

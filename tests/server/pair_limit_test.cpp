#include "server/pair_limit.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using holvane_server::pair_limit::Clock;
using holvane_server::pair_limit::PairLimiter;
using holvane_server::pair_limit::Refused;
using namespace std::chrono_literals;

// An arbitrary start, far from the clock's epoch.
const Clock::time_point kStart = Clock::time_point(1000h);

asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

// Retry-after of a refused check, 0 when it was allowed.
uint64_t refused_for(PairLimiter& limiter, const std::string& address, Clock::time_point now) {
  const auto result = limiter.check(ip(address), now);
  return result ? 0 : result.error().retry_after_secs;
}

TEST(PairLimiter, FiveFromOneAddressPassAndTheSixthWaitsForTheFirstToAge) {
  PairLimiter limiter;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check(ip("192.168.1.20"), kStart + std::chrono::seconds(i))) << i;
  EXPECT_EQ(refused_for(limiter, "192.168.1.20", kStart + 5s), 55u);
  // Another address is not affected.
  EXPECT_TRUE(limiter.check(ip("192.168.1.21"), kStart + 5s));
  // An entry exactly 60 s old no longer counts.
  EXPECT_TRUE(limiter.check(ip("192.168.1.20"), kStart + 60s));
  EXPECT_EQ(refused_for(limiter, "192.168.1.20", kStart + 60s), 1u);
  EXPECT_TRUE(limiter.check(ip("192.168.1.20"), kStart + 61s));
}

TEST(PairLimiter, RefusedAttemptsAreNotRecordedSoTheWaitShrinks) {
  PairLimiter limiter;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip("10.0.0.1"), kStart));
  std::vector<uint64_t> waits;
  for (const auto at : {1s, 20s, 40s, 59s}) waits.push_back(refused_for(limiter, "10.0.0.1", kStart + at));
  EXPECT_EQ(waits, (std::vector<uint64_t>{59, 40, 20, 1}));
  // Only the five accepted attempts were in the window: all of them leave together.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check(ip("10.0.0.1"), kStart + 60s)) << i;
}

TEST(PairLimiter, ThirtyInAllRefuseEveryAddressUntilTheOldestAges) {
  PairLimiter limiter;
  for (int i = 0; i < 30; ++i) {
    const std::string address = "10.0." + std::to_string(i / 5) + "." + std::to_string(i % 5 + 1);
    ASSERT_TRUE(limiter.check(ip(address), kStart + std::chrono::seconds(i))) << i;
  }
  // A fresh address, and one with a single entry, both wait for the oldest of all.
  EXPECT_EQ(refused_for(limiter, "172.16.0.1", kStart + 30s), 30u);
  EXPECT_EQ(refused_for(limiter, "10.0.0.1", kStart + 30s), 30u);
  EXPECT_EQ(refused_for(limiter, "172.16.0.1", kStart + 50s), 10u);
  EXPECT_TRUE(limiter.check(ip("172.16.0.1"), kStart + 60s));
  EXPECT_EQ(refused_for(limiter, "172.16.0.2", kStart + 60s), 1u);
}

TEST(PairLimiter, AnAddressAtItsLimitWaitsForItsOwnOldestEntry) {
  PairLimiter limiter;
  ASSERT_TRUE(limiter.check(ip("10.0.0.9"), kStart));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip("10.0.0.1"), kStart + 10s + std::chrono::seconds(i)));
  EXPECT_EQ(refused_for(limiter, "10.0.0.1", kStart + 20s), 50u);
}

TEST(PairLimiter, RetryAfterIsRoundedUpToWholeSecondsAndNeverZero) {
  struct Case {
    Clock::duration remaining;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {200ms, 1}, {1ns, 1}, {1s, 1}, {12s, 12}, {12s + 300ms, 13}, {12s + 1ns, 13}, {59s + 999999999ns, 60}, {60s, 60},
  };
  for (const Case& c : cases) {
    PairLimiter limiter;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip("10.1.1.1"), kStart));
    const auto now = kStart + 60s - c.remaining;
    EXPECT_EQ(refused_for(limiter, "10.1.1.1", now), c.expected) << std::chrono::nanoseconds(c.remaining).count() << " ns left";
  }
}

TEST(PairLimiter, AnInstantBeforeTheRecordedOnesCountsAsAgeZero) {
  PairLimiter limiter;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip("10.2.2.2"), kStart + 10s));
  // Nothing is pruned, and the wait is measured from the earlier instant.
  EXPECT_EQ(refused_for(limiter, "10.2.2.2", kStart), 70u);
}

TEST(PairLimiter, FamiliesAreDistinctAndIPv6ComparesItsBytesOnly) {
  PairLimiter limiter;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip("192.0.2.7"), kStart));
  EXPECT_GT(refused_for(limiter, "192.0.2.7", kStart), 0u);
  // The same address written as IPv4-mapped IPv6 is another key, with its own five.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check(ip("::ffff:192.0.2.7"), kStart)) << i;
  EXPECT_GT(refused_for(limiter, "::ffff:192.0.2.7", kStart), 0u);
  // A scope id does not make another address.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check(ip(i % 2 == 0 ? "fe80::1%1" : "fe80::1%2"), kStart));
  EXPECT_GT(refused_for(limiter, "fe80::1", kStart), 0u);
  EXPECT_TRUE(limiter.check(ip("fe80::2"), kStart));
}

TEST(PairLimiter, TheClockIsTheOneItWasGiven) {
  Clock::time_point now = kStart;
  PairLimiter limiter([&] { return now; });
  EXPECT_EQ(limiter.now(), kStart);
  now += 90s;
  EXPECT_EQ(limiter.now(), kStart + 90s);
  const auto before = Clock::now();
  const PairLimiter real;
  EXPECT_GE(real.now(), before);
}

}  // namespace

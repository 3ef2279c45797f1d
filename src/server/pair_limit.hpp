// Rations pair attempts: at most 5 from one IP address and 30 in all within a sliding 60 s window
// on the monotonic clock. Only accepted attempts are recorded, so asking again while refused
// never prolongs a block. The queue lives in memory and is pruned only by `check`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace holvane_server::pair_limit {

using Clock = std::chrono::steady_clock;

// An attempt refused; nothing was recorded.
struct Refused {
  uint64_t retry_after_secs = 1;  // whole seconds, rounded up, at least 1
  friend bool operator==(const Refused&, const Refused&) = default;
};

class PairLimiter {
 public:
  static constexpr uint64_t kPerIp = 5;
  static constexpr uint64_t kTotal = 30;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  // `now` is the monotonic clock the pair endpoint reads; tests pass their own.
  explicit PairLimiter(std::function<Clock::time_point()> now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  Clock::time_point now() const { return now_(); }

  // Records the attempt and allows it, or refuses it. The family is part of the address: an IPv4
  // address and its IPv4-mapped IPv6 form are two addresses; an IPv6 scope id is ignored.
  std::expected<void, Refused> check(const boost::asio::ip::address& ip, Clock::time_point now);

 private:
  struct Key {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Attempt {
    Key ip;
    Clock::time_point at;
  };

  static Key key_of(const boost::asio::ip::address& ip);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::deque<Attempt> attempts_;  // oldest first
};

}  // namespace holvane_server::pair_limit

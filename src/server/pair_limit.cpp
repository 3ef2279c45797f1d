/*
 * Keeps the accepted attempts of all addresses in one oldest-first queue, which `check` prunes
 * from the front, counts and appends to under a single lock.
 */
#include "server/pair_limit.hpp"

#include <algorithm>

namespace holvane_server::pair_limit {

namespace {

// Now minus `then`, or zero when `then` lies after now.
Clock::duration age(Clock::time_point then, Clock::time_point now) { return now > then ? now - then : Clock::duration::zero(); }

// A wait of 14.2 s gives 15, and a zero wait still gives 1.
uint64_t whole_seconds_up(Clock::duration d) {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::max<uint64_t>(1, secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

}  // namespace

PairLimiter::Key PairLimiter::key_of(const boost::asio::ip::address& ip) {
  Key key;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
  } else {
    key.v6 = true;
    key.bytes = ip.to_v6().to_bytes();
  }
  return key;
}

std::expected<void, Refused> PairLimiter::check(const boost::asio::ip::address& ip, Clock::time_point now) {
  const Key key = key_of(ip);
  std::lock_guard lock(mutex_);
  while (!attempts_.empty() && age(attempts_.front().at, now) >= kWindow) attempts_.pop_front();

  const Attempt* reference = nullptr;
  if (attempts_.size() >= kTotal) {
    reference = &attempts_.front();
  } else {
    uint64_t count = 0;
    for (const Attempt& a : attempts_) {
      if (a.ip != key) continue;
      if (count == 0) reference = &a;
      ++count;
    }
    if (count < kPerIp) {
      attempts_.push_back({key, now});
      return {};
    }
  }
  // The oldest counted attempt expires first, so it sets the wait: with attempts from one address
  // at 0, 10, 20, 30 and 40 s, a sixth at 45 s is told 15 s.
  const Clock::time_point until = reference->at + kWindow;
  return std::unexpected(Refused{whole_seconds_up(until > now ? until - now : Clock::duration::zero())});
}

}  // namespace holvane_server::pair_limit

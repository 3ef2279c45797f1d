/*
 * Helpers that check a request, read its body, probe free space and choose the refusal to send.
 * Expected failures come back as values: body reading gives a ReadError that reject_of maps to a
 * status, and paired_device gives its Reject directly. Disk probing runs as a job on a pool, and a
 * failed probe means the space is unknown, not that it is short.
 */
#include "server/sync/request.hpp"

#include "base/log.hpp"

namespace holvane_server::sync {

namespace {

namespace log = holvane_base::log;

constexpr std::string_view kTarget = "holvane_server::sync";

// The frame loop: `idle` bounds each wait, `deadline` the whole read.
boost::asio::awaitable<std::expected<std::string, ReadError>> read_frames(http::Body& body, http::Clock::duration idle,
                                                                         http::Clock::time_point deadline, size_t cap) {
  std::string buffer;
  while (true) {
    // A body that always has a frame ready still ends at the deadline.
    if (http::Clock::now() >= deadline) co_return std::unexpected(ReadError::TimedOut);
    const http::Frame frame = co_await body.next(idle, deadline);
    switch (frame.kind) {
      case http::Frame::Kind::Data:
        // The buffer never exceeds the cap, so the subtraction can't wrap, as adding the two sizes
        // might. With a cap of 100 and 90 bytes held, a frame of 10 fits and one of 11 is refused
        // before it is copied.
        if (frame.bytes.size() > cap - buffer.size()) co_return std::unexpected(ReadError::TooLarge);
        buffer.append(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
        break;
      case http::Frame::Kind::End: co_return buffer;
      case http::Frame::Kind::TimedOut: co_return std::unexpected(ReadError::TimedOut);
      case http::Frame::Kind::Broken: co_return std::unexpected(ReadError::Broken);
    }
  }
}

}  // namespace

Reject reject_of(ReadError error) {
  switch (error) {
    case ReadError::TimedOut: return {408, "timeout"};
    case ReadError::TooLarge: return {413, "too_large"};
    case ReadError::Broken: break;
  }
  return {400, "invalid_request"};
}

// A request without a peer, a peer without a fingerprint and a fingerprint unknown to the gate all
// get the same 401.
std::expected<std::pair<holvane_core::protocol::Fingerprint, gate::GateDevice>, Reject> paired_device(
    gate::PairingGate& gate, const http::Request& request) {
  constexpr Reject kNotPaired{401, "not_paired"};
  if (!request.peer || !request.peer->fingerprint) return std::unexpected(kNotPaired);
  const auto& fingerprint = *request.peer->fingerprint;
  auto device = gate.device(fingerprint);
  if (!device) return std::unexpected(kNotPaired);
  return std::pair{fingerprint, std::move(*device)};
}

boost::asio::awaitable<std::expected<std::string, ReadError>> read_limited(
    std::chrono::steady_clock::duration idle, std::optional<std::chrono::steady_clock::duration> overall, http::Body& body,
    size_t cap) {
  // Without an overall limit the deadline is the largest time point, so only the idle limit can
  // end a slow read.
  const auto deadline = overall ? http::Clock::now() + *overall : http::Clock::time_point::max();
  co_return co_await read_frames(body, idle, deadline, cap);
}

bool is_session_id(std::string_view text) {
  // The exact length is checked first; capital hex digits are refused below.
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void log_blocking_failure(bool panicked) { log::error(kTarget, "a blocking task failed", {{"panicked", panicked}}); }

boost::asio::awaitable<std::optional<holvane_core::ports::DiskSpace>> probe_space(
    runtime::Pool& pool, std::shared_ptr<const holvane_core::ports::DiskProbe> disk, std::filesystem::path folder) {
  if (!disk) co_return std::nullopt;
  // A named job with plain captures: g++ 12 frees a lambda temporary with init-captures inside a
  // co_await expression twice.
  auto probe = [disk, folder] { return disk->space(folder); };
  auto space = co_await sync::blocking(pool, std::move(probe));
  // Empty here means that the job itself failed; the probe's own answer is passed on unchanged.
  if (!space) co_return std::nullopt;
  co_return *space;
}

boost::asio::awaitable<std::optional<Below>> space_below(runtime::Pool& pool,
                                                         std::shared_ptr<const holvane_core::ports::DiskProbe> disk,
                                                         std::filesystem::path folder, uint64_t need) {
  const auto space = co_await probe_space(pool, std::move(disk), std::move(folder));
  // Unknown space doesn't hold anything back. Exactly enough counts as enough: for a need of 500,
  // 500 free bytes give nothing and 499 give a Below.
  if (!space || space->free >= need) co_return std::nullopt;
  co_return Below{space->free, space->total};
}

// Both kinds of index error get the same answer; only the log tells a failed index, with its error
// text, from an unavailable one.
Reject index_reject(std::string_view device_id, const index::IndexError& error) {
  if (error.is<index::IndexError::Failed>()) {
    const std::string text = error.display();
    log::info(kTarget, "the file index failed",
              {{"device_id", device_id}, {"reason", "index_failed"}, {"error", log::ErrorText{text}}});
  } else {
    log::info(kTarget, "the file index is not available", {{"device_id", device_id}, {"reason", "unavailable"}});
  }
  return {500, "index_failed"};
}

}  // namespace holvane_server::sync

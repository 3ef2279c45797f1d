// Small helpers the sync endpoints share: the paired phone behind a request, reading a whole
// body under a cap and time limits, the form of a session id, running blocking work on a pool,
// and the free-space check. Every refusal is a Reject: one status with one fixed error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/ports/disk.hpp"
#include "core/protocol.hpp"
#include "server/gate.hpp"
#include "server/http.hpp"
#include "server/index_error.hpp"
#include "server/runtime.hpp"

namespace holvane_server::sync {

struct Reject {
  uint16_t status = 500;
  std::string_view code;  // fixed lower-snake-case text
  friend bool operator==(const Reject&, const Reject&) = default;
};

enum class ReadError : uint8_t { TimedOut, TooLarge, Broken };
// 408 "timeout", 413 "too_large", 400 "invalid_request".
Reject reject_of(ReadError error);

// The fingerprint and the gate's device of the request's peer, or 401 "not_paired".
std::expected<std::pair<holvane_core::protocol::Fingerprint, gate::GateDevice>, Reject> paired_device(
    gate::PairingGate& gate, const http::Request& request);

// The whole body, with `idle` bounding each frame's wait and `overall` (when given) the whole read.
boost::asio::awaitable<std::expected<std::string, ReadError>> read_limited(
    std::chrono::steady_clock::duration idle, std::optional<std::chrono::steady_clock::duration> overall, http::Body& body,
    size_t cap);

// 32 characters, each "0"-"9" or "a"-"f".
bool is_session_id(std::string_view text);

// Runs `f` on `pool`; a throw (or a pool that dropped the job) is logged as ERROR "a blocking task
// failed" and gives nothing.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(runtime::Pool& pool, F f);

void log_blocking_failure(bool panicked);

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(runtime::Pool& pool, F f) {
  bool panicked = true;
  try {
    co_return co_await runtime::blocking(pool, std::move(f));
  } catch (const runtime::PoolStopped&) {
    panicked = false;
  } catch (...) {
  }
  log_blocking_failure(panicked);
  co_return std::nullopt;
}

// The folder's volume has less than `need` free bytes: its free and total bytes.
struct Below {
  uint64_t free = 0;
  uint64_t total = 0;
};
// The probe's answer for the folder's volume; nothing when it cannot be read or its task failed.
boost::asio::awaitable<std::optional<holvane_core::ports::DiskSpace>> probe_space(
    runtime::Pool& pool, std::shared_ptr<const holvane_core::ports::DiskProbe> disk, std::filesystem::path folder);
// Nothing when the space is enough, cannot be read, or the probe's task failed.
boost::asio::awaitable<std::optional<Below>> space_below(runtime::Pool& pool,
                                                         std::shared_ptr<const holvane_core::ports::DiskProbe> disk,
                                                         std::filesystem::path folder, uint64_t need);

// Logs an index failure of a sync step and gives 500 "index_failed".
Reject index_reject(std::string_view device_id, const index::IndexError& error);

}  // namespace holvane_server::sync

// PUT /v1/sync/files/{session}/{*path}?offset=N: one planned file of the phone's open session,
// from byte N to its end, streamed into its partial file, then checked, placed and recorded.
// POST /v1/sync/commit: the phone ends its session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/sync/state.hpp"
#include "server/http.hpp"

namespace holvane_server::sync {

inline constexpr uint64_t kDrainLimit = 1'048'576;
inline constexpr uint64_t kUploadSpaceMargin = 512'000'000;
inline constexpr uint64_t kUploadSpaceFloor = 2'000'000'000;
// Below this much free space a refused upload is reported to the desktop as a full disk.
inline constexpr uint64_t kLowDisk = 2'512'000'000;
inline constexpr std::chrono::seconds kFrameLimit{30};
inline constexpr uint64_t kReportStep = 8'388'608;
// The stream writes the body in buffers of this size, one write in flight while the next fills.
inline constexpr size_t kWriteBuffer = 2 * 1024 * 1024;
inline constexpr size_t kCommitBodyLimit = 1024;

boost::asio::awaitable<http::Response> upload(http::Request& request, const SyncState& state);
boost::asio::awaitable<http::Response> commit(http::Request& request, const SyncState& state);

// The first Content-Length value when it is non-empty, only digits, and fits in 64 bits.
std::optional<uint64_t> content_length(const http::Headers& headers);

}  // namespace holvane_server::sync

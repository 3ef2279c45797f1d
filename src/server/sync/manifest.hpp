// POST /v1/sync/manifest: a paired phone's offer, checked against its folder and the free space,
// planned against the index and the folder, and opened as the phone's one session.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/sync.hpp"
#include "server/sync/state.hpp"
#include "server/http.hpp"
#include "server/sync/request.hpp"

namespace holvane_server::sync {

inline constexpr uint64_t kManifestSpaceNeed = 2'000'000'000;
inline constexpr std::chrono::seconds kManifestIdleLimit{30};

boost::asio::awaitable<http::Response> manifest(http::Request& request, const SyncState& state);
boost::asio::awaitable<std::expected<holvane_core::protocol::sync::ManifestReply, Reject>> plan_manifest(
    http::Request& request, const SyncState& state);

// Logs the refusal of a device that disappeared meanwhile; 401 "not_paired".
Reject removed_device(std::string_view device_id);

}  // namespace holvane_server::sync

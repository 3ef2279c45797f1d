// The phone-facing HTTP API: the route table, the two middlewares every request passes
// (`close_open_paths` around `gate::require_paired`), and the one shape of every error answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/device.hpp"
#include "server/gate.hpp"
#include "server/http.hpp"
#include "server/sync/state.hpp"

namespace holvane_server::api {

// The state every handler may use.
using SyncState = sync::SyncState;

using Handler = std::function<boost::asio::awaitable<http::Response>(http::Request&, const SyncState&)>;
// The rest of the chain as a middleware sees it.
using Next = http::Next;

class Router {
 public:
  struct Route {
    std::string_view pattern;  // "/v1/sync/files/{session}/{*path}" style
    std::vector<std::string_view> methods;
    Handler handler;
  };
  Router(SyncState state, std::vector<Route> routes) : state_(std::move(state)), routes_(std::move(routes)) {}

  // Always answers; a handler's failure is the caller's (the connection logs it and ends). Matches
  // `request.path` as sent and sets `request.params`; runs `close_open_paths` around
  // `gate::require_paired` for matched paths and the 404 fallback alike, the 405 inside them.
  boost::asio::awaitable<http::Response> handle(http::Request& request) const;

 private:
  boost::asio::awaitable<http::Response> dispatch(const Route* route, http::Request& request) const;

  SyncState state_;
  std::vector<Route> routes_;
};

// The router with all seven routes.
std::shared_ptr<const Router> router(SyncState state);

// The handlers of the open paths and of heartbeat and unpair.
boost::asio::awaitable<http::Response> info(http::Request& request, const SyncState& state);
boost::asio::awaitable<http::Response> pair(http::Request& request, const SyncState& state);
boost::asio::awaitable<http::Response> heartbeat(http::Request& request, const SyncState& state);
boost::asio::awaitable<http::Response> unpair(http::Request& request, const SyncState& state);

// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// How reading a whole body failed.
enum class BodyFailure : uint8_t { TimedOut, TooLarge, Broken };

inline constexpr auto kBodyReadLimit = std::chrono::seconds(10);

// The whole body, at most `limit` bytes, all of it within 10 s of the start. A declared length
// over the limit is refused before anything is read. A request without a body has an empty one.
boost::asio::awaitable<std::expected<std::string, BodyFailure>> read_whole_body(http::Request& request, uint64_t limit);

// A pair request body: strict JSON, an object with the five members (others skipped, none twice)
// or the five values in order in an array, and nothing after it but white space. Nothing when the
// body is not one; why is not told.
std::optional<holvane_core::protocol::device::PairRequest> read_pair_request(std::string_view body);

using http::error_response;
using gate::is_open_path;

// Sets `connection: close` on the response to an open path, whatever its status.
boost::asio::awaitable<http::Response> close_open_paths(http::Request& request, Next next);

}  // namespace holvane_server::api

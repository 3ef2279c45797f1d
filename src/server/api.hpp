// The phone-facing HTTP API: the route table, the two middlewares every request passes
// (`close_open_paths` around `gate::require_paired`), and the one shape of every error answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/gate.hpp"
#include "server/http.hpp"

namespace holvane_server::api {

// The device and inode numbers of the program's data folder, read once at start.
struct DataFolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const DataFolderId&, const DataFolderId&) = default;
};

// The state every handler may use; each member is shared.
struct SyncState {
  std::shared_ptr<gate::PairingGate> gate;
  DataFolderId data_folder;
};

using Handler = std::function<boost::asio::awaitable<http::Response>(http::Request&, const SyncState&)>;
// The rest of the chain as a middleware sees it.
using Next = std::function<boost::asio::awaitable<http::Response>(http::Request&)>;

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

// `status` with the body {"error":"<code>"} as application/json.
http::Response error_response(uint16_t status, std::string_view code);

// Exactly "/v1/info" or "/v1/pair".
bool is_open_path(std::string_view path);

// Sets `connection: close` on the response to an open path, whatever its status.
boost::asio::awaitable<http::Response> close_open_paths(http::Request& request, Next next);

}  // namespace holvane_server::api

namespace holvane_server::gate {

// Open paths pass untouched. Any other path passes only for a peer whose certificate `is_paired`
// accepts, after `seen`; everyone else gets 401 "not_paired" without running `next`.
boost::asio::awaitable<http::Response> require_paired(PairingGate& gate, http::Request& request, api::Next next);

}  // namespace holvane_server::gate

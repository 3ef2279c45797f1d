// GET /v1/info, POST /v1/heartbeat and POST /v1/unpair. None of them logs: info tells anyone the
// API version and only a paired phone the computer's name; a heartbeat's effect is the `seen` of
// the middleware in front of it; unpair hands the request to the desktop and reports its answer.
#include <string>

#include "server/api.hpp"

namespace holvane_server::api {

namespace {

namespace asio = boost::asio;

// The version of this API, sent as a JSON number.
constexpr int kApiVersion = 1;

}  // namespace

asio::awaitable<http::Response> info(http::Request& request, const SyncState& state) {
  http::Response response{.status = 200};
  response.set("content-type", "application/json");
  response.body = "{\"v\":" + std::to_string(kApiVersion);
  if (request.peer && request.peer->fingerprint && state.gate->is_paired(*request.peer->fingerprint)) {
    response.body += ",\"name\":" + json_string(state.gate->desktop_name());
  }
  response.body += '}';
  co_return response;
}

asio::awaitable<http::Response> heartbeat(http::Request&, const SyncState&) { co_return http::Response{.status = 204}; }

asio::awaitable<http::Response> unpair(http::Request& request, const SyncState& state) {
  if (!request.peer || !request.peer->fingerprint) co_return error_response(401, "not_paired");
  const auto fingerprint = *request.peer->fingerprint;
  // Only an empty body is accepted: a single byte is already too large.
  const auto body = co_await read_whole_body(request, 0);
  if (!body) {
    switch (body.error()) {
      case BodyFailure::TimedOut: co_return error_response(408, "timeout");
      case BodyFailure::TooLarge: co_return error_response(413, "too_large");
      case BodyFailure::Broken: co_return error_response(400, "invalid_request");
    }
  }
  gate::Pending<gate::UnpairOutcome> pending = state.gate->unpair(fingerprint);
  const gate::UnpairOutcome outcome = co_await pending.wait();
  if (outcome == gate::UnpairOutcome::Acknowledged) co_return http::Response{.status = 204};
  co_return error_response(503, "unavailable");
}

}  // namespace holvane_server::api

/*
 * Picks a handler by the request's path and runs it behind two layers. `router` builds the table;
 * `handle` takes the first route that matches, stores the captured parameters in the request and
 * wraps `dispatch` in the gate's check, and that in `close_open_paths`. An unmatched path goes the
 * same way, so the gate sees it before `dispatch` can answer 404.
 */
#include "server/api.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "server/sync/manifest.hpp"
#include "server/sync/upload.hpp"

namespace holvane_server::api {

namespace {

namespace asio = boost::asio;
using Params = std::vector<std::pair<std::string, std::string>>;

// Literal text matches as sent; "{name}" takes one non-empty segment; "{*name}" takes the
// non-empty rest of the path, slashes included, and ends the pattern.
bool match(std::string_view pattern, std::string_view path, Params& params) {
  // `p` walks the pattern and `q` the path: "/v1/sync/files/ab/x/y.jpg" against the upload route
  // gives session "ab" and path "x/y.jpg".
  size_t p = 0;
  size_t q = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '{') {
      const size_t brace = std::min(pattern.find('{', p), pattern.size());
      const std::string_view literal = pattern.substr(p, brace - p);
      // `q` only moves over text that matched, so it never passes the path's end, where `substr`
      // would throw.
      if (path.substr(q, literal.size()) != literal) return false;
      p = brace;
      q += literal.size();
      continue;
    }
    // Patterns must close each brace: without one `close` is npos, and `close + 1` would wrap to
    // 0.
    const size_t close = pattern.find('}', p);
    std::string_view name = pattern.substr(p + 1, close - p - 1);
    if (name.starts_with('*')) {
      if (q >= path.size()) return false;
      params.emplace_back(std::string(name.substr(1)), std::string(path.substr(q)));
      return true;
    }
    const size_t end = std::min(path.find('/', q), path.size());
    // An empty segment is no match, as in "/v1/sync/files//x".
    if (end == q) return false;
    params.emplace_back(std::string(name), std::string(path.substr(q, end - q)));
    p = close + 1;
    q = end;
  }
  // The path must be used up too: "/v1/info/" does not match "/v1/info".
  return q == path.size();
}

std::string allow_text(const std::vector<std::string_view>& methods) {
  std::string out;
  for (const auto method : methods) {
    if (!out.empty()) out += ", ";
    out += method;
  }
  return out;
}

}  // namespace

asio::awaitable<http::Response> Router::handle(http::Request& request) const {
  const Route* route = nullptr;
  Params params;
  for (const Route& candidate : routes_) {
    // A candidate that failed halfway may have left parameters behind.
    params.clear();
    if (match(candidate.pattern, request.path, params)) {
      route = &candidate;
      break;
    }
  }
  request.params = route ? std::move(params) : Params{};

  Next inner = [this, route](http::Request& req) { return dispatch(route, req); };
  Next guarded = [this, inner = std::move(inner)](http::Request& req) { return gate::require_paired(*state_.gate, req, inner); };
  co_return co_await close_open_paths(request, std::move(guarded));
}

asio::awaitable<http::Response> Router::dispatch(const Route* route, http::Request& request) const {
  if (!route) co_return http::Response{.status = 404};
  // Methods are compared exactly and HEAD is not implied by GET, so a route that answers HEAD must
  // list it.
  if (std::find(route->methods.begin(), route->methods.end(), request.method) == route->methods.end()) {
    http::Response response{.status = 405};
    response.set("allow", allow_text(route->methods));
    co_return response;
  }
  co_return co_await route->handler(request, state_);
}

std::shared_ptr<const Router> router(SyncState state) {
  // `pair` dereferences the limiter without a check, so one must exist before the state is stored.
  if (!state.pair_limiter) state.pair_limiter = std::make_shared<pair_limit::PairLimiter>();
  std::vector<Router::Route> routes;
  routes.push_back({"/v1/info", {"GET", "HEAD"}, info});
  routes.push_back({"/v1/pair", {"POST"}, pair});
  routes.push_back({"/v1/heartbeat", {"POST"}, heartbeat});
  routes.push_back({"/v1/unpair", {"POST"}, unpair});
  routes.push_back({"/v1/sync/manifest", {"POST"}, sync::manifest});
  routes.push_back({"/v1/sync/files/{session}/{*path}", {"PUT"}, sync::upload});
  routes.push_back({"/v1/sync/commit", {"POST"}, sync::commit});
  return std::make_shared<const Router>(std::move(state), std::move(routes));
}

// `next` is taken by value: the coroutine's frame then keeps the closure and the `inner` within it
// alive until the response is ready.
asio::awaitable<http::Response> close_open_paths(http::Request& request, Next next) {
  const bool open = is_open_path(request.path);
  http::Response response = co_await next(request);
  if (open) response.set("connection", "close");
  co_return response;
}

}  // namespace holvane_server::api

#include "server/gate.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace holvane_server::gate {

namespace {

namespace log = holvane_base::log;

constexpr std::string_view kTarget = "holvane_server::gate";
// A path is chosen by the peer; log lines keep only its start.
constexpr size_t kLoggedPathCap = 512;

std::string_view capped(std::string_view text, size_t cap) {
  if (text.size() <= cap) return text;
  size_t end = cap;
  // Back off to the start of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The peer's address as an optional socket address is written in debug form.
std::string peer_debug(const std::optional<PeerDevice>& peer) {
  if (!peer) return "None";
  const auto& address = peer->addr.address();
  if (address.is_v4()) return fmt::format("Some({}:{})", address.to_v4().to_string(), peer->addr.port());
  const auto v6 = address.to_v6();
  const auto plain = boost::asio::ip::address_v6(v6.to_bytes());
  if (v6.scope_id() != 0) return fmt::format("Some([{}%{}]:{})", plain.to_string(), v6.scope_id(), peer->addr.port());
  return fmt::format("Some([{}]:{})", plain.to_string(), peer->addr.port());
}

}  // namespace

bool is_open_path(std::string_view path) { return path == "/v1/info" || path == "/v1/pair"; }

boost::asio::awaitable<http::Response> require_paired(PairingGate& gate, http::Request& request, http::Next next) {
  if (is_open_path(request.path)) co_return co_await next(request);
  if (request.peer && request.peer->fingerprint && gate.is_paired(*request.peer->fingerprint)) {
    gate.seen(*request.peer->fingerprint);
    co_return co_await next(request);
  }
  const std::string peer = peer_debug(request.peer);
  log::debug(kTarget, "refused a request from an unpaired peer",
             {{"peer", log::DisplayText{peer}}, {"path", capped(request.path, kLoggedPathCap)}});
  co_return http::error_response(401, "not_paired");
}

}  // namespace holvane_server::gate

// POST /v1/pair: the one request through which a peer that is not paired makes the desktop act.
// Checks run in a fixed order (limiter, certificate, body, JSON, validation) before the gate is
// asked; nothing of the body, the token or why a check failed reaches the reply or the log.
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/protocol.hpp"
#include "server/api.hpp"

namespace holvane_server::api {

namespace {

namespace asio = boost::asio;
namespace log = holvane_base::log;
namespace device = holvane_core::protocol::device;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "holvane_server::api";
constexpr uint64_t kPairBodyLimit = 4096;

// The members of a pair request; also their order in the positional form.
enum class Field : uint8_t { Token, Name, Model, AndroidVersion, Kind, Skip, None, Record, Invalid };
constexpr uint8_t kFieldCount = 5;
constexpr uint8_t kAllFields = (1u << kFieldCount) - 1;

Field field_named(std::string_view key) {
  if (key == "token") return Field::Token;
  if (key == "name") return Field::Name;
  if (key == "model") return Field::Model;
  if (key == "android_version") return Field::AndroidVersion;
  if (key == "kind") return Field::Kind;
  return Field::Skip;
}

// One flat record: every member a string, unknown members skipped whatever they hold.
class PairReader {
 public:
  device::PairRequest request;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(); }
  bool binary(Json::binary_t&) { return false; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The lexer has resolved escapes and checked the UTF-8.
  bool string(std::string& value) {
    if (skip_depth_ > 0) return true;
    switch (expected()) {
      case Field::Skip: break;
      case Field::Token: request.token = std::move(value); break;
      case Field::Name: request.name = std::move(value); break;
      case Field::Model: request.model = std::move(value); break;
      case Field::AndroidVersion: request.android_version = std::move(value); break;
      case Field::Kind: {
        const auto kind = device::kind_from_text(value);
        if (!kind) return false;
        request.kind = *kind;
        break;
      }
      default: return false;
    }
    return consumed();
  }

  bool start_object(size_t) { return start(Form::Object); }
  bool start_array(size_t) { return start(Form::Array); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    const Field field = field_named(name);
    if (field != Field::Skip) {
      const uint8_t bit = static_cast<uint8_t>(1u << static_cast<uint8_t>(field));
      if ((seen_ & bit) != 0) return false;
      seen_ |= bit;
    }
    pending_ = field;
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

 private:
  enum class Form : uint8_t { None, Object, Array };

  Field expected() const {
    switch (form_) {
      case Form::None: return done_ ? Field::Invalid : Field::Record;
      case Form::Object: return pending_;
      case Form::Array: return position_ < kFieldCount ? static_cast<Field>(position_) : Field::Invalid;
    }
    return Field::Invalid;
  }

  bool start(Form form) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (expected()) {
      case Field::Skip: skip_depth_ = 1; return true;
      case Field::Record: form_ = form; return true;
      default: return false;
    }
  }

  bool end() {
    if (skip_depth_ > 0) return --skip_depth_ > 0 || consumed();
    const bool whole = form_ == Form::Object ? seen_ == kAllFields : position_ == kFieldCount;
    form_ = Form::None;
    done_ = true;
    return whole;
  }

  bool scalar() {
    if (skip_depth_ > 0) return true;
    return expected() == Field::Skip && consumed();
  }

  bool consumed() {
    if (form_ == Form::Array) ++position_;
    pending_ = Field::None;
    return true;
  }

  Form form_ = Form::None;
  Field pending_ = Field::None;
  uint8_t seen_ = 0;
  uint8_t position_ = 0;
  size_t skip_depth_ = 0;
  bool done_ = false;
};

// An IP address as text, without an IPv6 scope.
std::string ip_text(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  return asio::ip::address_v6(ip.to_v6().to_bytes()).to_string();
}

// "192.0.2.1:5000", "[::1]:5000", "[fe80::1%2]:5000".
std::string socket_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto& ip = endpoint.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip_text(ip), endpoint.port());
  if (const auto scope = ip.to_v6().scope_id(); scope != 0) return fmt::format("[{}%{}]:{}", ip_text(ip), scope, endpoint.port());
  return fmt::format("[{}]:{}", ip_text(ip), endpoint.port());
}

struct Refusal {
  uint16_t status;
  std::string_view code;
};

// The answer to each refusal of the gate, by the outcome's number; Accepted (0) has none.
constexpr Refusal kRefusals[] = {{0, ""}, {403, "invalid_token"}, {409, "too_many_devices"}, {403, "pair_denied"}, {503, "unavailable"}};
static_assert(std::size(kRefusals) == std::variant_size_v<decltype(device::PairOutcome::value)>);

// The gate's answer, or how the peer left (or that it sent more) first; the loser is cancelled.
asio::awaitable<std::variant<device::PairOutcome, std::string>> answer_unless_gone(gate::Pending<device::PairOutcome>& pending, http::Body* body) {
  if (body == nullptr) co_return co_await pending.wait();
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (pending.wait() || body->peer_gone());
}

// The limiter's refusal, or nothing when the attempt was let through and recorded.
std::optional<http::Response> limit(pair_limit::PairLimiter& limiter, const asio::ip::address& ip) {
  const auto allowed = limiter.check(ip, limiter.now());
  if (allowed) return std::nullopt;
  const std::string shown = ip_text(ip);
  log::debug(kTarget, "refused a pair request: too many attempts", {{"peer", log::DisplayText{shown}}});
  http::Response response = error_response(429, "too_many_attempts");
  response.set("retry-after", std::to_string(allowed.error().retry_after_secs));
  return response;
}

http::Response body_refusal(BodyFailure failure, std::string_view peer) {
  const log::DisplayText field{peer};
  switch (failure) {
    case BodyFailure::TimedOut:
      log::debug(kTarget, "pair request body timed out", {{"peer", field}});
      return error_response(408, "timeout");
    case BodyFailure::TooLarge:
      log::debug(kTarget, "pair request body too large", {{"peer", field}});
      return error_response(413, "too_large");
    case BodyFailure::Broken: break;
  }
  log::debug(kTarget, "pair request body could not be read", {{"peer", field}});
  return error_response(400, "invalid_request");
}

// The body read, parsed and validated, or the refusal. Parsing and validation fail alike.
std::expected<device::ValidPairRequest, http::Response> valid_request(std::string_view body, std::string_view peer) {
  if (const auto parsed = read_pair_request(body)) {
    if (auto valid = parsed->validate()) return std::move(*valid);
  }
  log::debug(kTarget, "pair request is invalid", {{"peer", log::DisplayText{peer}}});
  return std::unexpected(error_response(400, "invalid_request"));
}

asio::awaitable<std::expected<device::ValidPairRequest, http::Response>> read_valid_request(http::Request& request, std::string_view peer) {
  const auto body = co_await read_whole_body(request, kPairBodyLimit);
  if (!body) co_return std::unexpected(body_refusal(body.error(), peer));
  co_return valid_request(*body, peer);
}

http::Response answer(const device::PairOutcome& outcome, const holvane_core::protocol::Fingerprint& fingerprint, std::string_view peer,
                      gate::PairingGate& gate) {
  if (const auto* accepted = std::get_if<device::PairOutcome::Accepted>(&outcome.value)) {
    const std::string hex = holvane_core::protocol::fingerprint_hex(fingerprint);
    log::info(kTarget, "paired a device", {{"device_id", accepted->device_id.str()}, {"fingerprint", hex}});
    const std::string name = gate.desktop_name();
    http::Response response{.status = 200};
    response.set("content-type", "application/json");
    response.body = "{\"device_id\":" + json_string(accepted->device_id.str()) + ",\"name\":" + json_string(name) + "}";
    return response;
  }
  const Refusal refusal = kRefusals[outcome.value.index()];
  log::debug(kTarget, "refused a pair request", {{"peer", log::DisplayText{peer}}, {"outcome", refusal.code}});
  return error_response(refusal.status, refusal.code);
}

}  // namespace

std::optional<device::PairRequest> read_pair_request(std::string_view body) {
  // The parser would skip a byte order mark; JSON allows only white space around the value.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return std::nullopt;
  PairReader reader;
  if (!Json::sax_parse(body.data(), body.data() + body.size(), &reader, Json::input_format_t::json, true, false)) return std::nullopt;
  return std::move(reader.request);
}

asio::awaitable<http::Response> pair(http::Request& request, const SyncState& state) {
  const asio::ip::address ip = request.peer ? request.peer->addr.address() : asio::ip::address(asio::ip::address_v4::any());
  if (auto refused = limit(*state.pair_limiter, ip)) co_return std::move(*refused);
  if (!request.peer || !request.peer->fingerprint) co_return error_response(400, "client_certificate_required");
  const holvane_core::protocol::Fingerprint fingerprint = *request.peer->fingerprint;
  const std::string peer = socket_text(request.peer->addr);

  auto valid = co_await read_valid_request(request, peer);
  if (!valid) co_return std::move(valid.error());

  gate::Pending<device::PairOutcome> pending = state.gate->pair(std::move(*valid), fingerprint);
  const auto outcome = co_await answer_unless_gone(pending, request.body);
  if (const auto* left = std::get_if<std::string>(&outcome)) {
    // The peer left (or sent more) while the desktop was asked: the attempt is withdrawn, and the
    // answer goes to a connection that is closing.
    { auto withdrawn = std::move(pending); }
    log::debug(kTarget, "withdrew a pair request: the peer left", {{"peer", log::DisplayText{peer}}, {"reason", log::DisplayText{*left}}});
    co_return error_response(503, "unavailable");
  }
  co_return answer(std::get<device::PairOutcome>(outcome), fingerprint, peer, *state.gate);
}

}  // namespace holvane_server::api

// The request and response as handlers see them, kept free of the HTTP library so that only the
// connection code compiles it. A request's body is read frame by frame through its `Body`, whose
// deadlines are the caller's; no route gets a body limit it did not set itself.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/protocol.hpp"

namespace holvane_server::http {

using Clock = std::chrono::steady_clock;

// One step of reading a body. The bytes of a Data frame stay valid until the next call.
struct Frame {
  enum class Kind : uint8_t { Data, End, Broken, TimedOut };
  Kind kind = Kind::End;
  std::span<const uint8_t> bytes;
};

class Body {
 public:
  virtual ~Body() = default;

  // The next frame: TimedOut when no byte came within `idle` or `deadline` passed first; Broken when
  // the stream failed or the framing was bad. The first call answers "Expect: 100-continue".
  // After End, Broken or TimedOut, every later call gives the same kind again.
  virtual boost::asio::awaitable<Frame> next(Clock::duration idle, Clock::time_point deadline) = 0;

  // The next frame when it is at hand without waiting: bytes already received, or the body's end or
  // failure; nothing when a read would have to wait or an interim answer is due first. Frames
  // taken here are gone for `next` as well. A body that cannot tell gives nothing.
  virtual std::optional<Frame> poll() { return std::nullopt; }
  // Sends the interim answer "Expect: 100-continue" asks for, when it is still due; the first
  // `next` sends it otherwise. A failed write breaks the body.
  virtual boost::asio::awaitable<void> send_continue() { co_return; }
  // Waits up to `limit` for more of the body to be at hand for `poll`; false when nothing came
  // (or the body cannot tell). Reads nothing.
  virtual boost::asio::awaitable<bool> more_within(Clock::duration limit) {
    (void)limit;
    co_return false;
  }

  // Completes once the peer has closed or reset the connection or sent anything further, and says
  // which, for the log; a wake-up with nothing behind it does not count. Cancellable, so it can be
  // raced against a wait with `||`. Only for a request whose body has been read to its end.
  virtual boost::asio::awaitable<std::string> peer_gone() = 0;

  // The body's announced length; none for a chunked body.
  virtual std::optional<uint64_t> content_length() const = 0;
  virtual bool chunked() const = 0;
  // True once End was given.
  virtual bool finished() const = 0;
};

// Attached by the connection task to every request. A fingerprint does not mean paired.
struct PeerDevice {
  boost::asio::ip::tcp::endpoint addr;
  std::optional<holvane_core::protocol::Fingerprint> fingerprint;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent: "GET", "POST", …
  std::string target;  // as sent, an absolute form reduced to its path and query
  std::string path;    // the target up to '?', not decoded
  std::optional<std::string> query;  // after the first '?'
  unsigned version = 11;             // 10 or 11
  Headers headers;
  std::optional<PeerDevice> peer;
  Body* body = nullptr;  // valid while the handler runs
  // The matched route's parameters in pattern order, as sent; set by the router.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // The parameter percent-decoded; none when it is absent or its decoded bytes are not UTF-8.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;  // written as given; Date and Content-Length are added by the connection
  std::string body;

  // Replaces every value of `name` (ASCII case ignored) with one.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The rest of a request's handling as a middleware sees it.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;

// `status` with the body {"error":"<code>"} as application/json: the one shape of every error answer.
Response error_response(uint16_t status, std::string_view code);

}  // namespace holvane_server::http

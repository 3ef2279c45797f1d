// The only translation unit that compiles Beast with TLS and coroutines.
#include "server/serve.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "core/protocol.hpp"

namespace holvane_server::serve {

namespace ascii = holvane_base::ascii;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace log = holvane_base::log;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "holvane_server::serve";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHandshakeLimit = 10s;
constexpr auto kHeadLimit = 10s;
constexpr size_t kHeadBytes = 16 * 1024;
// Uploads stream through this buffer; the head alone is capped at kHeadBytes by the parser.
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kBodyChunk = 256 * 1024;
// A peer that stops reading a response loses its connection after this long.
constexpr auto kWriteStall = 30s;
// For close_notify to go out.
constexpr auto kShutdownWait = 1s;
// What a lingering close reads and drops at a time.
constexpr size_t kLingerChunk = 64 * 1024;
constexpr auto kAcceptPause = 100ms;
// While a request waits for the desktop: looks at the peer are at least kLookGap apart, and one
// comes at least every kLookAgain even without a wake-up.
constexpr auto kLookGap = 10ms;
constexpr auto kLookAgain = 1s;

using Stream = beast::ssl_stream<beast::tcp_stream>;

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once per second.
std::string date_header() {
  static std::mutex mutex;
  static time_t cached_second = -1;
  static std::string cached;
  const time_t now = std::time(nullptr);
  std::lock_guard lock(mutex);
  if (now != cached_second) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm utc{};
    gmtime_r(&now, &utc);
    cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                         utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached_second = now;
  }
  return cached;
}

// "http://host/path?q" → "/path?q"; other forms are kept.
std::string origin_form(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ascii::iequals(target.substr(0, scheme.size()), scheme)) {
      const size_t slash = target.find('/', scheme.size());
      const size_t query = target.find('?', scheme.size());
      if (slash == std::string_view::npos && query == std::string_view::npos) return "/";
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
        return "/" + std::string(target.substr(query));
      }
      return std::string(target.substr(slash));
    }
  }
  return std::string(target);
}

// State a connection's timers and deadline handlers share with its coroutine.
struct Connection {
  // The buffer's room is reserved: Beast sizes each read by it, 512 bytes when it is empty.
  Connection(tcp::socket socket, asio::ssl::context& tls) : stream(beast::tcp_stream(std::move(socket)), tls), timer(stream.get_executor()) {
    buffer.reserve(kReadBuffer);
  }
  Stream stream;
  beast::flat_buffer buffer{kReadBuffer};
  asio::steady_timer timer;
  // The body read in progress must end by `watch_until` (max when none is watched); the timer is
  // pending for `timer_at`.
  http::Clock::time_point watch_until = http::Clock::time_point::max();
  http::Clock::time_point timer_at;
  bool timer_pending = false;
  bool read_timed_out = false;

  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
};

// Reads one request's body frame by frame under the caller's deadlines, with a timer of our own
// that cancels the socket, so a time-out still leaves the connection able to answer 408.
class BodyReader final : public http::Body {
 public:
  BodyReader(std::shared_ptr<Connection> conn, bhttp::request_parser<bhttp::empty_body>&& head, bool expect_continue)
      : conn_(std::move(conn)), parser_(std::move(head)), expect_continue_(expect_continue) {
    parser_.body_limit(boost::none);
    if (parser_.is_done()) state_ = http::Frame::Kind::End;
    if (parser_.content_length()) content_length_ = *parser_.content_length();
    chunked_ = parser_.chunked();
    if (!chunked_ && content_length_) remaining_ = *content_length_;
  }

  asio::awaitable<http::Frame> next(http::Clock::duration idle, http::Clock::time_point deadline) override {
    if (state_) co_return http::Frame{*state_, {}};
    // The stop that came with the last frame's bytes.
    if (pending_) co_return finish(*pending_);
    if (expect_continue_) {
      co_await send_continue();
      if (state_) co_return http::Frame{*state_, {}};
    }
    chunk_.resize(kBodyChunk);
    const auto now = http::Clock::now();
    if (now >= deadline) co_return finish(http::Frame::Kind::TimedOut);
    arm(std::min(deadline, now + idle));
    // The first read waits; the ones after it take only what is already at hand, without waiting
    // (the socket is non-blocking), so a fast peer costs one wake-up per chunk rather than one per
    // TLS record.
    size_t total = 0;
    std::optional<http::Frame::Kind> stop;
    if (!chunked_) {
      total = take_buffered();
      while (remaining_ > 0 && total < chunk_.size()) {
        boost::system::error_code ec;
        size_t n = 0;
        if (total == 0) {
          std::tie(ec, n) = co_await conn_->stream.async_read_some(direct_space(total), kTuple);
        } else {
          n = conn_->stream.read_some(direct_space(total), ec);
        }
        if (!landed_direct(ec, n, total, stop)) break;
      }
    }
    while (chunked_ && !parser_.is_done() && total < chunk_.size()) {
      aim(total);
      boost::system::error_code ec;
      if (total == 0) {
        auto [read_ec, n] = co_await bhttp::async_read_some(conn_->stream, conn_->buffer, parser_, kTuple);
        ec = read_ec;
      } else {
        bhttp::read_some(conn_->stream, conn_->buffer, parser_, ec);
      }
      if (!landed(ec, total, stop)) break;
    }
    disarm();
    if (total > 0) {
      pending_ = stop;
      co_return http::Frame{http::Frame::Kind::Data, std::span<const uint8_t>(chunk_.data(), total)};
    }
    if (stop) co_return finish(*stop);
    co_return finish(http::Frame::Kind::End);
  }

  asio::awaitable<void> send_continue() override {
    if (!expect_continue_ || state_) co_return;
    expect_continue_ = false;
    bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, 11};
    beast::get_lowest_layer(conn_->stream).expires_after(kWriteStall);
    auto [ec, n] = co_await bhttp::async_write(conn_->stream, interim, kTuple);
    beast::get_lowest_layer(conn_->stream).expires_never();
    if (ec) finish(http::Frame::Kind::Broken);
  }

  std::optional<http::Frame> poll() override {
    if (state_) return http::Frame{*state_, {}};
    if (pending_) return finish(*pending_);
    if (expect_continue_) return std::nullopt;
    chunk_.resize(kBodyChunk);
    size_t total = 0;
    std::optional<http::Frame::Kind> stop;
    if (!chunked_) {
      total = take_buffered();
      while (remaining_ > 0 && total < chunk_.size()) {
        boost::system::error_code ec;
        const size_t n = conn_->stream.read_some(direct_space(total), ec);
        if (!landed_direct(ec, n, total, stop)) break;
      }
    }
    while (chunked_ && !parser_.is_done() && total < chunk_.size()) {
      aim(total);
      boost::system::error_code ec;
      bhttp::read_some(conn_->stream, conn_->buffer, parser_, ec);
      if (!landed(ec, total, stop)) break;
    }
    if (total > 0) {
      pending_ = stop;
      return http::Frame{http::Frame::Kind::Data, std::span<const uint8_t>(chunk_.data(), total)};
    }
    if (stop) return finish(*stop);
    if (chunked_ ? parser_.is_done() : remaining_ == 0) return finish(http::Frame::Kind::End);
    return std::nullopt;
  }

  asio::awaitable<bool> more_within(http::Clock::duration limit) override {
    if (state_ || pending_ || conn_->buffer.size() > 0 || SSL_pending(conn_->stream.native_handle()) > 0) co_return true;
    co_return co_await readable_within(limit);
  }

  // A socket that reports readable proves nothing: the wake-up may be stale, or the record behind it
  // may carry no application data (a KeyUpdate). So each wake-up is followed by a look through TLS,
  // and a look that finds the peer still there waits again. The looks are paced, so a socket that
  // kept reporting readable would cost one look per kLookGap; the wait is bounded, so a wake-up
  // lost between a look and the wait that follows it is made up for by the next look.
  asio::awaitable<std::string> peer_gone() override {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
      if (auto left = departure()) co_return std::move(*left);
      co_await readable_within(kLookAgain);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::string();
      pause.expires_after(kLookGap);
      co_await pause.async_wait(kTuple);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::string();
    }
  }

  std::optional<uint64_t> content_length() const override { return content_length_; }
  bool chunked() const override { return chunked_; }
  bool finished() const override { return state_ == http::Frame::Kind::End; }
  bool broken() const { return state_ && *state_ != http::Frame::Kind::End; }

 private:
  static bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

  // Whether the socket reported readable within `limit`. Reads nothing.
  asio::awaitable<bool> readable_within(http::Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer gap(co_await asio::this_coro::executor, limit);
    const auto first = co_await (conn_->socket().async_wait(tcp::socket::wait_read, kTuple) || gap.async_wait(kTuple));
    co_return first.index() == 0;
  }

  // How the peer left after its request, from what a read through TLS finds without waiting;
  // nothing while it is still there and silent. A byte read is kept in the connection's buffer.
  std::optional<std::string> departure() {
    if (conn_->buffer.size() > 0) return "sent more after its request";
    boost::system::error_code ec;
    const size_t n = conn_->stream.read_some(conn_->buffer.prepare(1), ec);
    conn_->buffer.commit(n);
    if (n > 0) return "sent more after its request";
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof) return "closed the connection";
    if (ec == asio::ssl::error::stream_truncated) return "closed the connection without close_notify";
    if (ec == asio::error::connection_reset) return "reset the connection";
    if (ec) return ec.message();
    return std::nullopt;
  }

  // The next read goes into the chunk after its first `total` bytes.
  void aim(size_t total) {
    parser_.get().body().data = chunk_.data() + total;
    parser_.get().body().size = chunk_.size() - total;
  }
  // A body framed by its length is read without the parser: the bytes that came with the head (and
  // no byte past the body) from the connection's buffer, then straight from the stream into the
  // chunk. Gives the chunk's fill.
  size_t take_buffered() {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({remaining_, conn_->buffer.size(), chunk_.size()}));
    if (n == 0) return 0;
    asio::buffer_copy(asio::buffer(chunk_.data(), n), conn_->buffer.data());
    conn_->buffer.consume(n);
    remaining_ -= n;
    return n;
  }
  asio::mutable_buffer direct_space(size_t total) {
    return asio::buffer(chunk_.data() + total, static_cast<size_t>(std::min<uint64_t>(chunk_.size() - total, remaining_)));
  }
  bool landed_direct(boost::system::error_code ec, size_t n, size_t& total, std::optional<http::Frame::Kind>& stop) {
    total += n;
    remaining_ -= n;
    return read_on(ec, stop);
  }

  // After one read: the chunk's new fill, and whether to read on.
  bool landed(boost::system::error_code ec, size_t& total, std::optional<http::Frame::Kind>& stop) {
    total = chunk_.size() - parser_.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    return read_on(ec, stop);
  }

  // Whether to read on after a read that ended with `ec`; `stop` tells why the reads end early,
  // when they do for a reason other than nothing more being at hand.
  bool read_on(boost::system::error_code ec, std::optional<http::Frame::Kind>& stop) const {
    if (conn_->read_timed_out) {
      stop = http::Frame::Kind::TimedOut;
      return false;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
      stop = http::Frame::Kind::Broken;
      return false;
    }
    return true;
  }

  http::Frame finish(http::Frame::Kind kind) {
    state_ = kind;
    return http::Frame{kind, {}};
  }

  // Watches the reads until `until`. The timer is set again only when it would fire too late; one
  // that fires early sees the watch moved on and waits again, so steady reading costs no timer call.
  void arm(http::Clock::time_point until) {
    conn_->read_timed_out = false;
    conn_->watch_until = until;
    if (conn_->timer_pending && conn_->timer_at <= until) return;
    start_watch(conn_, until);
  }

  static void start_watch(const std::shared_ptr<Connection>& conn, http::Clock::time_point at) {
    conn->timer_at = at;
    conn->timer_pending = true;
    conn->timer.expires_at(at);
    conn->timer.async_wait([conn](const boost::system::error_code& ec) {
      // A wait replaced by a newer one leaves the state to that one.
      if (ec == asio::error::operation_aborted) return;
      conn->timer_pending = false;
      if (ec || conn->watch_until == http::Clock::time_point::max()) return;
      if (http::Clock::now() < conn->watch_until) {
        start_watch(conn, conn->watch_until);
        return;
      }
      conn->read_timed_out = true;
      boost::system::error_code ignored;
      conn->socket().cancel(ignored);
    });
  }

  bool disarm() {
    conn_->watch_until = http::Clock::time_point::max();
    return conn_->read_timed_out;
  }

  std::shared_ptr<Connection> conn_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  bool expect_continue_;
  std::optional<http::Frame::Kind> state_;
  std::optional<http::Frame::Kind> pending_;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // of a body framed by its length
  std::vector<uint8_t> chunk_;
};

http::Request to_request(const bhttp::request_parser<bhttp::empty_body>& parser, const gate::PeerDevice& peer) {
  const auto& head = parser.get();
  http::Request request;
  request.method = std::string(head.method_string());
  request.target = origin_form(head.target());
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  request.version = head.version();
  for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.peer = peer;
  return request;
}

bool wants_continue(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& head = parser.get();
  if (head.version() < 11) return false;
  const auto it = head.find(bhttp::field::expect);
  return it != head.end() && ascii::iequals(it->value(), "100-continue");
}

// Whether the head's framing is one this server reads: no Transfer-Encoding, or on HTTP/1.1 one
// field that is exactly "chunked" and no Content-Length beside it. Beast takes any other coding as
// "no body" (or lets a Content-Length frame it), and the body would then be read as the next request.
bool framing_taken(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& head = parser.get();
  const auto codings = head.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second || head.version() < 11) return false;
  if (head.find(bhttp::field::content_length) != head.end()) return false;
  const bhttp::token_list tokens{codings.first->value()};
  auto it = tokens.begin();
  if (it == tokens.end() || !ascii::iequals(*it, "chunked")) return false;
  return ++it == tokens.end();
}

bhttp::response<bhttp::string_body> to_beast(http::Response&& response, bool head_only, bool close) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), 11};
  for (auto& [name, value] : response.headers) {
    if (ascii::iequals(name, "date") || ascii::iequals(name, "content-length") || (close && ascii::iequals(name, "connection"))) continue;
    out.insert(name, value);
  }
  out.set(bhttp::field::date, date_header());
  if (close) out.set(bhttp::field::connection, "close");
  const bool no_length = response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);
  if (!no_length) out.set(bhttp::field::content_length, std::to_string(response.body.size()));
  if (!head_only && !no_length) out.body() = std::move(response.body);
  return out;
}

// A best-effort answer to a head that cannot be parsed; the connection ends after it. Whether it
// was written.
asio::awaitable<bool> answer_bad_head(Connection& conn, unsigned status) {
  http::Response response;
  response.status = status;
  auto out = to_beast(std::move(response), false, true);
  beast::get_lowest_layer(conn.stream).expires_after(1s);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, out, kTuple);
  beast::get_lowest_layer(conn.stream).expires_never();
  co_return !ec;
}

// The connections in a lingering close; stopping the server ends them at once.
class Lingering {
 public:
  using Entry = std::list<std::weak_ptr<Connection>>::iterator;

  // Registers `conn`; nothing once the server has stopped.
  std::optional<Entry> enter(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    return conns_.insert(conns_.end(), conn);
  }
  void leave(Entry entry) {
    std::lock_guard lock(mutex_);
    conns_.erase(entry);
  }
  // Closes every registered socket on its own connection's strand.
  void stop() {
    std::list<std::weak_ptr<Connection>> conns;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      conns = conns_;
    }
    for (const auto& weak : conns) {
      auto conn = weak.lock();
      if (!conn) continue;
      auto executor = conn->stream.get_executor();
      asio::post(executor, [conn = std::move(conn)] { beast::get_lowest_layer(conn->stream).close(); });
    }
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::list<std::weak_ptr<Connection>> conns_;
};

// Ends a connection whose peer may still be sending (RFC 9112 9.6): close_notify goes out without
// waiting for the peer's, the sending side is shut, and what still comes is read as raw bytes and
// dropped unread until the peer closes, stays silent for `bounds.idle`, `bounds.total` passes,
// the server stops or an unpaired peer's slot goes to a newcomer. Closing with input unread makes
// the kernel send a reset, and a client that writes its whole body before it reads would lose the
// answer already on its way.
asio::awaitable<void> linger(std::shared_ptr<Connection> conn, Linger bounds, Lingering& lingering) {
  const auto until = std::chrono::steady_clock::now() + bounds.total;
  auto& tcp_stream = beast::get_lowest_layer(conn->stream);
  // Taken as received, the peer's close_notify is not waited for: the shutdown writes ours and ends.
  SSL* ssl = conn->stream.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  tcp_stream.expires_after(kShutdownWait);
  auto [ec] = co_await conn->stream.async_shutdown(kTuple);
  tcp_stream.expires_never();
  if (ec) co_return;
  boost::system::error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
  const auto entry = lingering.enter(conn);
  if (!entry) co_return;
  std::vector<char> sink(kLingerChunk);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    tcp_stream.expires_at(std::min(until, now + bounds.idle));
    auto [read_ec, n] = co_await tcp_stream.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
  }
  tcp_stream.expires_never();
  lingering.leave(*entry);
}

std::optional<holvane_core::protocol::Fingerprint> client_fingerprint(Stream& stream) {
  X509* cert = SSL_get0_peer_certificate(stream.native_handle());
  if (cert == nullptr) return std::nullopt;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return std::nullopt;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* out = der.data();
  if (i2d_X509(cert, &out) != len) return std::nullopt;
  return holvane_core::protocol::fingerprint(der);
}

enum class Served { Again, Close, Failed };

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer, Parts parts, admission::Ticket ticket,
                                        std::shared_ptr<Lingering> lingering) {
  auto conn = std::make_shared<Connection>(std::move(socket), *parts.tls);
  const std::string peer_text = endpoint_text(peer);

  beast::get_lowest_layer(conn->stream).expires_after(kHandshakeLimit);
  auto [hs_ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  beast::get_lowest_layer(conn->stream).expires_never();
  if (hs_ec == beast::error::timeout) {
    log::debug(kTarget, "TLS handshake timed out", {{"peer", log::DisplayText{peer_text}}});
    co_return;
  }
  if (hs_ec) {
    log::debug(kTarget, "TLS handshake failed", {{"peer", log::DisplayText{peer_text}}, {"error", log::ErrorText{hs_ec.message()}}});
    co_return;
  }

  // Reads that must not wait (a body's reads after its first) get would_block instead.
  boost::system::error_code nb_ec;
  conn->socket().non_blocking(true, nb_ec);
  if (nb_ec) co_return;
  // Answers go out at once rather than waiting for the peer's acknowledgement of the last one.
  conn->socket().set_option(tcp::no_delay(true), nb_ec);

  gate::PeerDevice device{peer, client_fingerprint(conn->stream)};
  const bool paired = device.fingerprint && parts.gate->is_paired(*device.fingerprint);
  if (paired) ticket.mark_paired();

  std::string failure;
  // Set once an answer is out after which the connection ends with the peer's input maybe unread.
  bool answered_last = false;
  while (true) {
    bhttp::request_parser<bhttp::empty_body> head;
    head.header_limit(kHeadBytes);
    head.body_limit(boost::none);  // Beast refuses a Content-Length over 1 MiB at the head otherwise
    beast::get_lowest_layer(conn->stream).expires_after(kHeadLimit);
    auto [ec, n] = co_await bhttp::async_read_header(conn->stream, conn->buffer, head, kTuple);
    beast::get_lowest_layer(conn->stream).expires_never();
    if (ec == bhttp::error::end_of_stream && conn->buffer.size() == 0) break;  // closed between requests
    if (ec) {
      failure = ec.message();
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        answered_last = co_await answer_bad_head(*conn, 431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        answered_last = co_await answer_bad_head(*conn, 400);
      }
      break;
    }

    if (!framing_taken(head)) {
      // RFC 9112 6.3: answered 400 and closed; the body is never read, so never parsed as a request.
      failure = "a Transfer-Encoding the server does not read";
      answered_last = co_await answer_bad_head(*conn, 400);
      break;
    }

    const bool head_request = head.get().method() == bhttp::verb::head;
    const bool asked_close = !head.get().keep_alive();
    const bool expect_continue = wants_continue(head);
    http::Request request = to_request(head, device);
    BodyReader body(conn, std::move(head), expect_continue);
    request.body = &body;

    http::Response response;
    try {
      response = co_await parts.router->handle(request);
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      failure = "the request handler failed";
      break;
    }

    const bool close = !paired || asked_close || !body.finished() ||
                       (response.header("connection") && ascii::iequals(*response.header("connection"), "close"));
    auto out = to_beast(std::move(response), head_request, close);
    beast::get_lowest_layer(conn->stream).expires_after(kWriteStall);
    auto [wec, wn] = co_await bhttp::async_write(conn->stream, out, kTuple);
    beast::get_lowest_layer(conn->stream).expires_never();
    if (wec) {
      failure = wec.message();
      break;
    }
    if (close) {
      answered_last = true;
      break;
    }
  }
  if (!failure.empty()) {
    log::debug(kTarget, "connection ended with an error", {{"peer", log::DisplayText{peer_text}}, {"error", log::ErrorText{failure}}});
  }
  conn->timer.cancel();
  if (answered_last) {
    // The answer is out: an unpaired peer's slot may go to a newcomer the limits would refuse,
    // which ends the lingering close at once.
    ticket.yield_to_newcomers([weak = std::weak_ptr(conn), executor = conn->stream.get_executor(), peer_text] {
      asio::post(executor, [weak, peer_text] {
        auto conn = weak.lock();
        if (!conn) return;
        log::debug(kTarget, "ended a lingering connection for a newcomer", {{"peer", log::DisplayText{peer_text}}});
        beast::get_lowest_layer(conn->stream).close();
      });
    });
    co_await linger(conn, parts.linger, *lingering);
  }
  boost::system::error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket().close(ignored);
}

}  // namespace

struct ServerHandle::Loop {
  explicit Loop(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
  std::shared_ptr<Lingering> lingering = std::make_shared<Lingering>();
  bool aborted = false;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Parts parts, std::shared_ptr<Lingering> lingering) {
  auto io = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(io, asio::execution::context));
  asio::steady_timer pause(io);
  while (true) {
    auto strand = asio::make_strand(context);
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (ec) {
      log::debug(kTarget, "accepting a connection failed", {{"error", log::ErrorText{ec.message()}}});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto admitted = parts.admission->admit(peer.address());
    if (auto* refusal = std::get_if<admission::Refusal>(&admitted)) {
      log::debug(kTarget, "refused a connection: limit reached",
                 {{"peer", log::DisplayText{endpoint_text(peer)}}, {"reason", log::DisplayText{admission::debug_text(*refusal)}}});
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(strand, handle_connection(std::move(socket), peer, parts, std::move(std::get<admission::Ticket>(admitted)), lingering),
                   [](std::exception_ptr e) {
                     if (e) holvane_base::report_caught(e);
                   });
  }
}

}  // namespace

ServerHandle::ServerHandle(tcp::endpoint local_addr, std::shared_ptr<Loop> loop) : local_addr_(std::move(local_addr)), loop_(std::move(loop)) {}

ServerHandle::~ServerHandle() { abort(); }

void ServerHandle::abort() {
  if (!loop_) return;
  std::shared_ptr<Loop> loop = std::move(loop_);
  asio::post(loop->strand, [loop] {
    if (loop->aborted) return;
    loop->aborted = true;
    loop->cancel.emit(asio::cancellation_type::terminal);
    loop->lingering->stop();
  });
}

std::expected<ServerHandle, holvane_base::IoError> start(asio::io_context& io, listener::Listener listener, Parts parts) {
  auto loop = std::make_shared<ServerHandle::Loop>(asio::make_strand(io));
  auto acceptor = std::make_shared<tcp::acceptor>(loop->strand);
  boost::system::error_code ec;
  const tcp protocol = listener.local_addr.address().is_v6() ? tcp::v6() : tcp::v4();
  acceptor->assign(protocol, listener.fd.get(), ec);
  if (ec) return std::unexpected(holvane_base::IoError::from_errno(ec.value()));
  (void)listener.fd.release();
  asio::co_spawn(loop->strand, accept_loop(acceptor, std::move(parts), loop->lingering),
                 // The loop keeps its cancellation signal alive for as long as the coroutine runs.
                 asio::bind_cancellation_slot(loop->cancel.slot(), [acceptor, loop](std::exception_ptr e) {
                   boost::system::error_code ignored;
                   acceptor->close(ignored);
                   if (e) holvane_base::report_caught(e);
                 }));
  return ServerHandle(listener.local_addr, std::move(loop));
}

}  // namespace holvane_server::serve

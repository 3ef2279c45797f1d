// The server's TLS stream over Beast's tcp_stream, whose deadlines apply to every step as before.
// OpenSSL takes records from one receive buffer that each read of the socket fills as far as it
// can, and a read hands over every decrypted byte already at hand, so a fast peer costs a few large
// reads rather than one per record.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace holvane_server::tls_stream {

using error_code = boost::system::error_code;

// OpenSSL's side of one connection: the session, the ciphertext received and not yet taken, and
// the ciphertext made and not yet sent. Knows nothing of sockets.
class Core {
 public:
  explicit Core(SSL_CTX* context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One attempt of an operation: done (with its byte count), stopped by an error, or waiting for
  // more ciphertext from the peer.
  struct Step {
    enum class Kind : uint8_t { Done, Failed, NeedsInput };
    Kind kind = Kind::Done;
    size_t bytes = 0;
    error_code ec;
  };

  Step handshake();
  // Plaintext into `into`: every byte that can be decrypted from what is at hand, at least one
  // record's when it needs input first.
  Step read(boost::asio::mutable_buffer into);
  Step write(boost::asio::const_buffer from);
  Step shutdown();

  // Where the next read of the socket goes, and how much of it came.
  boost::asio::mutable_buffer input_space();
  void received(size_t n);
  // The error for the socket's end (or failure) while OpenSSL still waited for records.
  error_code transport_error(error_code ec) const;

  // Ciphertext to send: `take_output` moves it out, so OpenSSL can add more while it is written.
  bool has_output() const { return !out_.empty(); }
  void take_output(std::vector<uint8_t>& into);
  // Sends what it can of the pending ciphertext on a non-blocking socket, keeping the rest.
  template <typename Socket>
  void send_without_waiting(Socket& socket) {
    while (!out_.empty()) {
      error_code ec;
      const size_t n = socket.write_some(boost::asio::buffer(out_), ec);
      if (ec || n == 0) return;
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  // Plaintext or ciphertext is at hand for a read that does not wait.
  bool buffered() const;
  SSL* ssl() const { return ssl_; }

 private:
  friend struct BioAccess;
  Step finish(int result, size_t bytes);

  SSL* ssl_ = nullptr;
  std::vector<uint8_t> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  std::vector<uint8_t> out_;
  // An error met after a read had already taken bytes, given by the next read.
  std::optional<Step> deferred_;
};

// An AsyncStream and SyncReadStream for Beast's HTTP reads and writes. One read and one write may
// be in progress at once, each on the connection's strand.
class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsStream(next_layer_type next, boost::asio::ssl::context& context) : next_(std::move(next)), core_(context.native_handle()) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  SSL* native_handle() const { return core_.ssl(); }
  bool buffered() const { return core_.buffered(); }

  template <typename Token>
  auto async_handshake(Token&& token) {
    return run<true, false>([](Core& core) { return core.handshake(); }, std::forward<Token>(token));
  }

  template <typename Token>
  auto async_shutdown(Token&& token) {
    return run<true, false>([](Core& core) { return core.shutdown(); }, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer into = first(buffers);
    return run<false, true>([into](Core& core) { return core.read(into); }, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer from = gather(buffers);
    return run<true, true>([from](Core& core) { return core.write(from); }, std::forward<Token>(token));
  }

  // Never waits: would_block when no record is at hand (the socket must be non-blocking).
  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    const boost::asio::mutable_buffer into = first(buffers);
    ec = {};
    if (into.size() == 0) return 0;
    while (true) {
      const Core::Step step = core_.read(into);
      if (!send_busy_) core_.send_without_waiting(next_.socket());
      if (step.kind == Core::Step::Kind::Done) return step.bytes;
      if (step.kind == Core::Step::Kind::Failed) {
        ec = step.ec;
        return 0;
      }
      const size_t n = next_.socket().read_some(core_.input_space(), ec);
      if (ec) {
        ec = core_.transport_error(ec);
        return 0;
      }
      core_.received(n);
    }
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Small pieces of a write go into one record; a large first piece is taken in steps of this much.
  static constexpr size_t kGather = 16 * 1024;
  static constexpr size_t kWriteStep = 64 * 1024;

  template <typename Buffers>
  static boost::asio::mutable_buffer first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <typename Buffers>
  boost::asio::const_buffer gather(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer head(*it);
    if (head.size() >= kGather || std::next(it) == end) return boost::asio::const_buffer(head.data(), std::min(head.size(), kWriteStep));
    gathered_.clear();
    for (; it != end && gathered_.size() < kGather; ++it) {
      const boost::asio::const_buffer b(*it);
      const size_t n = std::min(b.size(), kGather - gathered_.size());
      const auto* p = static_cast<const uint8_t*>(b.data());
      gathered_.insert(gathered_.end(), p, p + n);
    }
    return boost::asio::buffer(gathered_);
  }

  // Repeats `attempt` until it is done or fails, reading more when it needs it. Writes, the
  // handshake and the shutdown send their ciphertext before they complete; a read (whose only
  // output is a rare key update or alert) sends what the socket takes at once, and nothing while
  // a write is sending, so records keep their order, and leaves the rest to the next write.
  template <typename Attempt, bool kSends, bool kCounts>
  struct Run {
    enum class State : uint8_t { Start, Sending, Receiving, Posted };
    TlsStream& stream;
    Attempt attempt;
    State state = State::Start;
    std::optional<Core::Step> result;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      Core& core = stream.core_;
      switch (state) {
        case State::Start:
          break;
        case State::Posted:
          return complete(self, result->ec, result->bytes);
        case State::Sending:
          stream.sending_.clear();
          stream.send_busy_ = false;
          if (ec) return complete(self, ec, 0);
          break;
        case State::Receiving:
          if (ec) return complete(self, core.transport_error(ec), 0);
          core.received(n);
          break;
      }
      const bool started = state != State::Start;
      if (!result) {
        Core::Step step = attempt(core);
        if (step.kind != Core::Step::Kind::NeedsInput) result = step;
      }
      if (core.has_output()) {
        if constexpr (kSends) {
          state = State::Sending;
          stream.send_busy_ = true;
          core.take_output(stream.sending_);
          boost::asio::async_write(stream.next_, boost::asio::buffer(stream.sending_), std::move(self));
          return;
        } else {
          if (!stream.send_busy_) core.send_without_waiting(stream.next_.socket());
        }
      }
      if (result) {
        if (started) return complete(self, result->ec, result->bytes);
        state = State::Posted;
        return boost::asio::post(stream.next_.get_executor(), std::move(self));
      }
      state = State::Receiving;
      stream.next_.async_read_some(core.input_space(), std::move(self));
    }

    template <typename Self>
    static void complete(Self& self, error_code ec, size_t n) {
      if constexpr (kCounts) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  // Reads and writes complete with their byte count; the handshake and the shutdown without.
  template <bool kSends, bool kCounts, typename Attempt, typename Token>
  auto run(Attempt attempt, Token&& token) {
    using Signature = std::conditional_t<kCounts, void(error_code, size_t), void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(Run<Attempt, kSends, kCounts>{*this, std::move(attempt)}, token, next_);
  }

  next_layer_type next_;
  Core core_;
  std::vector<uint8_t> gathered_;
  // Ciphertext being written by one operation; others add to the core's meanwhile.
  std::vector<uint8_t> sending_;
  bool send_busy_ = false;
};

}  // namespace holvane_server::tls_stream

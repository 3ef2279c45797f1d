#include "server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace holvane_server::tls_stream {

namespace asio = boost::asio;

namespace {

// Room for one record at first; a read that fills it grows it to room for several, so that one
// read of the socket takes what a fast peer has sent, while a quiet connection keeps little.
constexpr size_t kFirstInputBytes = 17 * 1024;
constexpr size_t kInputBytes = 128 * 1024;

}  // namespace

// The BIO that gives OpenSSL the core's received bytes and takes the ciphertext it makes.
struct BioAccess {
  static Core& core(BIO* bio) { return *static_cast<Core*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, size_t size, size_t* taken) {
    BIO_clear_retry_flags(bio);
    Core& c = core(bio);
    const size_t n = std::min(size, c.in_end_ - c.in_begin_);
    if (n == 0) {
      BIO_set_retry_read(bio);
      *taken = 0;
      return 0;
    }
    std::memcpy(into, c.in_.data() + c.in_begin_, n);
    c.in_begin_ += n;
    *taken = n;
    return 1;
  }

  static int write(BIO* bio, const char* from, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    Core& c = core(bio);
    c.out_.insert(c.out_.end(), from, from + size);
    *written = size;
    return 1;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(core(bio).in_end_ - core(bio).in_begin_);
      case BIO_CTRL_WPENDING: return static_cast<long>(core(bio).out_.size());
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "holvane tls stream");
      if (m == nullptr || BIO_meth_set_read_ex(m, read) != 1 || BIO_meth_set_write_ex(m, write) != 1 ||
          BIO_meth_set_ctrl(m, control) != 1 || BIO_meth_set_create(m, create) != 1) {
        throw std::runtime_error("cannot make the TLS stream's BIO");
      }
      return m;
    }();
    return made;
  }
};

namespace {

// OpenSSL reads the outcome of an operation from the thread's error queue, which must be empty
// before it starts; looking costs far less than clearing every time.
void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

Core::Core(SSL_CTX* context) {
  ERR_clear_error();
  ssl_ = SSL_new(context);
  BIO* bio = BIO_new(BioAccess::method());
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::runtime_error("cannot start a TLS session");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_);
}

Core::~Core() { SSL_free(ssl_); }

Core::Step Core::finish(int result, size_t bytes) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE: return Step{Step::Kind::Done, bytes, {}};
    case SSL_ERROR_WANT_READ: return Step{Step::Kind::NeedsInput, 0, {}};
    case SSL_ERROR_ZERO_RETURN: return Step{Step::Kind::Failed, 0, asio::error::eof};
    case SSL_ERROR_SSL: {
      const unsigned long error = ERR_get_error();
      ERR_clear_error();
      return Step{Step::Kind::Failed, 0, error_code(static_cast<int>(error), asio::error::get_ssl_category())};
    }
    default:
      ERR_clear_error();
      return Step{Step::Kind::Failed, 0, asio::ssl::error::unspecified_system_error};
  }
}

Core::Step Core::handshake() {
  clear_stale_errors();
  const int result = SSL_do_handshake(ssl_);
  return result == 1 ? Step{Step::Kind::Done, 0, {}} : finish(result, 0);
}

Core::Step Core::read(asio::mutable_buffer into) {
  if (into.size() == 0) return Step{Step::Kind::Done, 0, {}};
  if (deferred_) {
    const Step step = *deferred_;
    deferred_.reset();
    return step;
  }
  clear_stale_errors();
  auto* const data = static_cast<uint8_t*>(into.data());
  size_t total = 0;
  while (total < into.size()) {
    size_t n = 0;
    const int result = SSL_read_ex(ssl_, data + total, into.size() - total, &n);
    if (result == 1) {
      total += n;
      continue;
    }
    const Step step = finish(result, 0);
    if (total == 0) return step;
    if (step.kind == Step::Kind::Failed) deferred_ = step;
    break;
  }
  return Step{Step::Kind::Done, total, {}};
}

Core::Step Core::write(asio::const_buffer from) {
  if (from.size() == 0) return Step{Step::Kind::Done, 0, {}};
  clear_stale_errors();
  size_t n = 0;
  const int result = SSL_write_ex(ssl_, from.data(), from.size(), &n);
  return result == 1 ? Step{Step::Kind::Done, n, {}} : finish(result, 0);
}

Core::Step Core::shutdown() {
  clear_stale_errors();
  int result = SSL_shutdown(ssl_);
  // 0: our close_notify is out; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(ssl_);
  return result == 1 ? Step{Step::Kind::Done, 0, {}} : finish(result, 0);
}

asio::mutable_buffer Core::input_space() {
  if (in_.empty()) in_.resize(kFirstInputBytes);
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_end_ == in_.size()) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

void Core::received(size_t n) {
  in_end_ += n;
  if (in_end_ == in_.size() && in_.size() < kInputBytes) in_.resize(kInputBytes);
}

error_code Core::transport_error(error_code ec) const {
  if (ec != asio::error::eof) return ec;
  // The peer's TCP end is a clean end only after its close_notify and all it sent before.
  if (in_end_ > in_begin_ || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return asio::ssl::error::stream_truncated;
  return ec;
}

void Core::take_output(std::vector<uint8_t>& into) {
  into.clear();
  into.swap(out_);
}

bool Core::buffered() const { return SSL_pending(ssl_) > 0 || in_end_ > in_begin_; }

}  // namespace holvane_server::tls_stream

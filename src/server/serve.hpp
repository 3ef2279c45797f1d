// The accept loop and the connection task: admission, the TLS handshake, the client fingerprint,
// and HTTP/1.1 serving into the router with every read and write under a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/gate.hpp"
#include "server/listener.hpp"

namespace boost::asio::ssl {
class context;
}

namespace holvane_server::serve {

// How long a connection closed with the peer's input still coming goes on reading and dropping it,
// so that closing sends no reset that destroys the answer on its way: until the peer has been
// silent for `idle`, or `total` has passed since the answer. An unpaired peer's ends at once when
// a newcomer the admission limits would refuse takes its slot.
struct Linger {
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds total{30000};
};

// What every connection shares.
struct Parts {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const api::Router> router;
  std::shared_ptr<gate::PairingGate> gate;
  std::shared_ptr<admission::Admission> admission;
  Linger linger{};
};

// The running server. Dropping it (or `abort`) stops accepting at once without waiting; open
// connections go on until they end or the runtime stops, except those in a lingering close, which
// end at once.
class ServerHandle {
 public:
  struct Loop;
  ServerHandle(boost::asio::ip::tcp::endpoint local_addr, std::shared_ptr<Loop> loop);
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&&) noexcept = default;
  ~ServerHandle();

  const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
  void abort();

 private:
  boost::asio::ip::tcp::endpoint local_addr_;
  std::shared_ptr<Loop> loop_;
};

// Registers the bound listener with `io` and spawns the accept loop on a strand of its own. Fails
// with the error of registering the socket ("cannot use the listening socket").
std::expected<ServerHandle, holvane_base::IoError> start(boost::asio::io_context& io, listener::Listener listener, Parts parts);

}  // namespace holvane_server::serve

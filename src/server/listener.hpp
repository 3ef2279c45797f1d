// The listening socket phones connect to, bound with plain system calls before the runtime exists.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::listener {

inline constexpr uint16_t kPreferredPort = 48230;

// Bound, listening (backlog 128), non-blocking and close-on-exec.
struct Listener {
  UniqueFd fd;
  boost::asio::ip::tcp::endpoint local_addr;
};

// Binds `address` on `preferred_port`; when that port is taken or not permitted, on a port the
// system chooses (port 0 binds a system-chosen port at once).
std::expected<Listener, holvane_base::IoError> bind(const boost::asio::ip::address& address, uint16_t preferred_port);

}  // namespace holvane_server::listener

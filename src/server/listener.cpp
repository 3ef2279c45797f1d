/*
 * Turns an address and a port into a listening TCP socket with plain POSIX calls. The public
 * `bind` makes one attempt on the preferred port and, after certain failures, a second on port 0;
 * it then makes the descriptor non-blocking and asks the kernel which endpoint it got. Two helpers
 * convert between Asio addresses and socket structures, with one branch for each IP family.
 */
#include "server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace holvane_server::listener {

namespace {

namespace log = holvane_base::log;
using holvane_base::IoError;
using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "holvane_server::listener";
constexpr int kBacklog = 128;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Asio yields address bytes in network order, so they are copied as they are and only the port
// needs `htons`. `len` ends up as the size of the family's own structure, not of the larger
// storage.
SockAddr to_sockaddr(const boost::asio::ip::address& address, uint16_t port) {
  SockAddr out;
  if (address.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&out.storage, &sin, sizeof sin);
    out.len = sizeof sin;
  } else {
    const auto v6 = address.to_v6();
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    const auto bytes = v6.to_bytes();
    std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
    // A link-local address is ambiguous without its scope id, which names the interface.
    sin6.sin6_scope_id = v6.scope_id();
    std::memcpy(&out.storage, &sin6, sizeof sin6);
    out.len = sizeof sin6;
  }
  return out;
}

std::expected<tcp::endpoint, IoError> from_sockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &storage, sizeof sin);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return tcp::endpoint(boost::asio::ip::address_v4(bytes), ntohs(sin.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &storage, sizeof sin6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    return tcp::endpoint(boost::asio::ip::address_v6(bytes, sin6.sin6_scope_id), ntohs(sin6.sin6_port));
  }
  return std::unexpected(IoError::from_errno(EAFNOSUPPORT));
}

// One attempt: a close-on-exec TCP socket with SO_REUSEADDR, bound and listening.
std::expected<UniqueFd, IoError> bind_and_listen(const boost::asio::ip::address& address, uint16_t port) {
  const SockAddr addr = to_sockaddr(address, port);
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(IoError::last_os_error());
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(IoError::last_os_error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) return std::unexpected(IoError::last_os_error());
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

// These two errors can go away with another port number; others, such as an address the host does
// not have, are returned without a retry.
bool worth_another_port(const IoError& error) { return error.os_code() == EACCES || error.os_code() == EADDRINUSE; }

}  // namespace

std::expected<Listener, IoError> bind(const boost::asio::ip::address& address, uint16_t preferred_port) {
  auto bound = bind_and_listen(address, preferred_port);
  // The retry overwrites `bound`: if it fails too, the caller gets the second error and the first
  // is found only in the debug log.
  if (!bound && preferred_port != 0 && worth_another_port(bound.error())) {
    const std::string error = bound.error().display();
    log::debug(kTarget, "preferred port unavailable; letting the system choose", {{"port", preferred_port}, {"error", log::ErrorText{error}}});
    bound = bind_and_listen(address, 0);
  }
  if (!bound) return std::unexpected(std::move(bound.error()));

  UniqueFd fd = std::move(*bound);
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == -1) return std::unexpected(IoError::last_os_error());

  // After binding port 0 only the kernel knows the real port, so the endpoint is read back instead
  // of being built from the arguments.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(IoError::last_os_error());
  auto local_addr = from_sockaddr(local);
  if (!local_addr) return std::unexpected(std::move(local_addr.error()));
  return Listener{std::move(fd), *local_addr};
}

}  // namespace holvane_server::listener

/*
 * Asks the kernel's routing which local IPv4 address it would send from, then reads that address
 * back from the socket. A failed step gives an absent address, not an error. Each query uses its
 * own socket and keeps nothing, so a later call sees routes as they are then.
 */
#include "desktop/adapters/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace holvane_desktop::adapters::network {

namespace {

// Owns the descriptor, so every early return in route_address closes it; copying is deleted
// because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4(uint32_t host_order_address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_address);
  a.sin_port = htons(port);
  return a;
}

std::optional<holvane_core::ports::Ipv4> route_address() {
  const Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::nullopt;
  const sockaddr_in any = ipv4(INADDR_ANY, 0);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // 192.0.2.1 (TEST-NET-1) port 9 (discard): connecting picks the route and the local address.
  const sockaddr_in remote = ipv4(0xC0000201u, 9);
  // A signal can interrupt the call; only EINTR is retried, and any other error, such as no route,
  // ends the query.
  while (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family != AF_INET || len < sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in in{};
  // Copying the bytes out avoids reading the sockaddr_storage through a pointer to another type.
  std::memcpy(&in, &local, sizeof in);
  holvane_core::ports::Ipv4 octets{};
  std::memcpy(octets.data(), &in.sin_addr.s_addr, 4);  // network order: first octet first
  if (octets == holvane_core::ports::Ipv4{0, 0, 0, 0} || octets[0] == 127) return std::nullopt;
  return octets;
}

}  // namespace

holvane_core::ports::NetworkState UdpRouteNetworkInfo::current() const {
  return {std::nullopt, route_address()};
}

}  // namespace holvane_desktop::adapters::network

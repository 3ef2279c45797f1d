// This computer's IPv4 address on the local network: the local end of the route to a
// documentation address (192.0.2.1), found by connecting a UDP socket. Nothing is ever sent.
#pragma once

#include "core/ports/network.hpp"

namespace holvane_desktop::adapters::network {

class UdpRouteNetworkInfo final : public holvane_core::ports::NetworkInfo {
 public:
  // The network name is always absent; the address is absent without a route, or when the route's
  // local address is not a usable IPv4 address (0.0.0.0, 127.x.x.x).
  holvane_core::ports::NetworkState current() const override;
};

}  // namespace holvane_desktop::adapters::network

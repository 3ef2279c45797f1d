// What the computer's network looks like to the pairing screen: the network's name and the
// computer's IPv4 address, both optional. The adapter reads them; the core only compares and shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace holvane_core::ports {

// An IPv4 address in network order: {192, 168, 1, 20}.
using Ipv4 = std::array<uint8_t, 4>;

struct NetworkState {
  std::optional<std::string> name;
  std::optional<Ipv4> ipv4;

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  virtual NetworkState current() const = 0;
};

}  // namespace holvane_core::ports

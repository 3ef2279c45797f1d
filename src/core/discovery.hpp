// The mDNS/DNS-SD service record that the shell builds and the Discovery port publishes.
// Plain data: filled by the shell's announcement builder, read only by the discovery adapter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace holvane_core::discovery {

struct ServiceAnnouncement {
  std::string service_type;   // "_holvane._tcp.local."
  std::string instance_name;  // "Holvane"
  std::string host_name;      // "holvane-" + 32 hexadecimal digits + ".local."
  // TXT entries in their order; each goes on the wire as "key=value".
  std::vector<std::pair<std::string, std::string>> txt;
  uint16_t port = 0;

  friend bool operator==(const ServiceAnnouncement&, const ServiceAnnouncement&) = default;
};

}  // namespace holvane_core::discovery

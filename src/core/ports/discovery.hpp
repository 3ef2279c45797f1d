// The mDNS announcement port, implemented by the discovery adapter and shared between threads.
#pragma once

#include <expected>
#include <string>

namespace holvane_core::discovery {
struct ServiceAnnouncement;
}

namespace holvane_core::ports {

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Success, or an error text.
  virtual std::expected<void, std::string> announce(const discovery::ServiceAnnouncement& announcement) const = 0;
  virtual std::expected<void, std::string> reannounce(const discovery::ServiceAnnouncement& announcement) const = 0;
  virtual void withdraw() const = 0;
};

}  // namespace holvane_core::ports

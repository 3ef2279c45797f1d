// The core's Discovery port on the embedded mDNS responder: a responder runs exactly while an
// announcement is registered; it is started by the first announcement and stopped at withdrawal,
// after its goodbye records. Holds at most one registration; every port call may come from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/discovery.hpp"
#include "core/ports/discovery.hpp"
#include "desktop/adapters/mdns/responder.hpp"

namespace holvane_desktop::adapters::discovery {

class MdnsDiscovery final : public holvane_core::ports::Discovery {
 public:
  MdnsDiscovery() = default;
  // A registration still held has its responder stopped, without withdrawing the record.
  ~MdnsDiscovery() override;
  MdnsDiscovery(const MdnsDiscovery&) = delete;
  MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

  // "already announced" while a registration is held, else the responder's error text.
  std::expected<void, std::string> announce(const holvane_core::discovery::ServiceAnnouncement& announcement) const override;
  // Replaces the registration on the same responder, without waiting for the old record's
  // goodbyes; announces when nothing is held. On failure the responder is stopped and nothing
  // stays registered.
  std::expected<void, std::string> reannounce(const holvane_core::discovery::ServiceAnnouncement& announcement) const override;
  // Unregisters (goodbye records), waits at most 1 s for the responder's answer, stops it.
  void withdraw() const override;

 private:
  struct Registered {
    std::string full_name;
    std::unique_ptr<Responder> responder;
  };
  std::expected<void, std::string> announce_locked(const holvane_core::discovery::ServiceAnnouncement& announcement) const;

  mutable std::mutex mutex_;
  mutable std::optional<Registered> slot_;
};

// The instance name with "." and "\" escaped by a "\", a ".", and the service type.
std::string full_name(const holvane_core::discovery::ServiceAnnouncement& announcement);

// Hands the announcement's service record to the responder; its full name, or the responder's
// error. Waits neither for probing nor for announcing.
std::expected<std::string, std::string> register_announcement(Responder& responder,
                                                               const holvane_core::discovery::ServiceAnnouncement& announcement);

// Asks the responder to end; does not wait for it.
void shut_down(Responder& responder);

}  // namespace holvane_desktop::adapters::discovery

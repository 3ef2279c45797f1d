// An embedded mDNS responder (avahi-core) on a threaded poll of its own, IPv4 only. It never
// publishes the computer's own host records (so it cannot fight a running avahi-daemon over them):
// the A records of the service's host name are its own, published without reverse PTR records
// and replaced whenever the interfaces' IPv4 addresses change (followed over rtnetlink).
// Commands run under the poll's lock, in the order they are given; never call them from the poll
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace holvane_desktop::adapters::discovery {

// The responder's answer to an unregistration.
enum class UnregisterStatus { Ok, NotFound };
// "OK" or "NotFound".
const char* status_name(UnregisterStatus status);

// A DNS-SD service as the responder takes it.
struct ServiceRecord {
  std::string instance_name;      // "Holvane"
  std::string service_type;       // with its domain: "_holvane._tcp.local."
  std::string host_name;          // target of the SRV record: "holvane-….local."
  uint16_t port = 0;
  // TXT entries in their order, each sent as one "key=value" string.
  std::vector<std::pair<std::string, std::string>> txt;
};

// Runs on a responder's thread when the goodbyes of withdrawn records have had their time to
// leave, before the records that waited for them are committed. Set only by tests, while no
// responder runs.
extern void (*goodbyes_left_hook)();
// Runs on a responder's thread when a name conflict has made it hold the service's next name
// back; it must not wait for anything. Set only by tests, while no responder runs.
extern void (*rename_held_hook)();

class Responder {
 public:
  // Opens the responder's sockets (mDNS port 5353 on every IPv4 interface, rtnetlink), its poller
  // and its thread; an error text when any of them cannot be made.
  static std::expected<std::unique_ptr<Responder>, std::string> start();
  // Stops the poll thread (joining it) and frees everything; sends nothing more.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Registers the service under `key` (probing first, then announcing). Malformed records and
  // a second registration are refused with the responder's error text. While the goodbyes of
  // withdrawn records are still leaving, the records wait and the responder's thread starts
  // probing them once the goodbyes are out.
  std::expected<void, std::string> register_service(const std::string& key, const ServiceRecord& record);
  // Withdraws the service registered under `key`, goodbye records included (none for records
  // still waiting). The answer arrives once the goodbyes have had their time to leave.
  std::expected<std::future<UnregisterStatus>, std::string> unregister_service(const std::string& key);
  // Tells the poll thread to end; does not wait for it.
  std::expected<void, std::string> exit();

  struct State;

 private:
  Responder();
  std::unique_ptr<State> state_;
};

}  // namespace holvane_desktop::adapters::discovery

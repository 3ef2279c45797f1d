#include "desktop/adapters/mdns/responder.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"

namespace holvane_desktop::adapters::discovery {

namespace {

constexpr std::string_view avahi_target = "avahi";

// Time left for the goodbye packets after an unregistration: avahi sends them on the next turn
// of its loop, so a tenth of a second is ample and keeps the withdrawal well inside its second.
// A registration made meanwhile goes out only after it: the responder hears its own multicasts,
// and a late copy of the old records heard while the new ones probe would count as another host
// holding the name ("Holvane #2").
constexpr unsigned goodbye_margin_msec = 100;
// Address changes come in bursts (an address removed, another added); they are published once
// the burst is over, and after avahi's own interface monitor has seen them.
constexpr unsigned address_settle_msec = 200;
// After a name conflict the next name waits a random time before it is probed. Hosts that probe
// SRV and TXT records both (other responders, earlier versions of this one) can lose a tie-break
// with us on both sides (see add_service); renamed at once, both would probe every next name
// together and lose it the same way. Spread apart, the later one meets the name already announced
// and takes the one after. Waits under about half a second mostly end inside avahi's own hold of
// a second between a group's probes; longer ones only delay the rename.
constexpr unsigned rename_min_msec = 500;
constexpr unsigned rename_max_msec = 2000;

void forward_avahi_log(AvahiLogLevel level, const char* text) noexcept {
  using holvane_base::log::Level;
  Level ours = Level::Trace;
  switch (level) {
    case AVAHI_LOG_ERROR: ours = Level::Error; break;
    case AVAHI_LOG_WARN: ours = Level::Warn; break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO: ours = Level::Debug; break;
    default: ours = Level::Trace; break;
  }
  if (text == nullptr || !holvane_base::log::enabled(ours, avahi_target)) return;
  try {
    holvane_base::log::emit(ours, avahi_target, text);
  } catch (...) {
  }
}

struct Record {
  AvahiRecord* r = nullptr;
  ~Record() {
    if (r != nullptr) avahi_record_unref(r);
  }
};

struct CString {
  char* text = nullptr;
  ~CString() { avahi_free(text); }
};

// One IPv4 address of one interface, in network order.
struct InterfaceAddress {
  unsigned ifindex = 0;
  uint32_t address = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

// The IPv4 addresses of the interfaces avahi announces on: up, multicast, neither loopback nor
// point-to-point. The kernel's order within an interface is kept (primary address first).
std::vector<InterfaceAddress> current_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
    // An address label ("eth0:1") names its link before the colon; link names hold no colon.
    std::string name = i->ifa_name;
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) continue;
    out.push_back({index, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr});
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ifindex < b.ifindex; });
  return out;
}

timeval after_msec(unsigned msec) {
  timeval tv{};
  avahi_elapse_time(&tv, msec, 0);
  return tv;
}

}  // namespace

const char* status_name(UnregisterStatus status) { return status == UnregisterStatus::Ok ? "OK" : "NotFound"; }

void (*goodbyes_left_hook)() = nullptr;
void (*rename_held_hook)() = nullptr;

struct Responder::State {
  // Written once before the poll thread starts.
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiServer* server = nullptr;
  int netlink = -1;
  AvahiWatch* netlink_watch = nullptr;
  bool thread_started = false;

  // Everything below is touched only under the poll's lock (commands) or on the poll thread.
  bool stopping = false;
  AvahiTimeout* exit_timeout = nullptr;
  AvahiTimeout* name_timeout = nullptr;
  AvahiTimeout* settle_timeout = nullptr;
  // Runs out when the service's next name, chosen after a conflict, is to be probed.
  AvahiTimeout* rename_timeout = nullptr;
  // Runs out once the goodbyes of the last withdrawn records have left; the groups filled
  // meanwhile are committed then.
  AvahiTimeout* goodbye_timeout = nullptr;
  bool goodbyes_leaving = false;

  // The registered service, if any: its key, its record and the name it goes by now (renamed
  // after a conflict with another host's service).
  std::optional<std::string> key;
  ServiceRecord record;
  std::string published_name;
  AvahiSEntryGroup* service_group = nullptr;
  AvahiSEntryGroup* address_group = nullptr;
  std::vector<InterfaceAddress> published_addresses;

  // Answers to unregistrations still waiting for their goodbyes to leave.
  struct Answer {
    State* state = nullptr;
    AvahiTimeout* timeout = nullptr;
    UnregisterStatus status = UnregisterStatus::NotFound;
    std::promise<UnregisterStatus> promise;
  };
  std::list<Answer> answers;

  // Adds the service under its current name to an empty group: the type's PTR, the instance's
  // SRV and TXT records and the type enumeration's PTR, as avahi's own service call lays them out,
  // except that only the SRV record is probed. avahi settles a probe tie-break per record type, so
  // two hosts probing SRV and TXT records at once can each lose one comparison and both give the
  // name up; with the SRV alone, exactly one of them loses. An avahi error code, or 0.
  int add_service() {
    const std::string& type_with_domain = record.service_type;
    const std::string type = type_with_domain.substr(0, type_with_domain.size() - std::string_view(".local.").size());
    if (!avahi_is_valid_service_name(published_name.c_str())) return AVAHI_ERR_INVALID_SERVICE_NAME;
    char instance[AVAHI_DOMAIN_NAME_MAX];
    if (const int ret = avahi_service_name_join(instance, sizeof instance, published_name.c_str(), type.c_str(), "local"); ret < 0) {
      return ret;
    }
    const std::string type_name = type + ".local";
    std::string host = record.host_name;
    if (!host.empty() && host.back() == '.') host.pop_back();

    Record ptr{avahi_record_new_full(type_name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, AVAHI_DEFAULT_TTL)};
    Record srv{avahi_record_new_full(instance, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, AVAHI_DEFAULT_TTL_HOST_NAME)};
    Record txt{avahi_record_new_full(instance, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, AVAHI_DEFAULT_TTL)};
    Record types{avahi_record_new_full("_services._dns-sd._udp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, AVAHI_DEFAULT_TTL)};
    if (!ptr.r || !srv.r || !txt.r || !types.r) return AVAHI_ERR_NO_MEMORY;
    ptr.r->data.ptr.name = avahi_strdup(instance);
    srv.r->data.srv.priority = 0;
    srv.r->data.srv.weight = 0;
    srv.r->data.srv.port = record.port;
    srv.r->data.srv.name = avahi_strdup(host.c_str());
    for (const auto& [key, value] : record.txt) {
      const std::string entry = key + "=" + value;
      txt.r->data.txt.string_list =
          avahi_string_list_add_arbitrary(txt.r->data.txt.string_list, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
    }
    types.r->data.ptr.name = avahi_strdup(type_name.c_str());
    if (!ptr.r->data.ptr.name || !srv.r->data.srv.name || !types.r->data.ptr.name) return AVAHI_ERR_NO_MEMORY;

    const std::pair<AvahiRecord*, AvahiPublishFlags> entries[] = {
        {ptr.r, AvahiPublishFlags(0)},
        {srv.r, AVAHI_PUBLISH_UNIQUE},
        {txt.r, AvahiPublishFlags(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_NO_PROBE)},
        {types.r, AvahiPublishFlags(0)},
    };
    for (const auto& [r, flags] : entries) {
      if (const int ret = avahi_server_add(server, service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, flags, r); ret < 0) {
        avahi_s_entry_group_reset(service_group);
        return ret;
      }
    }
    return 0;
  }

  // Starts probing a filled group, unless goodbyes are still leaving (then on_goodbyes_left does).
  void commit_when_clear(AvahiSEntryGroup* group) {
    if (group == nullptr || goodbyes_leaving || avahi_s_entry_group_is_empty(group) ||
        avahi_s_entry_group_get_state(group) != AVAHI_ENTRY_GROUP_UNCOMMITED) {
      return;
    }
    if (const int ret = avahi_s_entry_group_commit(group); ret < 0) forward_avahi_log(AVAHI_LOG_WARN, avahi_strerror(ret));
  }

  // Frees a group; when it had been committed its goodbyes leave now, and later commits wait.
  void free_group(AvahiSEntryGroup*& group) {
    if (group == nullptr) return;
    const bool sent = avahi_s_entry_group_get_state(group) != AVAHI_ENTRY_GROUP_UNCOMMITED;
    avahi_s_entry_group_free(group);
    group = nullptr;
    if (!sent) return;
    const timeval at = after_msec(goodbye_margin_msec);
    if (goodbye_timeout == nullptr) {
      goodbye_timeout = api->timeout_new(api, &at, on_goodbyes_left, this);
    } else {
      api->timeout_update(goodbye_timeout, &at);
    }
    // Without a timer the wait cannot end; the records then go out at once.
    goodbyes_leaving = goodbye_timeout != nullptr;
  }

  // Publishes the A records of the service's host name, each address on its own interface,
  // replacing the ones published before (their goodbyes go out first).
  void publish_addresses(std::vector<InterfaceAddress> addresses) {
    if (address_group == nullptr) {
      address_group = avahi_s_entry_group_new(server, nullptr, nullptr);
      if (address_group == nullptr) return;
    } else {
      avahi_s_entry_group_reset(address_group);
    }
    std::string host = record.host_name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    bool any = false;
    for (const InterfaceAddress& a : addresses) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = a.address;
      if (avahi_server_add_address(server, address_group, static_cast<AvahiIfIndex>(a.ifindex), AVAHI_PROTO_INET,
                                   AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address) == 0) {
        any = true;
      }
    }
    if (any) commit_when_clear(address_group);
    published_addresses = std::move(addresses);
  }

  void withdraw_service() {
    if (rename_timeout != nullptr) api->timeout_update(rename_timeout, nullptr);
    free_group(service_group);
    free_group(address_group);
    published_addresses.clear();
    key.reset();
  }

  // --- Callbacks on the poll thread ------------------------------------------------------------

  static void on_server(AvahiServer*, AvahiServerState, void*) noexcept {}

  // Adds the service under its current name to its emptied group and probes it.
  void probe_service() {
    if (const int ret = add_service(); ret < 0) {
      forward_avahi_log(AVAHI_LOG_WARN, avahi_strerror(ret));
    } else {
      commit_when_clear(service_group);
    }
  }

  static void on_service_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                               void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || group != self->service_group) return;
    // Another host holds the name: take the next alternative ("Holvane #2") and probe it later.
    CString next{avahi_alternative_service_name(self->published_name.c_str())};
    if (next.text == nullptr) return;
    try {
      self->published_name = next.text;
      avahi_s_entry_group_reset(group);
      const unsigned spread = rename_max_msec - rename_min_msec + 1;
      const timeval at = after_msec(rename_min_msec + static_cast<unsigned>(holvane_base::random_u64() % spread));
      if (self->rename_timeout == nullptr) {
        self->rename_timeout = self->api->timeout_new(self->api, &at, on_rename, self);
      } else {
        self->api->timeout_update(self->rename_timeout, &at);
      }
      // Without a timer the next name is probed at once.
      if (self->rename_timeout == nullptr) self->probe_service();
      if (rename_held_hook != nullptr) rename_held_hook();
    } catch (...) {
    }
  }

  static void on_rename(AvahiTimeout* timeout, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    self->api->timeout_update(timeout, nullptr);
    if (self->stopping || self->service_group == nullptr) return;
    try {
      self->probe_service();
    } catch (...) {
    }
  }

  static void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    const timeval at = after_msec(address_settle_msec);
    if (self->settle_timeout == nullptr) {
      self->settle_timeout = self->api->timeout_new(self->api, &at, on_settled, self);
    } else {
      self->api->timeout_update(self->settle_timeout, &at);
    }
  }

  static void on_settled(AvahiTimeout* timeout, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    self->api->timeout_update(timeout, nullptr);
    if (!self->key || self->stopping) return;
    try {
      std::vector<InterfaceAddress> now = current_addresses();
      if (now != self->published_addresses) self->publish_addresses(std::move(now));
    } catch (...) {
    }
  }

  static void on_goodbyes_left(AvahiTimeout* timeout, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    self->api->timeout_update(timeout, nullptr);
    self->goodbyes_leaving = false;
    if (self->stopping) return;
    if (goodbyes_left_hook != nullptr) goodbyes_left_hook();
    self->commit_when_clear(self->service_group);
    self->commit_when_clear(self->address_group);
  }

  static void on_answer(AvahiTimeout* timeout, void* userdata) noexcept {
    auto* answer = static_cast<Answer*>(userdata);
    State* self = answer->state;
    try {
      answer->promise.set_value(answer->status);
    } catch (...) {
    }
    self->api->timeout_free(timeout);
    self->answers.remove_if([answer](const Answer& a) { return &a == answer; });
  }

  static void on_exit(AvahiTimeout*, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    avahi_threaded_poll_quit(self->poll);
  }

  static void on_first_turn(AvahiTimeout* timeout, void* userdata) noexcept {
    auto* self = static_cast<State*>(userdata);
    ::pthread_setname_np(::pthread_self(), "holvane-mdns");
    self->api->timeout_update(timeout, nullptr);
  }
};

Responder::Responder() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<Responder>, std::string> Responder::start() {
  static std::once_flag log_once;
  std::call_once(log_once, [] { avahi_set_log_function(forward_avahi_log); });

  std::unique_ptr<Responder> responder(new Responder);
  State& s = *responder->state_;

  s.poll = avahi_threaded_poll_new();
  if (s.poll == nullptr) return std::unexpected(holvane_base::os_error_text(errno != 0 ? errno : ENOMEM));
  s.api = avahi_threaded_poll_get(s.poll);

  s.netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s.netlink < 0) return std::unexpected(holvane_base::os_error_text(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(s.netlink, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(holvane_base::os_error_text(errno));
  }

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.publish_a_on_ipv6 = 0;
  config.publish_aaaa_on_ipv4 = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  config.add_service_cookie = 0;
  int error = 0;
  s.server = avahi_server_new(s.api, &config, State::on_server, &s, &error);
  avahi_server_config_free(&config);
  if (s.server == nullptr) return std::unexpected(std::string(avahi_strerror(error)));

  s.netlink_watch = s.api->watch_new(s.api, s.netlink, AVAHI_WATCH_IN, State::on_netlink, &s);
  const timeval now = after_msec(0);
  s.name_timeout = s.api->timeout_new(s.api, &now, State::on_first_turn, &s);
  if (s.netlink_watch == nullptr || s.name_timeout == nullptr) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));

  if (avahi_threaded_poll_start(s.poll) < 0) return std::unexpected(holvane_base::os_error_text(errno != 0 ? errno : EAGAIN));
  s.thread_started = true;
  return responder;
}

Responder::~Responder() {
  State& s = *state_;
  if (s.thread_started) avahi_threaded_poll_stop(s.poll);
  // The thread is gone: nothing else touches the state now. Pending answers are dropped unanswered.
  s.answers.clear();
  if (s.server != nullptr) avahi_server_free(s.server);  // and its entry groups
  if (s.poll != nullptr) avahi_threaded_poll_free(s.poll);  // frees the remaining watches and timeouts
  if (s.netlink >= 0) ::close(s.netlink);
}

std::expected<void, std::string> Responder::register_service(const std::string& key, const ServiceRecord& record) {
  if (!record.service_type.ends_with("._tcp.local.") && !record.service_type.ends_with("._udp.local.")) {
    return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE)));
  }
  if (!record.host_name.ends_with(".local.") || record.host_name.size() > 255) {
    return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_HOST_NAME)));
  }
  for (const auto& [key, value] : record.txt) {
    const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; });
    if (key.empty() || !printable || key.size() + 1 + value.size() > 255) {
      return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_RECORD)));
    }
  }

  State& s = *state_;
  avahi_threaded_poll_lock(s.poll);
  std::expected<void, std::string> result;
  if (s.stopping) {
    result = std::unexpected(std::string("the mDNS responder has stopped"));
  } else if (s.key) {
    result = std::unexpected(std::string(avahi_strerror(AVAHI_ERR_COLLISION)));
  } else if ((s.service_group = avahi_s_entry_group_new(s.server, State::on_service_group, &s)) == nullptr) {
    result = std::unexpected(std::string(avahi_strerror(avahi_server_errno(s.server))));
  } else {
    s.record = record;
    s.published_name = record.instance_name;
    if (const int ret = s.add_service(); ret < 0) {
      s.free_group(s.service_group);
      result = std::unexpected(std::string(avahi_strerror(ret)));
    } else {
      s.key = key;
      s.commit_when_clear(s.service_group);
      s.publish_addresses(current_addresses());
    }
  }
  avahi_threaded_poll_unlock(s.poll);
  return result;
}

std::expected<std::future<UnregisterStatus>, std::string> Responder::unregister_service(const std::string& key) {
  State& s = *state_;
  avahi_threaded_poll_lock(s.poll);
  std::expected<std::future<UnregisterStatus>, std::string> result;
  if (s.stopping) {
    result = std::unexpected(std::string("the mDNS responder has stopped"));
  } else {
    State::Answer& answer = s.answers.emplace_back();
    answer.state = &s;
    if (s.key == key) {
      s.withdraw_service();
      answer.status = UnregisterStatus::Ok;
    }
    const timeval at = after_msec(goodbye_margin_msec);
    answer.timeout = s.api->timeout_new(s.api, &at, State::on_answer, &answer);
    if (answer.timeout == nullptr) {
      s.answers.pop_back();
      result = std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    } else {
      result = answer.promise.get_future();
    }
  }
  avahi_threaded_poll_unlock(s.poll);
  return result;
}

std::expected<void, std::string> Responder::exit() {
  State& s = *state_;
  avahi_threaded_poll_lock(s.poll);
  std::expected<void, std::string> result;
  if (s.stopping) {
    result = std::unexpected(std::string("the mDNS responder has stopped"));
  } else {
    const timeval now = after_msec(0);
    s.exit_timeout = s.api->timeout_new(s.api, &now, State::on_exit, &s);
    if (s.exit_timeout == nullptr) {
      result = std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    } else {
      s.stopping = true;
    }
  }
  avahi_threaded_poll_unlock(s.poll);
  return result;
}

}  // namespace holvane_desktop::adapters::discovery

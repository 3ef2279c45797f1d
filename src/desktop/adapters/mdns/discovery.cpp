/*
 * Keeps at most one service announced over mDNS. A single slot, guarded by the mutex, holds the
 * running responder together with the full name registered on it; an empty slot means nothing is
 * announced. Announcing fills the slot, reannouncing replaces the record on the same responder,
 * and withdrawing or destruction empties it. Teardown takes the content out under the lock and
 * talks to the responder after releasing it.
 */
#include "desktop/adapters/mdns/discovery.hpp"

#include <chrono>
#include <future>
#include <string_view>

#include "base/log.hpp"

namespace holvane_desktop::adapters::discovery {

namespace {
constexpr std::string_view target = "holvane_desktop::adapters::discovery";
}  // namespace

using holvane_core::discovery::ServiceAnnouncement;

// Dots and backslashes in the instance name are escaped so that it stays one label: "Desk 1.2"
// with type "_x._tcp.local." gives "Desk 1\.2._x._tcp.local.". The type goes in unescaped because
// its dots do separate labels.
std::string full_name(const ServiceAnnouncement& announcement) {
  std::string name;
  name.reserve(announcement.instance_name.size() + 1 + announcement.service_type.size());
  for (const char c : announcement.instance_name) {
    if (c == '.' || c == '\\') name.push_back('\\');
    name.push_back(c);
  }
  name.push_back('.');
  name += announcement.service_type;
  return name;
}

// The returned name is the key for a later unregister_service, so callers keep it beside the
// responder.
std::expected<std::string, std::string> register_announcement(Responder& responder, const ServiceAnnouncement& announcement) {
  std::string name = full_name(announcement);
  ServiceRecord record;
  record.instance_name = announcement.instance_name;
  record.service_type = announcement.service_type;
  record.host_name = announcement.host_name;
  record.port = announcement.port;
  record.txt = announcement.txt;
  if (auto registered = responder.register_service(name, record); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return name;
}

void shut_down(Responder& responder) {
  if (auto sent = responder.exit(); !sent) {
    holvane_base::log::debug(target, "cannot stop the mDNS responder", {{"error", holvane_base::log::ErrorText{sent.error()}}});
  }
}

MdnsDiscovery::~MdnsDiscovery() {
  std::optional<Registered> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(slot_);
  }
  if (held) shut_down(*held->responder);
  // Releasing the handle joins the responder's thread, which is already on its way out.
}

std::expected<void, std::string> MdnsDiscovery::announce(const ServiceAnnouncement& announcement) const {
  std::lock_guard lock(mutex_);
  return announce_locked(announcement);
}

// The caller must hold mutex_; reannounce relies on this to start from an empty slot without
// locking twice.
std::expected<void, std::string> MdnsDiscovery::announce_locked(const ServiceAnnouncement& announcement) const {
  if (slot_) return std::unexpected(std::string("already announced"));
  auto started = Responder::start();
  if (!started) return std::unexpected(std::move(started.error()));
  std::unique_ptr<Responder> responder = std::move(*started);
  auto registered = register_announcement(*responder, announcement);
  if (!registered) {
    // The slot is still empty here, so a failed attempt leaves nothing behind and announce can be
    // tried again.
    shut_down(*responder);
    return std::unexpected(std::move(registered.error()));
  }
  slot_ = Registered{std::move(*registered), std::move(responder)};
  return {};
}

std::expected<void, std::string> MdnsDiscovery::reannounce(const ServiceAnnouncement& announcement) const {
  std::unique_lock lock(mutex_);
  if (!slot_) return announce_locked(announcement);
  // The answer is not awaited: the responder holds the new records back until the old ones'
  // goodbyes are out.
  if (auto sent = slot_->responder->unregister_service(slot_->full_name); !sent) {
    holvane_base::log::debug(target, "cannot withdraw the old announcement", {{"error", holvane_base::log::ErrorText{sent.error()}}});
  }
  auto registered = register_announcement(*slot_->responder, announcement);
  if (registered) {
    slot_->full_name = std::move(*registered);
    return {};
  }
  // The old name may already be withdrawn, so the responder is given up too; the next reannounce
  // then starts a new one.
  std::optional<Registered> failed;
  failed.swap(slot_);
  lock.unlock();
  shut_down(*failed->responder);
  return std::unexpected(std::move(registered.error()));
}

void MdnsDiscovery::withdraw() const {
  std::optional<Registered> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the slot, whereas a moved-from optional would still count as announced.
    held.swap(slot_);
  }
  if (!held) return;
  auto answer = held->responder->unregister_service(held->full_name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!answer) {
    holvane_base::log::debug(target, "cannot withdraw the announcement", {{"error", holvane_base::log::ErrorText{answer.error()}}});
  } else if (answer->wait_until(deadline) != std::future_status::ready) {
    holvane_base::log::warn(target, "withdrawing the announcement did not finish within 1 s");
  } else {
    // A promise dropped without a value also makes the future ready, and get() then throws.
    try {
      const UnregisterStatus status = answer->get();
      holvane_base::log::debug(target, "withdrew the announcement", {{"status", status_name(status)}});
    } catch (const std::future_error&) {
      holvane_base::log::debug(target, "the responder ended before it answered the withdrawal");
    }
  }
  shut_down(*held->responder);
}

}  // namespace holvane_desktop::adapters::discovery

/*
 * Keeps a filtered snapshot of the process environment behind a mutex and answers lookups from it.
 * capture() replaces the shared snapshot, and current() hands it out, building it first if there
 * is none. The session bus address is derived from that snapshot and then used to open the
 * connection.
 */
#include "desktop/adapters/environment.hpp"

#include <cerrno>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

extern char** environ;

namespace holvane_desktop::adapters::environment {

namespace {

constexpr std::string_view kLaunchTokens[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};

std::mutex g_mutex;
std::shared_ptr<const Copy> g_copy;

std::shared_ptr<const Copy> take() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    bool launch_token = false;
    for (const std::string_view token : kLaunchTokens) launch_token = launch_token || name == token;
    if (!launch_token) entries.emplace_back(entry);
  }
  return std::make_shared<const Copy>(std::move(entries));
}

// sd-bus's escaping of a path in an address: bytes outside [A-Za-z0-9_/.-] become %xx.
std::string address_escaped(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/' ||
        c == '.') {
      out += c;
    } else {
      out += '%';
      // The unsigned value keeps both table indexes within 0 to 15 for bytes above 0x7f too; a
      // space, 0x20, becomes %20.
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

}  // namespace

Copy::Copy(std::vector<std::string> entries) : entries_(std::move(entries)) {
  pointers_.reserve(entries_.size() + 1);
  // The pointers aim into the strings of entries_, and a short string may hold its bytes inside
  // itself, so entries_ must not change after this.
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

std::optional<std::string> Copy::get(std::string_view name) const {
  for (const std::string& e : entries_) {
    // The size test keeps the index in range. TZ finds TZ=UTC but not TZDIR=/x, and TZ= gives an
    // empty string, not nothing.
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name)) {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void capture() {
  auto copy = take();
  std::lock_guard lock(g_mutex);
  // Callers still holding the previous copy keep it alive, so its envp() stays valid for them.
  g_copy = std::move(copy);
}

std::shared_ptr<const Copy> current() {
  std::lock_guard lock(g_mutex);
  if (!g_copy) g_copy = take();
  return g_copy;
}

std::optional<std::string> session_bus_address() {
  const auto copy = current();
  if (auto address = copy->get("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (auto runtime = copy->get("XDG_RUNTIME_DIR")) return "unix:path=" + address_escaped(*runtime) + "/bus";
  return std::nullopt;
}

std::unique_ptr<sdbus::IConnection> connect_session_bus() {
  const auto address = session_bus_address();
  if (!address) throw sdbus::createError(ENOMEDIUM, "Failed to open session bus: no address is set");
  return sdbus::createSessionBusConnectionWithAddress(*address);
}

}  // namespace holvane_desktop::adapters::environment

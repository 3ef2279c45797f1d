// The environment that child processes and bus connections get: one copy of the process
// environment, taken before any thread starts. The UI thread sets and removes the activation token
// in the live environment for Qt; nothing that runs on another thread reads the live one, so a
// spawn or a lookup never races that change and no child inherits the token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace holvane_desktop::adapters::environment {

class Copy {
 public:
  explicit Copy(std::vector<std::string> entries);
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // The value of `name`; nothing when the copy does not hold it.
  std::optional<std::string> get(std::string_view name) const;
  // The "NAME=value" entries, ended by a null pointer, as posix_spawn takes them.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Takes the copy of the live environment, leaving out this launch's own activation tokens
// (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID): they are our window's and used once. Called first
// thing in the process; a test that changed the environment calls it again.
void capture();

// The copy taken last; taken on first use when `capture` was never called.
std::shared_ptr<const Copy> current();

// The session bus address as sd-bus finds it, from the copy: DBUS_SESSION_BUS_ADDRESS, or else
// the "bus" socket in XDG_RUNTIME_DIR; nothing when neither is set.
std::optional<std::string> session_bus_address();

// A connection to the session bus at that address; throws sdbus::Error when it cannot be opened
// or no address is known.
std::unique_ptr<sdbus::IConnection> connect_session_bus();

}  // namespace holvane_desktop::adapters::environment

// One process per data folder: an exclusive flock on "instance.lock" held for the whole run, and a
// loopback port published with a random token in "instance.port". A second launch sends
// "show <token>\n" there, then one "NAME=value\n" line for each activation token it was given
// (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID), closes its sending side and ends; a wrong token or a
// stranger on the port changes nothing. A reader that only knows the show line ignores the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"

namespace holvane_server::runtime {
class Runtime;
}

namespace holvane_desktop::adapters::instance {

inline constexpr std::string_view kLockFile = "instance.lock";
inline constexpr std::string_view kPortFile = "instance.port";

struct PortFile {
  uint16_t port;
  std::string token;  // 32 lowercase hexadecimal digits
};

// Exactly "<port 1..65535>\n<32 lowercase hex digits>\n"; anything else gives nothing.
std::optional<PortFile> parse_port_file(std::string_view bytes);

// The bytes a second launch sent, up to and including the first line feed, or all of them when
// there is none.
std::string_view first_line(std::string_view received);

// Whether `line` is exactly "show <token>\n"; the time taken does not depend on where they differ.
bool is_show_message(std::string_view line, std::string_view token);

// What the desktop gave a launch to activate its window with: the Wayland activation token and the
// X11 startup id; empty when not given. Each is 1 to 255 bytes of UTF-8 without control characters,
// or it is dropped.
struct LaunchTokens {
  std::string activation_token;  // XDG_ACTIVATION_TOKEN
  std::string startup_id;        // DESKTOP_STARTUP_ID
  bool operator==(const LaunchTokens&) const = default;
};

// The tokens in this process's environment.
LaunchTokens launch_tokens_from_environment();

// The whole message a second launch sends.
std::string show_message(std::string_view token, const LaunchTokens& launch);

// The tokens a message carries when its first line is the show line; nothing otherwise. Lines after
// it that are cut off, unknown or hold an unusable value are skipped.
std::optional<LaunchTokens> read_show_message(std::string_view received, std::string_view token);

// The tokens of the latest second launch, kept until the window takes them: put by the listener
// task, taken on the UI thread.
class LatestLaunch {
 public:
  void put(LaunchTokens launch);
  // The tokens put last, emptied; empty when none were put since the last take.
  LaunchTokens take();

 private:
  std::mutex mutex_;
  LaunchTokens launch_;
};

struct ListenerShared;

// A handle on the second-launch listener task; copies share it. Dropping it does not stop the task.
class ServingStop {
 public:
  // Stops the listener and waits until its sockets are closed, at most 0.5 s counted from the first
  // call. Callable several times and from any thread.
  void stop() const;

 private:
  friend class InstanceLock;
  explicit ServingStop(std::shared_ptr<ListenerShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ListenerShared> shared_;
};

// The held lock. Dropping it closes "instance.lock" (releasing the lock) and a socket that was
// never served; it neither stops a running listener nor removes "instance.port".
class InstanceLock {
 public:
  InstanceLock(int lock_fd, std::string token, int socket_fd, std::optional<uint16_t> port)
      : lock_fd_(lock_fd), token_(std::move(token)), socket_fd_(socket_fd), port_(port) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Hands the listening socket to a task on `runtime` that, for each valid message, puts its tokens
  // into `latest_launch()` and then calls `on_show`. Does nothing when there is no socket (listening
  // failed, or it was served already).
  void serve(holvane_server::runtime::Runtime& runtime, std::function<void()> on_show);

  // Closes the listening socket if no task has taken it.
  void close_socket();

  std::optional<ServingStop> serving_stop() const { return stop_; }
  std::optional<uint16_t> port() const { return port_; }
  const std::shared_ptr<LatestLaunch>& latest_launch() const { return latest_launch_; }

 private:
  int lock_fd_ = -1;
  std::string token_;
  int socket_fd_ = -1;
  std::optional<uint16_t> port_;
  std::optional<ServingStop> stop_;
  std::shared_ptr<LatestLaunch> latest_launch_ = std::make_shared<LatestLaunch>();
};

struct Held {
  InstanceLock lock;
};
struct OtherInstance {
  bool asked;  // whether the running process received the show message
};
using Acquired = std::variant<Held, OtherInstance>;

// Takes the lock on "instance.lock" in `data_dir`, or, when another process holds it, asks that
// process to show its window, handing on `launch`, for up to 2 seconds while retrying the lock.
std::expected<Acquired, holvane_base::IoError> acquire(const std::filesystem::path& data_dir, const LaunchTokens& launch = {});

// The second-launch client, with the lock attempt folded in; closes `lock_fd` unless it got the lock.
std::expected<Acquired, holvane_base::IoError> ask_the_owner(const std::filesystem::path& data_dir, int lock_fd, const LaunchTokens& launch = {});

// Binds 127.0.0.1 on a port the system chooses and writes "instance.port". Never fails: problems
// are logged and leave the lock without a listener.
InstanceLock publish(const std::filesystem::path& data_dir, int lock_fd);

// Removes a port file; a failure, not-found included, is logged at DEBUG.
void forget_port_file(const std::filesystem::path& port_path);

}  // namespace holvane_desktop::adapters::instance

#include "desktop/adapters/folder_chooser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <xcb/xcb.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/adapters/child.hpp"
#include "desktop/adapters/environment.hpp"
#include "desktop/adapters/x11.hpp"
#include "server/runtime.hpp"

namespace holvane_desktop::adapters::picker {

namespace log = holvane_base::log;
namespace fs = std::filesystem;

struct ZenityDialogs {
  std::mutex mutex;
  bool closed = false;      // by `close`; no zenity starts after
  std::set<pid_t> running;  // a pid leaves before it is reaped, by whoever reaps it
};

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::picker";
// The dialog library's own lines.
constexpr std::string_view kLibraryTarget = "portal";

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
// zenity prints one path; anything longer than this is not one.
constexpr size_t kMaxOutput = 64 * 1024;
// How long a zenity asked to end at shutdown may take before it is killed.
constexpr std::chrono::milliseconds kZenityGrace{500};

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// The value of a user-dirs.dirs line `KEY="value"` (shell quoting: a backslash takes the next
// character as it is), or nothing when the line sets another key.
std::optional<std::string> value_of(std::string_view line, std::string_view key) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  line.remove_prefix(first);
  if (line.substr(0, key.size()) != key || line.substr(key.size(), 1) != "=") return std::nullopt;
  line.remove_prefix(key.size() + 1);
  std::string value;
  if (!line.empty() && line.front() == '"') {
    for (size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
  } else {
    const size_t end = line.find_last_not_of(" \t\r");
    value = std::string(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }
  return value;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// --- The portal ---------------------------------------------------------------------------

enum class PortalOutcome { Chosen, Cancelled, Unreachable };

struct PortalResult {
  PortalOutcome outcome = PortalOutcome::Unreachable;
  std::optional<fs::path> folder;
};

// The request path the portal derives from our unique name and the token.
std::string request_path(const std::string& unique_name, const std::string& token) {
  std::string sender = unique_name.substr(unique_name.starts_with(':') ? 1 : 0);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string response_rule(const std::string& path) {
  return "type='signal',sender='" + std::string(kPortalName) +
         "',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
}

// Random, so that no other program can tell the request path before the portal has it.
std::string new_token() {
  std::array<uint8_t, 16> bytes{};
  holvane_base::random_bytes(bytes);
  return "holvane_" + holvane_base::hex_lower(bytes);
}

// The portal's Response, taken only from the connection that answered OpenFile on the path it
// answered with. A match rule's sender binds only broadcasts: any peer can send a signal straight
// to us. Signals that come before that answer is read wait until it says whose they are.
class ResponseWait {
 public:
  struct Response {
    std::string sender;
    std::string path;
    uint32_t code = 2;
    std::map<std::string, sdbus::Variant> results;
  };

  void offer(sdbus::Message& msg) {
    if (answer_) return;
    Response r{msg.getSender(), msg.getPath()};
    try {
      msg >> r.code >> r.results;
    } catch (const sdbus::Error&) {
      r.code = 2;
      r.results.clear();
    }
    if (!portal_) {
      early_.push_back(std::move(r));
      return;
    }
    take(std::move(r));
  }

  // The OpenFile reply: who the portal is and where it answers.
  void answered_by(std::string portal, std::string handle) {
    portal_ = std::move(portal);
    handle_ = std::move(handle);
    auto early = std::move(early_);
    early_.clear();
    for (auto& r : early) take(std::move(r));
  }

  const std::optional<Response>& answer() const { return answer_; }

 private:
  void take(Response r) {
    if (answer_) return;
    if (r.sender == *portal_ && r.path == handle_) answer_ = std::move(r);
  }

  std::optional<std::string> portal_;
  std::string handle_;
  std::vector<Response> early_;
  std::optional<Response> answer_;
};

PortalResult ask_portal(const FolderRequest& request) {
  PortalResult result;
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = environment::connect_session_bus();
  } catch (const sdbus::Error& e) {
    log::debug(kLibraryTarget, "cannot reach the session bus", {{"error", log::ErrorText{e.what()}}});
    return result;
  }

  ResponseWait wait;
  auto on_response = [&wait](sdbus::Message& msg) { wait.offer(msg); };
  bool portal_gone = false;

  try {
    // Subscribed before asking, so the answer cannot come before we listen.
    const std::string token = new_token();
    std::string handle = request_path(connection->getUniqueName(), token);
    sdbus::Slot response = connection->addMatch(response_rule(handle), on_response);
    sdbus::Slot owner = connection->addMatch(
        "type='signal',sender='" + std::string(kBusName) + "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
            std::string(kPortalName) + "'",
        [&portal_gone](sdbus::Message& msg) {
          if (msg.getSender() != kBusName) return;
          std::string name, old_owner, new_owner;
          try {
            msg >> name >> old_owner >> new_owner;
          } catch (const sdbus::Error&) {
            return;
          }
          if (name == kPortalName && new_owner.empty()) portal_gone = true;
        });

    std::map<std::string, sdbus::Variant> options;
    options["handle_token"] = sdbus::Variant(token);
    options["directory"] = sdbus::Variant(true);
    options["multiple"] = sdbus::Variant(false);
    if (request.start) {
      const std::string& native = request.start->native();
      std::vector<uint8_t> bytes(native.begin(), native.end());
      bytes.push_back(0);
      options["current_folder"] = sdbus::Variant(bytes);
    }

    auto proxy = sdbus::createProxy(*connection, kPortalName, kPortalPath);
    sdbus::ObjectPath returned;
    std::string portal;
    try {
      auto call = proxy->createMethodCall(kChooserInterface, "OpenFile");
      call << request.parent << request.title << options;
      auto reply = proxy->callMethod(call);
      reply >> returned;
      portal = reply.getSender();
    } catch (const sdbus::Error& e) {
      log::debug(kLibraryTarget, "the desktop portal cannot show a folder dialog", {{"error", log::ErrorText{e.what()}}});
      return result;
    }
    // An older portal may answer on a path of its own choosing.
    if (returned != handle) {
      handle = returned;
      response = connection->addMatch(response_rule(handle), on_response);
    }
    wait.answered_by(std::move(portal), handle);

    result.outcome = PortalOutcome::Cancelled;
    while (!wait.answer() && !portal_gone) {
      if (connection->processPendingRequest()) continue;
      const auto poll_data = connection->getEventLoopPollData();
      int timeout = -1;
      if (poll_data.timeout_usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeout = poll_data.timeout_usec <= now_usec ? 0 : static_cast<int>(std::min<uint64_t>((poll_data.timeout_usec - now_usec + 999) / 1000, 60'000));
      }
      pollfd pfd{poll_data.fd, poll_data.events, 0};
      if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
        log::debug(kLibraryTarget, "cannot wait for the desktop portal", {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(errno))}});
        return result;
      }
    }
  } catch (const sdbus::Error& e) {
    log::debug(kLibraryTarget, "the desktop portal connection failed", {{"error", log::ErrorText{e.what()}}});
    return result;
  }

  if (!wait.answer()) {
    log::debug(kLibraryTarget, "the desktop portal went away while its folder dialog was open");
    return result;
  }
  const auto& answer = *wait.answer();
  if (answer.code == 0) {
    std::vector<std::string> uris;
    if (auto it = answer.results.find("uris"); it != answer.results.end()) {
      try {
        uris = it->second.get<std::vector<std::string>>();
      } catch (const sdbus::Error&) {
      }
    }
    if (!uris.empty()) {
      result.folder = path_from_uri(uris.front());
      if (!result.folder) log::debug(kLibraryTarget, "the desktop portal chose a folder that is not local");
    }
    result.outcome = PortalOutcome::Chosen;
  } else if (answer.code != 1) {
    log::debug(kLibraryTarget, "the desktop portal's folder dialog failed", {{"response", answer.code}});
  }
  return result;
}

// --- zenity -------------------------------------------------------------------------------

// Makes the windows that one process maps on the X server transient for a parent window, so that
// the window manager keeps them above it. zenity's --attach does that for its other dialogs, but
// its file chooser (GTK's native chooser, made without a parent) ignores it. Watches new top-level
// windows on a connection of its own from before the process starts.
class Attacher {
 public:
  Attacher(const std::string& display, xcb_window_t parent) : c_(xcb_connect(display.c_str(), nullptr)), parent_(parent) {
    if (xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    pid_atom_ = x11::intern(c_, "_NET_WM_PID");
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c_);
  }
  ~Attacher() { xcb_disconnect(c_); }
  Attacher(const Attacher&) = delete;
  Attacher& operator=(const Attacher&) = delete;

  // The connection's descriptor to wait on; -1 without a connection.
  int fd() const { return root_ != XCB_WINDOW_NONE && pid_atom_ != XCB_ATOM_NONE ? xcb_get_file_descriptor(c_) : -1; }
  void watch(pid_t pid) { pid_ = pid; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  // Handles the events that have come: a new top-level window is watched until it names its
  // process, and made transient once that is the one watched.
  void handle() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        if (e->parent == root_ && e->override_redirect == 0) {
          const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, e->window, XCB_CW_EVENT_MASK, &events);
          check(e->window);
        }
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->atom == pid_atom_ && e->state == XCB_PROPERTY_NEW_VALUE) check(e->window);
      }
      std::free(event);
    }
    xcb_flush(c_);
  }

 private:
  void check(xcb_window_t window) {
    if (pid_ <= 0 || attached_.contains(window)) return;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours = reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4 &&
                      *static_cast<const uint32_t*>(xcb_get_property_value(reply)) == static_cast<uint32_t>(pid_);
    std::free(reply);
    if (!ours) return;
    attached_.insert(window);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &parent_);
  }

  xcb_connection_t* c_;
  xcb_window_t parent_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
  pid_t pid_ = -1;
  std::set<xcb_window_t> attached_;
};

std::optional<fs::path> ask_zenity(const FolderRequest& request, ZenityDialogs& dialogs) {
  const auto program = child::find_program("zenity");
  if (!program) {
    log::warn(kLibraryTarget, "cannot show a folder dialog: neither the desktop portal nor zenity can be used",
              {{"error", log::ErrorText{holvane_base::os_error_text(program.error())}}});
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(kLibraryTarget, "cannot start zenity", {{"error", log::ErrorText{holvane_base::os_error_text(errno)}}});
    return std::nullopt;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  child::Spawn spec;
  spec.program = *program;
  spec.argv = {"zenity", "--file-selection", "--directory", "--title=" + request.title};
  if (request.start) spec.argv.push_back("--filename=" + (*request.start / "").string());
  // zenity's own way to belong to an X11 window, by its id in decimal; the Attacher below makes its
  // file chooser, which does not take it, belong all the same.
  const std::optional<uint32_t> window = x11_window(request.parent);
  if (window) spec.argv.push_back("--attach=" + std::to_string(*window));
  spec.stdout_fd = write_end.get();
  std::optional<Attacher> attacher;
  if (window) {
    if (const auto display = environment::current()->get("DISPLAY"); display && !display->empty()) attacher.emplace(*display, *window);
  }
  std::expected<pid_t, int> pid;
  {
    std::lock_guard lock(dialogs.mutex);
    if (dialogs.closed) return std::nullopt;
    pid = child::spawn(spec);
    if (pid) dialogs.running.insert(*pid);
  }
  write_end.reset();
  if (!pid) {
    log::warn(kLibraryTarget, "cannot start zenity", {{"error", log::ErrorText{holvane_base::os_error_text(pid.error())}}});
    return std::nullopt;
  }
  if (attacher) attacher->watch(*pid);

  std::string output;
  bool too_long = false;
  char buf[4096];
  while (true) {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {attacher ? attacher->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      attacher.reset();  // the X server went away; zenity's answer is still read
    } else if ((fds[1].revents & POLLIN) != 0) {
      attacher->handle();
      if (attacher->broken()) attacher.reset();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() + static_cast<size_t>(n) > kMaxOutput) {
      too_long = true;
    } else {
      output.append(buf, static_cast<size_t>(n));
    }
  }
  {
    // `close` ended it and reaps it.
    std::lock_guard lock(dialogs.mutex);
    if (dialogs.running.erase(*pid) == 0) return std::nullopt;
  }
  const auto status = child::wait_for(*pid);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || too_long) return std::nullopt;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty() || output.find('\0') != std::string::npos || output.front() != '/') return std::nullopt;
  return fs::path(output);
}

// Shows the dialog and blocks until it closes: the portal first, zenity when the portal cannot be
// reached. The chosen folder, or nothing when the user cancelled or no dialog could be shown.
std::optional<fs::path> choose_folder(const FolderRequest& request, ZenityDialogs& zenity) {
  PortalResult portal = ask_portal(request);
  if (portal.outcome != PortalOutcome::Unreachable) return portal.folder;
  return ask_zenity(request, zenity);
}

}  // namespace

std::optional<fs::path> download_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    config = *home / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::string> value;
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = value_of(line, "XDG_DOWNLOAD_DIR")) value = std::move(v);
  }
  if (!value) return std::nullopt;
  fs::path dir;
  if (value->starts_with("$HOME/")) {
    const std::string rest = value->substr(6);
    if (rest.empty()) return std::nullopt;
    dir = *home / rest;
  } else if (value->starts_with("/")) {
    dir = *value;
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<uint32_t> x11_window(std::string_view parent) {
  constexpr std::string_view kPrefix = "x11:";
  if (!parent.starts_with(kPrefix)) return std::nullopt;
  parent.remove_prefix(kPrefix.size());
  uint32_t id = 0;
  const auto [end, error] = std::from_chars(parent.data(), parent.data() + parent.size(), id, 16);
  if (parent.empty() || error != std::errc() || end != parent.data() + parent.size() || id == 0) return std::nullopt;
  return id;
}

std::optional<fs::path> path_from_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view rest = uri.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      const int hi = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
      const int lo = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

PortalFolderPicker::PortalFolderPicker() : zenity_(std::make_shared<ZenityDialogs>()) {}

void PortalFolderPicker::pick(const std::string& title, const std::string& parent, holvane_core::ports::FolderReply reply) const {
  FolderRequest request{title, download_dir(), parent};
  try {
    auto running = std::make_unique<holvane_server::runtime::DetachedThread>();
    std::thread([request = std::move(request), reply = std::move(reply), running = std::move(running), zenity = zenity_]() mutable {
      pthread_setname_np(pthread_self(), std::string("holvane-folder-dialog").substr(0, 15).c_str());
      std::optional<fs::path> folder;
      try {
        folder = choose_folder(request, *zenity);
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
        log::error(kTarget, "the folder dialog failed");
      }
      reply(std::move(folder));
      reply = nullptr;
      running.reset();
    }).detach();
  } catch (const std::system_error& e) {
    // `reply` was moved into the closure, which is gone with the thread that never started.
    log::warn(kTarget, "cannot open the folder dialog", {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(e.code().value()))}});
  }
}

void PortalFolderPicker::close() const {
  std::set<pid_t> running;
  {
    std::lock_guard lock(zenity_->mutex);
    zenity_->closed = true;
    running.swap(zenity_->running);
  }
  for (const pid_t pid : running) child::end(pid, kZenityGrace);
}

}  // namespace holvane_desktop::adapters::picker

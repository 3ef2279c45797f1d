// The pieces of the end-to-end test around the program: child processes with a bounded life, the X
// server, screenshots, the program's probe state, the file-chooser portal, and the test phone's
// TLS connection.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QtGui/QImage>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/tls_offer.hpp"
#include "support.hpp"
#include "support/xvfb.hpp"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// --- Child processes ---------------------------------------------------------------------------

using Env = test_support::ChildEnv;

// A child started with exactly `env`, stdin on /dev/null, stdout and stderr into files (or a pipe
// for stdout when `out_fd` is given). Killed and reaped by the destructor when still running.
class Child : public test_support::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const fs::path& out, const fs::path& err, int out_fd = -1)
      : ChildProcess({.argv = args, .env = env, .out = out, .out_fd = out_fd, .err = err}) {}
};

// Runs a short program to its end (killed past `limit`); its status and stdout.
inline std::pair<int, std::string> run_tool(const std::vector<std::string>& args, const Env& env, const fs::path& dir,
                                            std::chrono::milliseconds limit = 20s) {
  static int count = 0;
  const fs::path out = dir / ("tool" + std::to_string(count) + ".out");
  const fs::path err = dir / ("tool" + std::to_string(count++) + ".err");
  Child child(args, env, out, err);
  const auto status = child.wait(limit);
  child.kill();
  return {status.value_or(-1), child.out() + child.err()};
}

inline Env base_env() {
  Env env{{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// Where a desktop session puts the program: its folders, the X display and the session bus.
struct DesktopSession {
  fs::path home;
  fs::path data_home;
  fs::path runtime;
  std::string display;
  std::string bus;
};

// The program's environment in such a session: English in UTC, logging at info without colour.
inline Env desktop_env(const DesktopSession& session) {
  Env env = base_env();
  env["HOME"] = session.home.string();
  env["XDG_DATA_HOME"] = session.data_home.string();
  env["XDG_RUNTIME_DIR"] = session.runtime.string();
  env["DISPLAY"] = session.display;
  env["QT_QPA_PLATFORM"] = "xcb";
  env["DBUS_SESSION_BUS_ADDRESS"] = session.bus;
  env["HOLVANE_LOG"] = "info,sdbus=error";
  env["NO_COLOR"] = "1";
  env["LANG"] = "C.UTF-8";
  env["LANGUAGE"] = "en";
  env["TZ"] = "UTC";
  return env;
}

// --- The X server ------------------------------------------------------------------------------

class Xvfb : public test_support::Xvfb {
 public:
  explicit Xvfb(const fs::path& dir)
      : test_support::Xvfb({.screen = "1280x1024x24", .extra_args = {"-noreset"}, .env = base_env(), .err = dir / "xvfb.err"}) {}
};

// The whole screen as a PNG file.
inline bool screenshot(const std::string& display, const fs::path& file) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint16_t w = screen->width_in_pixels;
  const uint16_t h = screen->height_in_pixels;
  xcb_get_image_reply_t* reply =
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
  bool ok = false;
  if (reply != nullptr) {
    const int length = xcb_get_image_data_length(reply);
    if (length >= int(w) * h * 4) {
      const QImage image(xcb_get_image_data(reply), w, h, w * 4, QImage::Format_RGB32);
      ok = image.copy().save(QString::fromStdString(file.string()), "PNG");
    }
    std::free(reply);
  }
  xcb_disconnect(c);
  return ok;
}

// Asks `window` to close as a window manager does when its title bar's close control is pressed:
// a WM_PROTOCOLS message carrying WM_DELETE_WINDOW.
inline bool request_close(const std::string& display, uint64_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return false;
  }
  const auto atom = [c](std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  };
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window);
  message.type = atom("WM_PROTOCOLS");
  message.data.data32[0] = atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  const bool ok = message.type != xcb_atom_t{XCB_ATOM_NONE} && message.data.data32[0] != xcb_atom_t{XCB_ATOM_NONE} &&
                  xcb_request_check(c, xcb_send_event_checked(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                                              reinterpret_cast<const char*>(&message))) == nullptr;
  xcb_disconnect(c);
  return ok;
}

// A client of the test's own on the X server: windows to cover others with, what the window
// manager publishes on the root window (the active window, the stacking order), and the client
// messages other clients send to the root window, collected as they arrive: activation requests and
// startup notification messages.
class XClient {
 public:
  // A request to activate a window (_NET_ACTIVE_WINDOW): its source (1: an application) and time.
  struct Activation {
    uint32_t window = 0;
    uint32_t source = 0;
    uint32_t time = 0;
  };

  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    clock_ = make_window(0, 0, 1, 1, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_flush(c_);
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return screen_ != nullptr; }

  // Whether a window manager runs: it names its check window on the root window.
  bool managed() { return !cardinals(screen_->root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty(); }

  // A new top-level window over the whole screen, mapped; the window manager stacks it on top.
  uint32_t cover(std::string_view title) {
    const uint32_t w = make_window(0, 0, screen_->width_in_pixels, screen_->height_in_pixels, 0);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(title.size()), title.data());
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

  uint32_t active_window() {
    const auto ids = cardinals(screen_->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return ids.empty() ? 0 : ids[0];
  }
  // The managed windows, bottom first.
  std::vector<uint32_t> stacking() { return cardinals(screen_->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW); }
  bool on_top(uint32_t window) {
    const auto order = stacking();
    return !order.empty() && order.back() == window;
  }

  // The server's time now: the time of a property change on a window of this client's own.
  uint32_t server_time() {
    const xcb_atom_t name = atom("HOLVANE_TEST_CLOCK");
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, clock_, name, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    uint32_t time = 0;
    test_support::eventually([&] {
      drain([&](const xcb_generic_event_t* e) {
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == clock_ && p->atom == name) time = p->time;
      });
      return time != 0;
    });
    return time;
  }

  // The activation requests and the complete startup notification messages seen so far.
  const std::vector<Activation>& activations() {
    drain({});
    return activations_;
  }
  const std::vector<std::string>& startup_messages() {
    drain({});
    return startup_messages_;
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  }

  uint32_t make_window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t events) {
    const uint32_t window = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->white_pixel, events};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    return window;
  }

  std::vector<uint32_t> cardinals(uint32_t window, std::string_view name, xcb_atom_t type) {
    std::vector<uint32_t> out;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom(name), type, 0, 1024), nullptr);
    if (reply != nullptr && reply->format == 32) {
      const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
  }

  // Reads every event that has arrived: client messages are collected, the others shown to `also`.
  void drain(const std::function<void(const xcb_generic_event_t*)>& also) {
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom("_NET_STARTUP_INFO");
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
      if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        if (also) also(e);
      } else if (m->type == active && m->format == 32) {
        activations_.push_back({m->window, m->data.data32[0], m->data.data32[1]});
      } else if ((m->type == begin || m->type == more) && m->format == 8) {
        // A message comes in pieces of 20 bytes from one window; a NUL byte ends it.
        std::string& text = partial_[m->window];
        if (m->type == begin) text.clear();
        const auto* bytes = reinterpret_cast<const char*>(m->data.data8);
        const size_t length = std::find(bytes, bytes + 20, '\0') - bytes;
        text.append(bytes, length);
        if (length < 20) startup_messages_.push_back(std::exchange(text, {}));
      }
      std::free(e);
    }
  }

  xcb_connection_t* c_;
  const xcb_screen_t* screen_ = nullptr;
  uint32_t clock_ = 0;
  std::vector<Activation> activations_;
  std::map<uint32_t, std::string> partial_;
  std::vector<std::string> startup_messages_;
};

// --- What the program's probe reports ------------------------------------------------------------

struct Item {
  std::string path;
  double x = 0, y = 0, w = 0, h = 0;
  bool shown = false;
  json raw;
};

class Probe {
 public:
  explicit Probe(fs::path dir) : dir_(std::move(dir)) {}

  json state() const {
    const json j = json::parse(test_support::read_file(dir_ / "state.json"), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  json app() const { return state().value("app", json::object()); }
  uint64_t window() const { return state().value("window", uint64_t{0}); }

  // The first shown item whose path ends with `suffix` ("allow_button", "device_card/remove_button").
  std::optional<Item> item(const std::string& suffix, const std::function<bool(const json&)>& also = {}) const {
    return find(state().value("items", json::array()), suffix, also);
  }
  // The same in the other shown window titled `title` (the About window), with that window's id.
  std::optional<std::pair<uint64_t, Item>> item_of(const std::string& title, const std::string& suffix) const {
    for (const json& w : state().value("others", json::array())) {
      if (w.value("title", "") != title) continue;
      if (auto found = find(w.value("items", json::array()), suffix, {})) return std::make_pair(w.value("window", uint64_t{0}), *found);
    }
    return std::nullopt;
  }
  // Whether a window besides the main one is shown.
  bool others_shown() const { return !state().value("others", json::array()).empty(); }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) const {
    return test_support::eventually(done, limit);
  }

  void command(const std::string& line) const {
    std::ofstream(dir_ / "command.tmp") << line << "\n";
    fs::rename(dir_ / "command.tmp", dir_ / "command");
  }
  // What the program's disk probe reports from now on; nothing: the volume's own figures.
  void disk_space(std::optional<std::pair<uint64_t, uint64_t>> free_and_total) const {
    if (!free_and_total) {
      fs::remove(dir_ / "disk_space");
      return;
    }
    std::ofstream(dir_ / "disk_space.tmp") << free_and_total->first << " " << free_and_total->second << "\n";
    fs::rename(dir_ / "disk_space.tmp", dir_ / "disk_space");
  }
  void clock_offset(int64_t secs) const {
    std::ofstream(dir_ / "clock_offset.tmp") << secs << "\n";
    fs::rename(dir_ / "clock_offset.tmp", dir_ / "clock_offset");
  }

 private:
  static std::optional<Item> find(const json& items, const std::string& suffix, const std::function<bool(const json&)>& also) {
    for (const json& i : items) {
      const std::string path = i.value("path", "");
      const bool tail = path == suffix || (path.size() > suffix.size() && path.ends_with("/" + suffix));
      if (!tail || !i.value("shown", false) || (also && !also(i))) continue;
      return Item{path, i.value("x", 0.0), i.value("y", 0.0), i.value("w", 0.0), i.value("h", 0.0), true, i};
    }
    return std::nullopt;
  }

  fs::path dir_;
};

// --- The file-chooser portal ----------------------------------------------------------------------

// Answers every OpenFile at once with `folder`.
class Portal {
 public:
  Portal(const std::string& address, const fs::path& folder)
      : chooser_(named(address), [folder](const test_support::FakeFileChooser::Call&) {
          return test_support::FakeFileChooser::Answer{0, {"file://" + folder.string()}};
        }) {}
  int calls() const { return static_cast<int>(chooser_.calls().size()); }
  // The parent window of each call, as the program named it.
  std::vector<std::string> parents() const {
    std::vector<std::string> out;
    for (const auto& call : chooser_.calls()) out.push_back(call.parent_window);
    return out;
  }

 private:
  static std::unique_ptr<sdbus::IConnection> named(const std::string& address) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    connection->requestName("org.freedesktop.portal.Desktop");
    return connection;
  }

  test_support::FakeFileChooser chooser_;
};

// --- The phone's TLS connection -------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One TLS 1.3 connection of the phone with its client certificate, blocking, each step bounded
// by the socket's ten-second time-outs. Made on the phone's namespace thread.
class PhoneConnection {
 public:
  PhoneConnection(const std::string& cert_pem, const std::string& key_pem, const std::string& address, uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || !test_support::set_plain_offer(ctx_)) return;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~PhoneConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  bool ok() const { return ok_; }
  std::string version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

  bool write(std::string_view bytes) {
    if (!ok_) return false;
    while (!bytes.empty()) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        ok_ = false;
        return false;
      }
      bytes.remove_prefix(written);
    }
    return true;
  }

  // Drops the connection without a TLS close: what a phone that loses Wi-Fi leaves behind.
  void cut() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    ok_ = false;
  }

  std::optional<Reply> read_reply() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const size_t end = buffer_.find("\r\n\r\n") + 4;
    Reply reply;
    reply.head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    if (reply.head.size() < 12 || !reply.head.starts_with("HTTP/1.1 ")) return std::nullopt;
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::string lower = reply.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (const size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) length = std::stoul(lower.substr(at + 18));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

 private:
  bool fill() {
    if (ssl_ == nullptr) return false;
    char buf[16384];
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1 || n == 0) return false;
    buffer_.append(buf, n);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

}  // namespace e2e

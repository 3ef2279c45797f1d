#include "desktop/adapters/activation.hpp"

#include <xcb/xcb.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "desktop/adapters/x11.hpp"

namespace holvane_desktop::adapters::activation {

namespace {

using x11::intern;

xcb_window_t root_of(xcb_connection_t* c, xcb_window_t window) {
  xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
  const xcb_window_t root = reply != nullptr ? reply->root : xcb_window_t{XCB_WINDOW_NONE};
  std::free(reply);
  return root;
}

// _NET_ACTIVE_WINDOW as an application asks for it (source 1), at `time`, with no window of its own
// active; the window manager takes it from the root window.
void request_activation(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t time) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = intern(c, "_NET_ACTIVE_WINDOW");
  message.data.data32[0] = 1;
  message.data.data32[1] = time;
  message.data.data32[2] = XCB_WINDOW_NONE;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, reinterpret_cast<const char*>(&message));
}

// The startup notification message "remove: ID=<id>", which tells the launcher that the launch has
// shown its window. An X message travels in client messages of 20 bytes to the root window: the
// first of type _NET_STARTUP_INFO_BEGIN, the others _NET_STARTUP_INFO, the text ended by a NUL byte.
void end_startup(xcb_connection_t* c, xcb_window_t root, std::string_view id) {
  std::string text = "remove: ID=\"";
  for (const char ch : id) {
    if (ch == '"' || ch == '\\') text.push_back('\\');
    text.push_back(ch);
  }
  text += "\"";
  text.push_back('\0');
  const xcb_atom_t begin = intern(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = intern(c, "_NET_STARTUP_INFO");
  for (size_t sent = 0; sent < text.size(); sent += 20) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 8;
    message.window = root;
    message.type = sent == 0 ? begin : more;
    std::memcpy(message.data.data8, text.data() + sent, std::min<size_t>(20, text.size() - sent));
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&message));
  }
}

}  // namespace

std::optional<uint32_t> startup_time(std::string_view startup_id) {
  const size_t at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = startup_id.substr(at + 5);
  if (digits.empty()) return std::nullopt;
  uint64_t time = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    time = time * 10 + static_cast<uint64_t>(ch - '0');
    if (time > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  if (time == 0) return std::nullopt;
  return static_cast<uint32_t>(time);
}

void bring_to_front(QWindow& window, const instance::LaunchTokens& launch) {
  // Qt's Wayland activation request takes the token from the environment and removes it there.
  const bool hand_token = QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && !launch.activation_token.empty();
  if (hand_token) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(launch.activation_token));
  window.show();
  if ((window.windowStates() & Qt::WindowMinimized) != 0) window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
  window.raise();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 != nullptr && !launch.startup_id.empty() ? x11->connection() : nullptr;
  const xcb_window_t root = c != nullptr ? root_of(c, static_cast<xcb_window_t>(window.winId())) : xcb_window_t{XCB_WINDOW_NONE};
  // Qt's own request carries the time of the last event this process saw, older than the launch.
  const auto time = root != XCB_WINDOW_NONE ? startup_time(launch.startup_id) : std::nullopt;
  if (time) {
    request_activation(c, root, static_cast<xcb_window_t>(window.winId()), *time);
  } else {
    window.requestActivate();
  }
  if (root != XCB_WINDOW_NONE) {
    end_startup(c, root, launch.startup_id);
    xcb_flush(c);
  }
  if (hand_token) qunsetenv("XDG_ACTIVATION_TOKEN");
}

}  // namespace holvane_desktop::adapters::activation

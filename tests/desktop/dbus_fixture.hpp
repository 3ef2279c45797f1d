// A private dbus-daemon for tests, a StatusNotifierWatcher played by the test, and a tray host
// that reads an item and its menu and clicks its entries.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "support/child_process.hpp"

namespace test_support::dbus {

inline constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
inline constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<int32_t, Properties>;
using RemovedProperties = sdbus::Struct<int32_t, std::vector<std::string>>;

// --- A private message bus ---------------------------------------------------------------------

class PrivateBus {
 public:
  // Writes a bus configuration into the temporary folder, starts the daemon on it with stdout on a
  // pipe, and takes the first line printed there as the address. When the pipe or the daemon
  // cannot be had, `address_` stays empty and `daemon_` null.
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy made as its stdout.
    // `--nofork` keeps the daemon under the pid that `ChildProcess` knows, which the signals below
    // rely on.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    daemon_ = std::make_unique<ChildProcess>(ChildSpec{
        .argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}, .out_fd = out[1]});
    ::close(out[1]);
    if (!daemon_->started()) {
      // With no daemon kept, `stop()`, `freeze()` and `thaw()` do nothing.
      daemon_.reset();
      ::close(out[0]);
      return;
    }
    address_ = first_line(out[0], std::chrono::seconds(10));
  }
  ~PrivateBus() { stop(); }
  void stop() {
    if (!daemon_) return;
    thaw();  // a frozen daemon could not end on SIGTERM
    // The `ChildProcess` destructor sends SIGTERM, waits up to two seconds, then falls back to
    // SIGKILL. The pointer is null afterwards, so the destructor's own `stop()` returns at once.
    daemon_.reset();
  }
  // Freezes the daemon (SIGSTOP) and thaws it: every call on the bus hangs meanwhile.
  void freeze() { signal(SIGSTOP); }
  void thaw() { signal(SIGCONT); }
  const std::string& address() const { return address_; }

 private:
  void signal(int number) {
    if (daemon_) ::kill(daemon_->pid(), number);
  }

  // Declared before `daemon_` and so destroyed after it: the folder with the configuration and the
  // socket outlives the daemon.
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// Sends a signal from `connection` straight to `destination`, as any peer of the bus may, whatever
// the path and interface claim about who sends it.
template <typename... Args>
void send_signal_to(sdbus::IConnection& connection, const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member, const Args&... args) {
  auto object = sdbus::createObject(connection, path);
  auto signal = object->createSignal(interface, member);
  // A destination makes the signal unicast: the bus hands it to that peer instead of broadcasting
  // it to those whose match rules fit.
  signal.setDestination(destination);
  (signal << ... << args);
  signal.send();
}

// The unique name that owns `name`; a call to the bus, so whatever `connection` sent before has
// passed the bus when it returns.
inline std::string name_owner(sdbus::IConnection& connection, const std::string& name) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string owner;
  // Blocks until the bus replies. A name without an owner is answered with an error, which arrives
  // here as a thrown `sdbus::Error`, not as an empty string.
  bus->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owner);
  return owner;
}

// --- The test's StatusNotifierWatcher ------------------------------------------------------------

enum class Answer { Accept, Refuse, Hold };

// Owns the watcher's name on the bus and records each registration, then answers it as `Answer`
// says. Handlers and getters run on the connection's event loop thread while the test reads from
// its own, so `mutex_` guards the list of names.
class FakeWatcher {
 public:
  FakeWatcher(const std::string& address, bool host, Answer answer) : host_(host), answer_(answer) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
    object_->registerMethod("RegisterStatusNotifierItem")
        .onInterface(kWatcherInterface)
        .implementedAs([this](sdbus::Result<>&& result, std::string service) {
          std::lock_guard lock(mutex_);
          // Recorded before any answer goes out, so a caller that has its reply is already in the
          // list.
          registered_.push_back(service);
          cv_.notify_all();
          if (answer_ == Answer::Accept) result.returnResults();
          if (answer_ == Answer::Refuse) result.returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed", "refused by the test"));
          // Keeping the result leaves the call open: the caller gets neither a reply nor an error
          // while it is held.
          if (answer_ == Answer::Hold) held_.push_back(std::move(result));
        });
    object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(kWatcherInterface).withGetter([this] { return host_; });
    object_->registerProperty("ProtocolVersion").onInterface(kWatcherInterface).withGetter([] { return int32_t{0}; });
    object_->registerProperty("RegisteredStatusNotifierItems").onInterface(kWatcherInterface).withGetter([this] {
      std::lock_guard lock(mutex_);
      return registered_;
    });
    object_->finishRegistration();
    // The name is requested only once the object is complete, so a client that sees the name
    // appear finds the object behind it. The loop starts last; calls that arrive earlier wait in
    // the connection's queue.
    connection_->requestName(kWatcherName);
    connection_->enterEventLoopAsync();
  }
  ~FakeWatcher() {
    // Ends the loop thread first, since its handler writes to `held_` and the members cleared
    // next. The held results and the object go before the connection they belong to.
    pause();
    held_.clear();
    object_.reset();
    connection_.reset();
  }

  // Stops answering; the connection stays open.
  void pause() { connection_->leaveEventLoop(); }

  // The names registered so far, once there are `count` of them (or fewer after 10 s).
  std::vector<std::string> registrations(size_t count) {
    // `count` is the total since construction, not the number of new names; a repeated
    // registration counts again.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return registered_.size() >= count; });
    return registered_;
  }

 private:
  const bool host_;
  const Answer answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;
  std::vector<sdbus::Result<>> held_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

// --- The test's tray host ----------------------------------------------------------------------

class Host {
 public:
  // `item_name` is the bus name both proxies talk to. The signal handlers are in place before
  // `finishRegistration()` subscribes them, and the loop that runs them starts last.
  Host(const std::string& address, const std::string& item_name) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    item_ = sdbus::createProxy(*connection_, item_name, "/StatusNotifierItem");
    menu_ = sdbus::createProxy(*connection_, item_name, "/MenuBar");
    menu_->uponSignal("LayoutUpdated").onInterface(kMenuInterface).call([this](uint32_t revision, int32_t parent) {
      std::lock_guard lock(mutex_);
      // Revision 3 for parent 0 is kept as "LayoutUpdated 3 0".
      signals_.push_back("LayoutUpdated " + std::to_string(revision) + " " + std::to_string(parent));
      cv_.notify_all();
    });
    menu_->uponSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .call([this](const std::vector<ItemProperties>& updated, const std::vector<RemovedProperties>&) {
          std::string text = "ItemsPropertiesUpdated";
          for (const auto& entry : updated) {
            text += " " + std::to_string(entry.get<0>());
            // Item 2 with a new label "Pause" gives "ItemsPropertiesUpdated 2 label=Pause";
            // several properties follow in the map's name order. Values must be strings, as `get`
            // throws on another type; removed properties are left out.
            for (const auto& [name, value] : entry.get<1>()) text += " " + name + "=" + value.get<std::string>();
          }
          std::lock_guard lock(mutex_);
          signals_.push_back(text);
          cv_.notify_all();
        });
    menu_->finishRegistration();
    bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    connection_->enterEventLoopAsync();
  }
  // Stops the handlers before the members they use are destroyed.
  ~Host() { connection_->leaveEventLoop(); }

  template <typename T>
  T item_property(const std::string& name) {
    // `T` must match the D-Bus type of the property, or the conversion throws.
    return item_->getProperty(name).onInterface(kItemInterface).get<T>();
  }

  // The defaults ask for the whole tree: from the root item 0, with no depth limit at -1, and with
  // all properties, as an empty name list means no filter.
  std::pair<uint32_t, Layout> layout(int32_t parent = 0, int32_t depth = -1, std::vector<std::string> names = {}) {
    uint32_t revision = 0;
    Layout layout;
    menu_->callMethod("GetLayout").onInterface(kMenuInterface).withArguments(parent, depth, names).storeResultsTo(revision, layout);
    return {revision, layout};
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const Layout root = layout().second;
    for (const auto& child : root.get<2>()) {
      // Each child is a variant wrapping a layout of id, properties and children. Only the root's
      // direct children are visited, and one without a "label" property makes `at` throw.
      out.push_back(child.get<Layout>().get<1>().at("label").get<std::string>());
    }
    return out;
  }

  void click(int32_t id) {
    // With no results to store, the call is made when the temporary invoker is destroyed at the
    // end of the statement. It still waits for the reply, and an error reply is thrown from here.
    menu_->callMethod("Event").onInterface(kMenuInterface).withArguments(id, std::string("clicked"), sdbus::Variant(int32_t{0}), uint32_t{0});
  }
  void activate() { item_->callMethod("Activate").onInterface(kItemInterface).withArguments(int32_t{12}, int32_t{34}); }

  // For signals of the test's own making, sent in order with the host's calls.
  sdbus::IConnection& connection() { return *connection_; }

  // Answers false for a name nobody owns, where `name_owner` throws.
  bool name_has_owner(const std::string& name) {
    bool owned = false;
    bus_->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
    return owned;
  }

  std::vector<std::string> wait_for_signals(size_t count) {
    // Both kinds of signal count, in order of arrival since construction. After ten seconds the
    // list comes back as it is, so callers must check its size before indexing.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return signals_.size() >= count; });
    return signals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> signals_;
  // Declared before the proxies so that it is destroyed after them; they refer to it.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
  std::unique_ptr<sdbus::IProxy> bus_;
};

}  // namespace test_support::dbus

/*
 * Shows the tray icon and its menu over D-Bus as a StatusNotifierItem. The adapter's methods run
 * on the caller's thread and only change shared state or queue commands, and an eventfd wakes the
 * tray thread to take them. That thread owns the connection, exports the menu and the item,
 * registers with the watcher and then loops over bus traffic and commands until it is told to stop
 * or the bus fails. Installing works once, from the idle state, and shutting down asks the thread
 * to end, while the destructor waits for it for a limited time.
 */
#include "desktop/adapters/tray/status_notifier.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/adapters/environment.hpp"
#include "desktop/adapters/tray/icon.hpp"
#include "server/runtime.hpp"

namespace holvane_desktop::adapters::tray::status_notifier {

namespace {

namespace log = holvane_base::log;
using holvane_core::ports::TrayAction;
using holvane_core::ports::TrayEvents;
using holvane_core::ports::TrayItem;

constexpr std::string_view kTarget = "holvane_desktop::adapters::tray::status_notifier";

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";

constexpr std::array<uint32_t, 3> kIconSizes{22, 32, 64};
// How long the adapter's end waits for the tray thread; it stops at once unless the bus itself hangs.
constexpr auto kThreadWait = std::chrono::seconds(1);

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<int32_t, Properties>;
using RemovedProperties = sdbus::Struct<int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;

// Together with the process id this keeps bus names apart when one process creates several items.
std::atomic<uint64_t> next_item_number{1};

// RGBA bytes to the ARGB32 values in network byte order that IconPixmap carries.
Pixmap icon_pixmap(uint32_t size) {
  std::vector<uint8_t> data = icon::tray_icon_rgba(size);
  // Moves the colours up from the back so that none is overwritten before it is read: the bytes 1,
  // 2, 3, 4 (red, green, blue, alpha) become 4, 1, 2, 3.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    const uint8_t alpha = data[i + 3];
    data[i + 3] = data[i + 2];
    data[i + 2] = data[i + 1];
    data[i + 1] = data[i];
    data[i] = alpha;
  }
  return Pixmap{static_cast<int32_t>(size), static_cast<int32_t>(size), std::move(data)};
}

// Inside a method or property handler: a failure that is not a D-Bus error becomes one, so
// nothing but sdbus::Error unwinds into the library's C callbacks.
template <typename F>
auto answering(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sdbus::Error&) {
    // Passed on unchanged, so the client sees the error name the handler chose, such as
    // InvalidArgs.
    throw;
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
    throw sdbus::Error(kFailed, "internal error");
  }
}

// Inside a reply or signal handler: nothing unwinds into the library.
template <typename F>
void contained(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
  }
}

}  // namespace

// install moves Idle to Starting, and the tray thread then moves it to Running or Failed. When the
// thread finds ShutDown it leaves it in place and makes no report of its start or of a lost
// connection.
enum class Slot { Idle, Starting, Running, Failed, ShutDown };
enum class Command { Relabel, Stop };

// Held by shared_ptr from both the adapter and the tray thread, so a thread that outlives the
// adapter still finds its mutexes, labels and descriptor valid.
struct StatusNotifierTray::Shared {
  // Lock order: slot_mutex before labels_mutex.
  std::mutex slot_mutex;
  Slot slot = Slot::Idle;
  std::deque<Command> commands;  // for the tray thread, under slot_mutex
  bool thread_done = false;      // under slot_mutex
  std::condition_variable thread_done_cv;

  std::mutex labels_mutex;
  std::vector<TrayItem> labels;  // fixed length and order after install

  int wake_fd = -1;  // eventfd that wakes the tray thread for `commands`

  // Runs when the last holder lets go, so the descriptor is not closed under a thread that still
  // polls it.
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The caller holds slot_mutex, which guards the queue. The command is queued before the wake-up,
  // so a woken thread finds it. The result of the write can be ignored: it would fail for a full
  // counter only, and a full counter keeps the descriptor readable anyway.
  void send(Command command) {
    commands.push_back(command);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  }
};

namespace {

using Shared = StatusNotifierTray::Shared;

// The running item: lives on the tray thread only, which makes every call on its connection.
class Item {
 public:
  // Runs on the tray thread and takes the labels as they are by then. A relabel that came earlier
  // is thus part of the baseline, and its queued command later finds nothing to announce.
  Item(std::shared_ptr<Shared> shared, std::shared_ptr<const TrayEvents> events, std::vector<Pixmap> icons,
       std::string bus_address)
      : shared_(std::move(shared)), events_(std::move(events)), icons_(std::move(icons)), bus_address_(std::move(bus_address)) {
    std::lock_guard lock(shared_->labels_mutex);
    for (const auto& [action, label] : shared_->labels) {
      actions_.push_back(action);
      published_.push_back(label);
    }
  }

  // A failed start sets done_, so the loop is skipped and only the teardown runs. An exception out
  // of a round also ends the loop, by way of connection_lost.
  void run() {
    try {
      start();
    } catch (const sdbus::Error& e) {
      start_failed(e.what());
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      start_failed("internal error");
    }
    while (!done_) {
      try {
        turn();
      } catch (const sdbus::Error& e) {
        connection_lost(e.what());
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
        connection_lost("internal error");
      }
    }
    teardown();
  }

 private:
  // Sends the first request and returns. The replies are handled in turn(), so the start is
  // settled only there, through start_succeeded or start_failed.
  void start() {
    connection_ = bus_address_.empty() ? environment::connect_session_bus()
                                       : sdbus::createSessionBusConnectionWithAddress(bus_address_);
    // The first item of process 4321 is called org.kde.StatusNotifierItem-4321-1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_item_number.fetch_add(1));
    connection_->requestName(bus_name_);
    // Both objects are exported before the watcher hears of the item, so a host that looks at once
    // finds them.
    export_menu();
    export_item();
    watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
    // The arg0 condition lets the bus filter: only owner changes of the watcher's name arrive, not
    // those of every client.
    watcher_slot_ = connection_->addMatch(
        std::string("type='signal',sender='") + kBusName + "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
            kWatcherName + "'",
        [this](sdbus::Message& message) { contained([&] { watcher_owner_changed(message); }); });

    // A watcher alone shows nothing: insist on a host before registering.
    watcher_->callMethodAsync("Get")
        .onInterface(kPropertiesInterface)
        .withArguments(std::string(kWatcherInterface), std::string("IsStatusNotifierHostRegistered"))
        .uponReplyInvoke([this](const sdbus::Error* error, sdbus::Variant value) {
          // A call error, a value of another type and a plain false all end the start. Only a true
          // goes on to the registration, and only its successful reply makes the item run.
          contained([&] {
            if (error != nullptr) return start_failed(error->what());
            if (!value.containsValueOfType<bool>() || !value.get<bool>()) return start_failed("no StatusNotifierHost is registered");
            register_with_watcher([this](const sdbus::Error* refused) {
              if (refused != nullptr) return start_failed(refused->what());
              start_succeeded();
            });
          });
        });
  }

  // on_reply gets a null error when the watcher accepted the item. It is copied into the handler
  // because the reply comes after this call has returned. Used for the start and again for each
  // new watcher.
  template <typename F>
  void register_with_watcher(F on_reply) {
    watcher_->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherInterface)
        .withArguments(bus_name_)
        .uponReplyInvoke([on_reply](const sdbus::Error* error) { contained([&] { on_reply(error); }); });
  }

  // One round of the loop: the bus's pending work, then a wait for the bus or a command.
  void turn() {
    // Drains the bus before waiting, because messages already read into the connection's queue
    // would not make the descriptor readable. done_ is tested each time, as a handler may have set
    // it.
    while (!done_ && connection_->processPendingRequest()) {
    }
    if (done_) return;
    // Fetched anew in each round, since the events and the timeout to wait for depend on what the
    // connection has pending.
    const auto poll_data = connection_->getEventLoopPollData();
    pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {shared_->wake_fd, POLLIN, 0}};
    // An interrupted wait is no failure: revents stay 0, no command is taken, and the next round
    // polls again.
    if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR) {
      throw sdbus::Error(kFailed, holvane_base::os_error_text(errno));
    }
    if ((fds[1].revents & POLLIN) != 0) take_commands();
  }

  void take_commands() {
    // Reading resets the counter, so several sends cost one wake-up. It must come before the swap:
    // a command queued after the swap then leaves the descriptor readable, whereas reading last
    // could swallow its wake-up.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(shared_->wake_fd, &count, sizeof count);
    std::deque<Command> commands;
    {
      std::lock_guard lock(shared_->slot_mutex);
      commands.swap(shared_->commands);
    }
    // Several relabels in one batch merge into one announcement, and a stop in the batch cancels
    // it.
    bool relabel = false;
    for (const Command command : commands) {
      if (command == Command::Stop) done_ = true;
      if (command == Command::Relabel) relabel = true;
    }
    if (relabel && !done_) publish_labels();
  }

  void start_succeeded() {
    {
      std::lock_guard lock(shared_->slot_mutex);
      // A shutdown that came while the start was under way wins: the item never counts as running
      // and no host is reported.
      if (shared_->slot == Slot::ShutDown) {
        done_ = true;
        return;
      }
      shared_->slot = Slot::Running;
    }
    running_ = true;
    // Called after the lock is released. The callback may call relabel or shut_down, which take
    // slot_mutex and would deadlock here.
    host_changed(true);
  }

  // Ends the loop. Unless a shutdown came first, it also marks the slot as failed and reports that
  // no host is there, again outside the lock.
  void start_failed(const std::string& error) {
    done_ = true;
    {
      std::lock_guard lock(shared_->slot_mutex);
      if (shared_->slot == Slot::ShutDown) return;
      log::debug(kTarget, "the system tray did not accept the icon", {{"error", log::ErrorText{error}}});
      shared_->slot = Slot::Failed;
    }
    host_changed(false);
  }

  // The bus itself failed: nothing shows the item any more. A bus that shuts down usually drops
  // the watcher first, which was reported already.
  void connection_lost(const std::string& error) {
    // Before the registration succeeded, a lost bus is simply a failed start.
    if (!running_) return start_failed(error);
    done_ = true;
    {
      std::lock_guard lock(shared_->slot_mutex);
      if (shared_->slot == Slot::ShutDown) return;
      log::debug(kTarget, "the system tray lost its bus connection", {{"error", log::ErrorText{error}}});
      shared_->slot = Slot::Failed;
    }
    // Skipped when the last report was already false, so a watcher that vanished just before the
    // bus does not cause a second one.
    if (last_host_report_ != false) host_changed(false);
  }

  // The watcher came, left or was replaced. While starting, the pending calls decide.
  void watcher_owner_changed(sdbus::Message& message) {
    // The match rule's sender binds only broadcasts; any peer can send this straight to us.
    if (message.getSender() != kBusName) return;
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    if (!running_ || name != kWatcherName) return;
    // An empty new owner means that the watcher left. The item stays exported and the loop goes
    // on, so a watcher that comes later can still take it.
    if (new_owner.empty()) {
      host_changed(false);
      return;
    }
    // A new watcher does not know the item, so it has to be registered again. The host is reported
    // at once and the report is taken back if the watcher refuses.
    host_changed(true);
    register_with_watcher([this](const sdbus::Error* refused) {
      if (refused != nullptr) host_changed(false);
    });
  }

  // The report is remembered for connection_lost even without a listener. An exception from the
  // listener is caught here and does not disturb the loop.
  void host_changed(bool present) {
    last_host_report_ = present;
    if (events_) contained([&] { events_->host_changed(present); });
  }

  void act(TrayAction action) {
    if (events_) contained([&] { events_->action(action); });
  }

  // Returns a copy, so that handlers build their answers without holding the lock against relabel.
  std::vector<TrayItem> current_labels() const {
    std::lock_guard lock(shared_->labels_mutex);
    return shared_->labels;
  }

  // Entries count from 1 and the root is 0: with three entries, 1 to 3 pass. Testing the lower
  // bound first keeps a negative id from turning into a huge size_t.
  bool is_entry(int32_t id) const { return id >= 1 && static_cast<size_t>(id) <= actions_.size(); }

  // An empty list of names asks for all properties; names that do not exist are left out without
  // an error.
  static Properties filtered(Properties all, const std::vector<std::string>& names) {
    if (names.empty()) return all;
    Properties kept;
    for (const auto& name : names) {
      if (auto it = all.find(name); it != all.end()) kept.insert(*it);
    }
    return kept;
  }

  static Properties root_properties() { return {{"children-display", sdbus::Variant(std::string("submenu"))}}; }

  static Properties entry_properties(const std::string& label) {
    return {{"type", sdbus::Variant(std::string("standard"))},
            {"label", sdbus::Variant(label)},
            {"enabled", sdbus::Variant(true)},
            {"visible", sdbus::Variant(true)}};
  }

  // Root (0) or entry properties; none for an unknown id.
  std::optional<Properties> properties_of(int32_t id, const std::vector<TrayItem>& labels) const {
    if (id == 0) return root_properties();
    // Id 1 is labels[0]. The index holds because is_entry checks against actions_, which is as
    // long as the labels.
    if (is_entry(id)) return entry_properties(labels[static_cast<size_t>(id) - 1].second);
    return std::nullopt;
  }

  // The menu is flat: a root with one entry per action. Handlers run on the tray thread, from
  // processPendingRequest, so they read revision_ and actions_ without a lock; only the labels
  // need one.
  void export_menu() {
    menu_ = sdbus::createObject(*connection_, kMenuPath);
    menu_->registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
          return answering([&] {
            const auto labels = current_labels();
            if (parent == 0) {
              std::vector<sdbus::Variant> children;
              // Depth 0 asks for the root alone. Any other depth, -1 included, gives the full
              // menu, as there is just one level below the root.
              if (depth != 0) {
                for (size_t i = 0; i < labels.size(); ++i) {
                  children.emplace_back(Layout{static_cast<int32_t>(i + 1), filtered(entry_properties(labels[i].second), names), {}});
                }
              }
              return std::tuple{revision_, Layout{0, filtered(root_properties(), names), std::move(children)}};
            }
            if (!is_entry(parent)) throw sdbus::Error(kInvalidArgs, "no such menu item");
            return std::tuple{revision_, Layout{parent, filtered(*properties_of(parent, labels), names), {}}};
          });
        });
    menu_->registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
          return answering([&] {
            const auto labels = current_labels();
            std::vector<int32_t> wanted = ids;
            // An empty list means every item, root included: with three entries the ids 0 to 3.
            if (wanted.empty()) {
              for (int32_t id = 0; id <= static_cast<int32_t>(actions_.size()); ++id) wanted.push_back(id);
            }
            std::vector<ItemProperties> out;
            for (const int32_t id : wanted) {
              // Unknown ids are left out of the answer, where GetLayout and GetProperty answer
              // with an error.
              if (auto props = properties_of(id, labels)) out.emplace_back(id, filtered(std::move(*props), names));
            }
            return out;
          });
        });
    menu_->registerMethod("GetProperty")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](int32_t id, const std::string& name) {
          return answering([&] {
            auto props = properties_of(id, current_labels());
            if (!props) throw sdbus::Error(kInvalidArgs, "no such menu item");
            auto it = props->find(name);
            if (it == props->end()) throw sdbus::Error(kInvalidArgs, "no such property");
            return it->second;
          });
        });
    menu_->registerMethod("Event")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](int32_t id, const std::string& event_id, const sdbus::Variant&, uint32_t) {
          answering([&] {
            // The root is a valid target, but menu_event does nothing for it.
            if (id != 0 && !is_entry(id)) throw sdbus::Error(kInvalidArgs, "no such menu item");
            menu_event(id, event_id);
          });
        });
    menu_->registerMethod("EventGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<MenuEvent>& events) {
          return answering([&] {
            std::vector<int32_t> errors;
            for (const auto& event : events) {
              const int32_t id = event.get<0>();
              // An unknown id is noted and the remaining events still take effect. With two
              // entries, events for 1 and 99 act on 1 and return 99.
              if (id != 0 && !is_entry(id)) {
                errors.push_back(id);
                continue;
              }
              menu_event(id, event.get<1>());
            }
            // Only a group in which every id is unknown fails as a whole; an empty group returns
            // an empty list.
            if (!events.empty() && errors.size() == events.size()) throw sdbus::Error(kInvalidArgs, "no such menu item");
            return errors;
          });
        });
    // No update is needed before showing, because publish_labels announces label changes when they
    // happen.
    menu_->registerMethod("AboutToShow")
        .onInterface(kMenuInterface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](int32_t) { return false; });
    menu_->registerMethod("AboutToShowGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<int32_t>& ids) {
          return answering([&] {
            std::vector<int32_t> errors;
            for (const int32_t id : ids) {
              if (id != 0 && !is_entry(id)) errors.push_back(id);
            }
            // The first list stays empty for the same reason as in AboutToShow. Unknown ids are
            // only listed, even when all of them are unknown.
            return std::tuple{std::vector<int32_t>{}, errors};
          });
        });
    menu_->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .withParameters<std::vector<ItemProperties>, std::vector<RemovedProperties>>("updatedProps", "removedProps");
    menu_->registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<uint32_t, int32_t>("revision", "parent");
    menu_->registerSignal("ItemActivationRequested").onInterface(kMenuInterface).withParameters<int32_t, uint32_t>("id", "timestamp");
    menu_->registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return uint32_t{3}; });
    menu_->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] { return std::string("ltr"); });
    menu_->registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    menu_->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] { return std::vector<std::string>{}; });
    // Puts the object on the bus, so everything it offers has to be registered before this call.
    menu_->finishRegistration();
  }

  // Events other than "clicked", such as hovering or opening, are accepted and ignored.
  void menu_event(int32_t id, const std::string& event_id) {
    if (event_id == "clicked" && is_entry(id)) act(actions_[static_cast<size_t>(id) - 1]);
  }

  void export_item() {
    item_ = sdbus::createObject(*connection_, kItemPath);
    // The getter keeps its own copy of the value, as it is called long after this function has
    // returned.
    auto text = [this](const char* name, std::string value) {
      item_->registerProperty(name).onInterface(kItemInterface).withGetter([value] { return value; });
    };
    text("Category", "ApplicationStatus");
    text("Id", "holvane");
    text("Title", "Holvane");
    text("Status", "Active");
    text("IconThemePath", "");
    text("IconName", "");
    text("OverlayIconName", "");
    text("AttentionIconName", "");
    text("AttentionMovieName", "");
    item_->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return int32_t{0}; });
    // Reads the member, which is safe to capture through this because teardown drops the object
    // while the Item still exists.
    item_->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] { return icons_; });
    item_->registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] { return std::vector<Pixmap>{}; });
    item_->registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] { return std::vector<Pixmap>{}; });
    item_->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([] {
      return ToolTip{std::string(), std::vector<Pixmap>{}, std::string("Holvane"), std::string()};
    });
    // With false a host may send Activate for a primary click; with true it would prefer to show
    // the menu.
    item_->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    item_->registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });

    item_->registerMethod("Activate")
        .onInterface(kItemInterface)
        .withInputParamNames("x", "y")
        .implementedAs([this](int32_t, int32_t) { answering([&] { act(TrayAction::OpenWindow); }); });
    // This call, ContextMenu and Scroll do nothing but still exist, so a host that sends them gets
    // a normal reply and not an unknown-method error. The menu itself is reached through the Menu
    // property.
    item_->registerMethod("SecondaryActivate").onInterface(kItemInterface).withInputParamNames("x", "y").implementedAs([](int32_t, int32_t) {});
    item_->registerMethod("ContextMenu").onInterface(kItemInterface).withInputParamNames("x", "y").implementedAs([](int32_t, int32_t) {});
    item_->registerMethod("Scroll")
        .onInterface(kItemInterface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](int32_t, const std::string&) {});
    for (const char* name : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item_->registerSignal(name).onInterface(kItemInterface).withParameters<>();
    }
    item_->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>("status");
    item_->finishRegistration();
  }

  // Tells the host which labels changed since the last announcement, and that the layout has a
  // new revision.
  void publish_labels() {
    const auto labels = current_labels();
    std::vector<ItemProperties> updated;
    for (size_t i = 0; i < labels.size() && i < published_.size(); ++i) {
      // Compares with what was last announced, not with the previous relabel, so a label changed
      // and changed back in between sends nothing.
      if (labels[i].second == published_[i]) continue;
      published_[i] = labels[i].second;
      updated.emplace_back(static_cast<int32_t>(i + 1), Properties{{"label", sdbus::Variant(labels[i].second)}});
    }
    if (updated.empty()) return;
    // One step per batch, before both signals. If only the second label changed since the start,
    // the host gets id 2 with its new label, then revision 2 for parent 0, the root.
    ++revision_;
    menu_->emitSignal("ItemsPropertiesUpdated").onInterface(kMenuInterface).withArguments(updated, std::vector<RemovedProperties>{});
    menu_->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision_, int32_t{0});
  }

  // Unexports the objects and closes the connection, which gives up the item's bus name; the
  // watcher and the host drop the item when the name goes.
  void teardown() noexcept {
    contained([&] {
      // The match, the proxy and the objects all work on the connection, so they go first and the
      // connection last.
      watcher_slot_.reset();
      watcher_.reset();
      item_.reset();
      menu_.reset();
      connection_.reset();
    });
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const TrayEvents> events_;
  std::vector<Pixmap> icons_;
  std::string bus_address_;
  // Fixed at construction, so an entry keeps its action whatever its label becomes.
  std::vector<TrayAction> actions_;     // entry i + 1 of the menu
  std::vector<std::string> published_;  // the labels last announced
  // Touched on the tray thread only, like the flags below, and therefore without a lock.
  uint32_t revision_ = 1;
  bool running_ = false;
  bool done_ = false;
  // Empty until the first report.
  std::optional<bool> last_host_report_;

  std::string bus_name_;
  // Declared before the members that use it, so that plain destruction, which runs in reverse
  // order, also drops it after them.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  sdbus::Slot watcher_slot_;
};

// Body of the tray thread. It takes its arguments by value and never refers to the adapter, so it
// can go on after being detached.
void serve(std::shared_ptr<Shared> shared, std::shared_ptr<const TrayEvents> events, std::vector<Pixmap> icons,
           std::string bus_address) {
  pthread_setname_np(pthread_self(), "holvane-tray");
  contained([&] {
    // shared is copied, not moved, because the lines after the block still need it.
    Item item(shared, std::move(events), std::move(icons), std::move(bus_address));
    item.run();
  });
  {
    // Set once the Item is gone, also when its constructor threw. The destructor's wait relies on
    // this to know that the join will be short.
    std::lock_guard lock(shared->slot_mutex);
    shared->thread_done = true;
  }
  shared->thread_done_cv.notify_all();
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(Options options) : shared_(std::make_shared<Shared>()), options_(std::move(options)) {}

// The thread was told to stop at shut_down; by now it has normally ended.
StatusNotifierTray::~StatusNotifierTray() {
  // Repeating the call is harmless: the slot keeps its value and a thread that still runs merely
  // gets another Stop.
  shut_down();
  // No thread was started, or starting it failed, so there is nothing to wait for.
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(shared_->slot_mutex);
    // The predicate also covers a thread that ended before the wait began, whose notification is
    // already past.
    ended = shared_->thread_done_cv.wait_for(lock, kThreadWait, [&] { return shared_->thread_done; });
  }
  if (ended) {
    thread_.join();
  } else {
    log::debug(kTarget, "the system tray thread did not end within 1s");
    holvane_server::runtime::count_straggler();
    // Destroying a joinable std::thread would terminate the process. The detached thread keeps
    // what it needs through its own shared pointers.
    thread_.detach();
  }
}

void StatusNotifierTray::install(std::span<const TrayItem> items, std::shared_ptr<const TrayEvents> events) {
  {
    std::lock_guard lock(shared_->slot_mutex);
    // Only the first call gets through. After a failure or a shutdown, too, a later call is logged
    // and dropped without a report to its events.
    if (shared_->slot != Slot::Idle) {
      log::debug(kTarget, "the system tray was installed already");
      return;
    }
    shared_->slot = Slot::Starting;
  }
  {
    // The labels have to be in place before the thread starts, because the Item takes its actions
    // from them and never adds one later.
    std::lock_guard lock(shared_->labels_mutex);
    shared_->labels.assign(items.begin(), items.end());
  }
  std::vector<Pixmap> icons;
  // Drawn here on the caller's thread, once per size; the tray thread only hands the finished
  // pixmaps out.
  for (const uint32_t size : kIconSizes) icons.push_back(icon_pixmap(size));

  int error = 0;
  // Non-blocking, so neither a send under the lock nor the thread's read can hang.
  shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wake_fd < 0) {
    error = errno;
  } else {
    try {
      // std::thread reports a failed start by throwing, which is turned into an error number here
      // to share the path below with a failed eventfd.
      thread_ = std::thread(serve, shared_, events, std::move(icons), options_.bus_address);
    } catch (const std::system_error& e) {
      error = e.code().value();
    }
  }
  if (error == 0) return;
  log::warn(kTarget, "cannot start the system tray thread", {{"error", log::ErrorText{holvane_base::os_error_text(error)}}});
  {
    std::lock_guard lock(shared_->slot_mutex);
    shared_->slot = Slot::Failed;
  }
  // Comes on the caller's thread, before install returns, while the reports of a started item come
  // from the tray thread.
  if (events) contained([&] { events->host_changed(false); });
}

// Entries are matched by action: one that is not given keeps its label, and a given action the
// menu lacks is ignored, so the menu never grows or shrinks. slot_mutex stays held throughout, and
// labels_mutex is taken inside it as the lock order demands.
void StatusNotifierTray::relabel(std::span<const TrayItem> items) {
  std::lock_guard lock(shared_->slot_mutex);
  if (shared_->slot == Slot::Idle || shared_->slot == Slot::ShutDown) return;
  {
    std::lock_guard labels_lock(shared_->labels_mutex);
    for (auto& [action, label] : shared_->labels) {
      for (const auto& [given_action, given_label] : items) {
        if (given_action == action) {
          label = given_label;
          break;
        }
      }
    }
  }
  // After a failure the labels are still updated, but no command is sent, since the thread has
  // left its loop or never started.
  if (shared_->slot == Slot::Starting || shared_->slot == Slot::Running) shared_->send(Command::Relabel);
}

// Final, like shut_down: the slot does not return to Idle, so a later install is refused.
void StatusNotifierTray::remove() { shut_down(); }

// Returns without waiting for the thread; the destructor does that. The slot changes before the
// Stop is sent, so a start that completes or fails meanwhile sees it and stays silent. Nothing is
// sent to a thread that never started or has finished.
void StatusNotifierTray::shut_down() {
  std::lock_guard lock(shared_->slot_mutex);
  shared_->slot = Slot::ShutDown;
  if (thread_.joinable() && !shared_->thread_done) shared_->send(Command::Stop);
}

}  // namespace holvane_desktop::adapters::tray::status_notifier

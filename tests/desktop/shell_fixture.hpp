// A real shell on a temporary data folder with fake ports that record what the shell asked of
// them, on a QCoreApplication pumped by the test thread; and a log subscriber that keeps events.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/protocol.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/ui_actions.hpp"
#include "server/store.hpp"
#include "quiet_ports.hpp"
#include "support.hpp"

namespace shell_fixture {

namespace app = holvane_core::app;
namespace ports = holvane_core::ports;
namespace shell = holvane_desktop::shell;
namespace log = holvane_base::log;
using namespace std::chrono_literals;

// One application object for the whole test program.
inline QCoreApplication& qt() {
  // QCoreApplication keeps referring to argc and argv for its whole life, so all three are static
  // rather than locals of the call.
  static int argc = 1;
  static char arg0[] = "desktop_tests";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Keeps every log event's level, target, message and fields as text.
class LogCapture final : public log::Subscriber {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Install it before building a rig, so that what the shell logs while it is created is kept too.
  static std::shared_ptr<LogCapture> install() {
    auto capture = std::make_shared<LogCapture>();
    log::set_subscriber(capture);
    return capture;
  }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    Line line{event.level, std::string(event.target), std::string(event.message), {}};
    for (const log::Field& f : event.fields) {
      std::string text;
      // At most one of these four matches, as the value holds one alternative; a value of another
      // type keeps its field name with an empty text.
      if (const auto* s = std::get_if<std::string_view>(&f.value)) text = *s;
      if (const auto* e = std::get_if<log::ErrorText>(&f.value)) text = e->text;
      if (const auto* d = std::get_if<log::DisplayText>(&f.value)) text = d->text;
      if (const auto* u = std::get_if<uint64_t>(&f.value)) text = std::to_string(*u);
      line.fields.emplace_back(std::string(f.name), text);
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of the lines with this message prefix, in order.
  std::vector<Line> with(std::string_view message) const {
    std::vector<Line> out;
    // Works on the copy that lines() returns, so the lock is not held while comparing. The whole
    // message has to be equal: "a tray menu choice" does not find the line "a tray menu choice
    // panicked".
    for (auto& l : lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// What the fakes were asked, in order, as short words.
class Calls {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Hands over the list and leaves an empty one in a single locked step, so a call recorded
  // meanwhile is neither lost nor returned twice. Tests also call it just to forget what came
  // before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Shares its Calls with the store and the exit port, so the words of all three form one sequence
// and a test can check, say, that a save came before "show".
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void connect(std::shared_ptr<const shell::UiActions>) override {}
  void render(const app::ViewModel& view) override {
    calls_->add("render");
    last = view;
    // Runs after `last` is set, so the hook can read the view just rendered. It runs inside the
    // shell's render call, which lets a test start a dispatch while the shell is busy with
    // another.
    if (on_render) on_render();
  }
  void set_texts(holvane_core::i18n::Lang language) override { calls_->add("texts:" + std::string(holvane_core::i18n::tag(language))); }
  std::expected<void, std::string> show() override {
    calls_->add("show");
    return {};
  }
  std::expected<void, std::string> show_about(holvane_core::i18n::Lang) override {
    calls_->add("about");
    return {};
  }
  void hide_about() override {}
  std::string dialog_parent() const override { return parent; }

  std::optional<app::ViewModel> last;
  std::string parent;
  std::function<void()> on_render;

 private:
  std::shared_ptr<Calls> calls_;
};

// Records each dispatched event's number and whether it ran on the test (UI) thread.
class Recorder final : public shell::DispatchObserver {
 public:
  void before(const app::Event& event) override {
    // The exchange makes the failure one-shot. It throws before the event is stored, so a failed
    // event is missing from `events`.
    if (throw_once.exchange(false)) throw std::runtime_error("a failing dispatch");
    std::lock_guard lock(mutex_);
    events.push_back(event);
    on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui;
  }
  void handled(const std::vector<app::Effect>&) override {}
  void after() override {}

  template <class E>
  std::vector<E> of() {
    std::lock_guard lock(mutex_);
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // The thread that constructs the recorder counts as the UI thread, so a rig has to be built on
  // the thread that pumps.
  std::thread::id ui = std::this_thread::get_id();
  std::atomic<bool> throw_once{false};
  bool on_ui_thread = true;
  std::vector<app::Event> events;

 private:
  std::mutex mutex_;
};

// Loads through the real file store; a save records whether the gate still admits `watched`.
class WatchingStore final : public ports::Store {
 public:
  WatchingStore(std::filesystem::path path, std::shared_ptr<Calls> calls) : file_(std::move(path)), calls_(std::move(calls)) {}
  std::expected<std::optional<holvane_core::registry::RegistrySnapshot>, ports::StoreError> load() const override { return file_.load(); }
  std::expected<void, ports::StoreError> save(const holvane_core::registry::RegistrySnapshot& snapshot) const override {
    // Asked at the moment of the save, so the word tells whether the gate was updated before or
    // after it. Without a gate or a watched fingerprint the result is false.
    const bool admitted = gate && watched && gate->is_paired(*watched);
    // An empty list saved after the gate dropped the device gives "save:0:revoked"; one device
    // still admitted gives "save:1:admitted".
    calls_->add("save:" + std::to_string(snapshot.devices.size()) + (admitted ? ":admitted" : ":revoked"));
    // Nothing is written, so devices.json keeps what the rig put there.
    return {};
  }
  std::expected<size_t, ports::StoreError> record_removals(const holvane_core::registry::RegistrySnapshot&) const override { return 0; }
  std::shared_ptr<holvane_server::gate::PairingGate> gate;
  std::optional<holvane_core::protocol::Fingerprint> watched;

 private:
  holvane_server::store::JsonFileStore file_;
  std::shared_ptr<Calls> calls_;
};

// Only notes the request, so the test program lives on and can check what happened around a quit.
class FakeExit final : public ports::AppExit {
 public:
  explicit FakeExit(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void exit() const override { calls_->add("exit"); }

 private:
  std::shared_ptr<Calls> calls_;
};

using quiet_ports::Loopback;
using quiet_ports::NoBrowser;
using quiet_ports::NoClipboard;
using quiet_ports::NoDisk;
using quiet_ports::NoExit;
using quiet_ports::NoPicker;
using quiet_ports::NoTray;

// Pumps the Qt queue until `done` holds or `limit` passes.
inline bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so a result that is already there counts even
  // with no time left. A condition that always returns false turns the call into a plain wait that
  // still runs the queue.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A device stored in devices.json before the shell starts.
struct StoredDevice {
  std::string id;
  holvane_core::protocol::Fingerprint fingerprint{};
};

class ShellRig {
 public:
  explicit ShellRig(std::vector<StoredDevice> stored = {}, holvane_desktop::shell::bridge::WaitLimits waits = {},
                    const std::function<void(shell::ShellSetup&)>& adjust = {}) {
    qt();
    shell::bridge::open_event_loop();
    std::filesystem::create_directories(data.path());
    // The list has to be on disk before the shell is created, because WatchingStore loads it
    // through the real file store. With no stored devices no file is made.
    if (!stored.empty()) {
      holvane_core::registry::RegistrySnapshot snapshot;
      for (const auto& d : stored) {
        snapshot.devices.push_back({.id = d.id, .name = "Phone " + d.id.substr(0, 4), .model = "Pixel 8", .android_version = "14",
                                    .paired_at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()), .fingerprint = holvane_core::protocol::fingerprint_hex(d.fingerprint)});
      }
      EXPECT_TRUE(holvane_server::store::JsonFileStore(data.path() / "devices.json").save(snapshot).has_value());
    }
    store = std::make_shared<WatchingStore>(data.path() / "devices.json", calls);
    window = std::make_shared<FakeWindow>(calls);
    shell::ShellSetup setup;
    setup.host_name = "rig";
    setup.data_dir = data.path();
    setup.waits = waits;
    setup.clock = std::make_shared<holvane_desktop::adapters::clock::SystemClock>();
    setup.network_info = std::make_shared<Loopback>();
    setup.url_opener = std::make_shared<NoBrowser>();
    setup.clipboard = std::make_shared<NoClipboard>();
    setup.folder_picker = std::make_shared<NoPicker>();
    setup.disk_probe = std::make_shared<NoDisk>();
    setup.tray = std::make_shared<NoTray>();
    setup.exit = std::make_shared<FakeExit>(calls);
    setup.make_window = [w = window]() -> std::expected<std::shared_ptr<shell::Window>, std::string> { return w; };
    setup.store = store;
    // Port 0 has the system choose a free port, so a rig does not clash with another program that
    // is listening.
    setup.listen_address = {boost::asio::ip::address_v4::loopback(), 0};
    setup.day_logs = false;
    setup.watch_signals = false;
    setup.observer = recorder;
    // Gives the test and the store the very gate that the shell uses, and returns it unwrapped.
    // `store` has to be set by now, as the hook writes to it.
    setup.wrap_gate = [this](std::shared_ptr<holvane_server::gate::PairingGate> g) {
      gate = g;
      store->gate = g;
      return g;
    };
    if (adjust) adjust(setup);
    auto created = shell::AppShell::create(std::move(setup));
    // A constructor cannot use gtest's ASSERT macros, which return from the function. On failure
    // the_shell stays empty, and shell() and cell() must not be called.
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().display());
    if (created) the_shell.emplace(std::move(*created));
  }
  // Ends the loop first, so that posts made while the shell is torn down are refused rather than
  // queued. A test may have taken either step already; resetting an empty the_shell does nothing.
  ~ShellRig() {
    shell::bridge::end_event_loop();
    the_shell.reset();
  }

  shell::AppShell& shell() { return *the_shell; }
  const std::shared_ptr<shell::ShellCell>& cell() { return the_shell->cell(); }

  // The token of the payload on screen.
  holvane_core::protocol::TokenBytes token() const {
    holvane_core::protocol::TokenBytes token{};
    if (!window->last || !window->last->pairing) return token;
    const std::string& text = window->last->pairing->qr_text;
    const size_t at = text.find("&t=");
    // In "x?a=1&t=QUJD&z=2" the mark is found at 5, the value starts at 8 and the next '&' is at
    // 12, so "QUJD" is decoded. If the token comes last, find returns npos, and substr cuts the
    // huge length down to the end of the text.
    const auto bytes = holvane_base::base64url_decode(text.substr(at + 3, text.find('&', at + 3) - (at + 3)));
    if (bytes && bytes->size() == token.size()) std::copy(bytes->begin(), bytes->end(), token.begin());
    return token;
  }

  test_support::TempDir data;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<WatchingStore> store;
  std::shared_ptr<holvane_server::gate::PairingGate> gate;
  // Optional, so that a test can shut the shell down early and then look at the fakes, which the
  // rig still holds.
  std::optional<shell::AppShell> the_shell;
};

// Awaits `pending` on a private io_context while the Qt queue is pumped; the outcome, if it came.
template <class T>
std::optional<T> await(holvane_server::gate::Pending<T>& pending, std::chrono::milliseconds limit = 5s,
                       std::chrono::milliseconds* took = nullptr) {
  boost::asio::io_context io;
  auto out = std::make_shared<std::optional<T>>();
  // `pending` is held by reference and must outlive the call, while `out` is shared with the
  // coroutine. If the limit passes first, `out` stays empty and so does the result.
  boost::asio::co_spawn(io, [&pending, out]() -> boost::asio::awaitable<void> { *out = co_await pending.wait(); }, boost::asio::detached);
  const auto began = std::chrono::steady_clock::now();
  pump([&] {
    // poll() runs what is ready and returns, so the Qt queue gets its turns. The answer may depend
    // on a dispatch in that queue, which a blocking run() would keep from happening.
    io.poll();
    return out->has_value();
  }, limit);
  if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return *out;
}

}  // namespace shell_fixture

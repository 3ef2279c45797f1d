#include "desktop/shell.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/adapters/log_files.hpp"
#include "desktop/adapters/paths.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/signals.hpp"
#include "server/runtime.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace instance = adapters::instance;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr holvane_server::runtime::Runtime::Sizes kRuntimeSizes{.workers = 2, .short_io = 2, .long_work = 2};

std::string lossy(const std::filesystem::path& p) { return holvane_base::utf8::from_lossy(p.native()); }

}  // namespace

std::string ShellError::display() const {
  struct Visitor {
    std::string operator()(const Window& e) const { return "cannot open the window: " + e.error; }
    std::string operator()(const Runtime& e) const { return "cannot start the background runtime: " + e.error.display(); }
    std::string operator()(const DataDir& e) const { return "cannot prepare the data folder: " + e.error.display(); }
    std::string operator()(const Lock& e) const {
      return fmt::format("cannot lock the data folder {}: {}", lossy(e.path), e.error.display());
    }
  };
  return std::visit(Visitor{}, error);
}

// The shell's state; it lives on the UI thread for the whole run.
struct ShellState {
  uint64_t id = 0;
  std::optional<instance::InstanceLock> instance_lock;
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::optional<adapters::log_files::LogFilesGuard> log_files;
};

void dispatch(ShellState&, const bridge::Event& event) {
  if (std::holds_alternative<bridge::TerminationSignal>(event)) QCoreApplication::exit(0);
}

namespace {

// --- the window system ------------------------------------------------------------------------

// Qt 6.4 aborts when no platform plugin can start, so the display is tried here first.
bool x11_reachable() {
  void* lib = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return true;  // the platform plugin will say what is missing
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  bool ok = true;
  if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
    void* conn = connect(nullptr, nullptr);
    ok = conn != nullptr && has_error(conn) == 0;
    if (conn != nullptr) disconnect(conn);
  }
  ::dlclose(lib);
  return ok;
}

bool wayland_reachable() {
  void* lib = ::dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return false;
  using Connect = void* (*)(const char*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "wl_display_connect"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "wl_display_disconnect"));
  bool ok = false;
  if (connect != nullptr && disconnect != nullptr) {
    if (void* display = connect(nullptr)) {
      ok = true;
      disconnect(display);
    }
  }
  ::dlclose(lib);
  return ok;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::expected<void, std::string> check_display() {
  std::vector<std::string> names;
  const std::string requested = env_or_empty("QT_QPA_PLATFORM");
  if (!requested.empty()) {
    std::string_view rest = requested;
    while (true) {
      const size_t semi = rest.find(';');
      std::string_view entry = rest.substr(0, semi);
      names.emplace_back(entry.substr(0, entry.find(':')));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  } else {
    if (!env_or_empty("WAYLAND_DISPLAY").empty() || env_or_empty("XDG_SESSION_TYPE") == "wayland") names.emplace_back("wayland");
    names.emplace_back("xcb");
  }
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    if (name == "xcb") {
      const std::string display = env_or_empty("DISPLAY");
      if (display.empty()) {
        failures.emplace_back("no X11 display is set (DISPLAY is empty)");
      } else if (x11_reachable()) {
        return {};
      } else {
        failures.push_back("could not connect to the X11 display " + display);
      }
    } else if (name.starts_with("wayland")) {
      if (wayland_reachable()) return {};
      failures.emplace_back("could not connect to the Wayland display");
    } else if (!name.empty()) {
      return {};  // offscreen, minimal and the like report their own failures
    }
  }
  std::string text;
  for (const std::string& f : failures) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  return std::unexpected(text.empty() ? std::string("no platform plugin is named") : text);
}

QtMessageHandler g_previous_handler = nullptr;

// While the application object is made, a fatal message from Qt means there is no window system:
// it becomes the start-up error instead of an abort.
void fatal_during_creation(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previous_handler != nullptr) g_previous_handler(type, context, message);
    return;
  }
  QByteArray text = message.toUtf8();
  if (const auto lf = text.indexOf('\n'); lf >= 0) text.truncate(lf);
  const std::string line = fmt::format("holvane: cannot open the window: {}\n", std::string_view(text.constData(), static_cast<size_t>(text.size())));
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

int g_argc = 1;
char g_arg0[] = "holvane";
char* g_argv[] = {g_arg0, nullptr};

std::expected<void, std::string> open_platform(std::unique_ptr<QGuiApplication>& app) {
  if (auto ok = check_display(); !ok) return ok;
  g_previous_handler = qInstallMessageHandler(fatal_during_creation);
  app = std::make_unique<QGuiApplication>(g_argc, g_argv);
  qInstallMessageHandler(g_previous_handler);
  app->setQuitOnLastWindowClosed(false);
  return {};
}

// --- start, run and shutdown ------------------------------------------------------------------

uint64_t next_shell_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::expected<void, ShellError> start_and_run(const std::filesystem::path& data_dir, const std::shared_ptr<ShellState>& state,
                                              std::unique_ptr<QGuiApplication>& app, std::unique_ptr<signals::Watch>& watch) {
  state->log_files = adapters::log_files::attach(data_dir, std::make_shared<adapters::clock::SystemClock>());

  auto runtime = holvane_server::runtime::Runtime::start(kRuntimeSizes);
  if (!runtime) return std::unexpected(ShellError{ShellError::Runtime{runtime.error()}});
  state->runtime = std::move(*runtime);

  const bridge::RemoteShell remote(state->id);
  state->instance_lock->serve(*state->runtime, [remote] { remote.post("a second launch", bridge::ShowWindow{}); });

  if (auto opened = open_platform(app); !opened) return std::unexpected(ShellError{ShellError::Window{opened.error()}});
  bridge::set_event_loop(app.get());
  bridge::register_shell(state->id, state);

  watch = signals::watch(state->instance_lock->serving_stop(), remote);

  if (const int status = app->exec(); status != 0) {
    return std::unexpected(ShellError{ShellError::Window{fmt::format("the event loop ended with status {}", status)}});
  }
  return {};
}

// The shutdown, in its fixed order; every step runs whatever happened before.
void shut_down(ShellState& state) {
  if (state.instance_lock) {
    state.instance_lock->close_socket();
    if (auto stop = state.instance_lock->serving_stop()) stop->stop();
  }
  bridge::unregister_shell(state.id);
  if (state.runtime) {
    state.runtime->shutdown_background();
    state.runtime.reset();
  }
  state.log_files.reset();
  state.instance_lock.reset();
}

}  // namespace

std::expected<void, ShellError> run() {
  auto data_dir = adapters::paths::data_dir();
  if (!data_dir) return std::unexpected(ShellError{ShellError::DataDir{data_dir.error()}});
  if (auto secured = adapters::paths::secure_data_dir(*data_dir); !secured) {
    return std::unexpected(ShellError{ShellError::DataDir{secured.error()}});
  }

  auto acquired = instance::acquire(*data_dir);
  if (!acquired) return std::unexpected(ShellError{ShellError::Lock{*data_dir / instance::kLockFile, acquired.error()}});
  if (const auto* other = std::get_if<instance::OtherInstance>(&*acquired)) {
    if (other->asked) {
      log::info(kTarget, "Holvane is already running on this data folder; asked it to show its window", {{"data_dir", *data_dir}});
    } else {
      log::warn(kTarget, "Holvane is already running on this data folder but could not be asked to show its window",
                {{"data_dir", *data_dir}});
    }
    return {};
  }

  auto state = std::make_shared<ShellState>();
  state->id = next_shell_id();
  state->instance_lock.emplace(std::move(std::get<instance::Held>(*acquired).lock));

  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<signals::Watch> watch;
  // Also on a panic: the runtime's threads must be gone and the loop unpublished before the
  // application object goes, and the shutdown keeps its order. The signal watch goes last, so a
  // second signal during the whole teardown still ends the process at once.
  const auto end = [&] {
    shut_down(*state);
    state.reset();
    bridge::set_event_loop(nullptr);
    app.reset();
    watch.reset();
  };
  std::expected<void, ShellError> result;
  try {
    result = start_and_run(*data_dir, state, app, watch);
  } catch (...) {
    end();
    throw;
  }
  end();
  return result;
}

}  // namespace holvane_desktop::shell

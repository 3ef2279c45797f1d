/*
 * Starts the desktop program and stays in it until the Qt event loop ends. `run` settles the data
 * folder, takes the instance lock, attaches the day logs, makes the Qt application and gathers the
 * adapters into one ShellSetup, which is moved into AppShell. The order matters: a second launch
 * returns before logs or a window exist, and the application object outlives the shell. Helpers
 * supply the inputs, among them a test that a display can be reached and the user's languages.
 */
#include "desktop/shell.hpp"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/adapters/clipboard.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/disk_probe.hpp"
#include "desktop/adapters/exit.hpp"
#include "desktop/adapters/folder_chooser.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/adapters/log_files.hpp"
#include "desktop/adapters/mdns/discovery.hpp"
#include "desktop/adapters/network.hpp"
#include "desktop/adapters/openers.hpp"
#include "desktop/adapters/paths.hpp"
#include "desktop/adapters/tray/status_notifier.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/main_window_port.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
namespace instance = adapters::instance;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";


}  // namespace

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
  // Stays true when a symbol is missing: nothing can be tested then, and the decision is left to
  // Qt.
  bool ok = true;
  if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
    void* conn = connect(nullptr, nullptr);
    // xcb_connect hands back an object even when the connection failed, so the error state has to
    // be asked for, and the object is released in both cases.
    ok = conn != nullptr && has_error(conn) == 0;
    if (conn != nullptr) disconnect(conn);
  }
  ::dlclose(lib);
  return ok;
}

bool wayland_reachable() {
  void* lib = ::dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_LOCAL);
  // Unlike in the X11 test, a missing library or symbol counts as unreachable, so check_display
  // moves on to the next name.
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

// Collects the platform names to try, in order, and succeeds at the first that looks usable.
// Otherwise the error holds the reason for each failed name, joined by "; ".
std::expected<void, std::string> check_display() {
  std::vector<std::string> names;
  const std::string requested = env_or_empty("QT_QPA_PLATFORM");
  if (!requested.empty()) {
    // Entries are separated by ';' and may carry options after ':', which are cut off:
    // "wayland;xcb:opt" gives "wayland" and "xcb".
    std::string_view rest = requested;
    while (true) {
      const size_t semi = rest.find(';');
      std::string_view entry = rest.substr(0, semi);
      names.emplace_back(entry.substr(0, entry.find(':')));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  } else {
    // Without a request, Wayland goes first if the session points to it, and X11 is added in
    // either case as the fallback.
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
  // No collected reason means that the names were all empty, as with QT_QPA_PLATFORM set to ";".
  return std::unexpected(text.empty() ? std::string("no platform plugin is named") : text);
}

// The handler that was active before open_platform; messages that are not fatal still go to it. It
// stays null until the install call has returned, hence the null test where it is used.
QtMessageHandler g_previous_handler = nullptr;

// While the application object is made, a fatal message from Qt means there is no window system:
// it becomes the start-up error instead of an abort.
void fatal_during_creation(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previous_handler != nullptr) g_previous_handler(type, context, message);
    return;
  }
  QByteArray text = message.toUtf8();
  // Only the first line of Qt's text is kept, so the error stays on one line.
  if (const auto lf = text.indexOf('\n'); lf >= 0) text.truncate(lf);
  const std::string line = fmt::format("holvane: cannot open the window: {}\n", std::string_view(text.constData(), static_cast<size_t>(text.size())));
  // Written directly to the descriptor, since _exit would leave buffered output behind.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

// QGuiApplication keeps referring to argc and argv for as long as it exists, so they have static
// storage.
int g_argc = 1;
char g_arg0[] = "holvane";
char* g_argv[] = {g_arg0, nullptr};

std::expected<void, std::string> open_platform(std::unique_ptr<QGuiApplication>& app) {
  if (auto ok = check_display(); !ok) return ok;
  g_previous_handler = qInstallMessageHandler(fatal_during_creation);
  app = std::make_unique<QGuiApplication>(g_argc, g_argv);
  // Put back as soon as the object exists; a fatal message after this point is no longer taken for
  // a missing window system.
  qInstallMessageHandler(g_previous_handler);
  // Closing the last window must not end the event loop; that takes an explicit quit.
  app->setQuitOnLastWindowClosed(false);
  return {};
}

// --- the inputs of the shell ------------------------------------------------------------------

std::optional<std::string> utf8_env(const char* name) {
  // Unset and invalid UTF-8 both give nothing, but a variable that is set and empty gives an empty
  // string, which callers have to deal with.
  const char* v = std::getenv(name);
  if (v == nullptr || !holvane_base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Lists the user's languages by priority: the entries of LANGUAGE, then LC_ALL, LC_MESSAGES and
// LANG. LANGUAGE "de:en" with LANG "de" gives "de", "en". Values are kept as written, so
// "de_DE.UTF-8" and "de" count as different.
std::vector<std::string> system_languages() {
  std::vector<std::string> candidates;
  if (auto language = utf8_env("LANGUAGE")) {
    std::string_view rest = *language;
    while (true) {
      const size_t colon = rest.find(':');
      candidates.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = utf8_env(name)) candidates.push_back(std::move(*v));
  }
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    // Limits what the environment can put in: at most 32 entries of up to 64 bytes. Longer ones
    // are skipped, not cut, and so are empty ones such as the middle of "de::en".
    if (out.size() == 32) break;
    if (c.empty() || c.size() > 64 || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::string host_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return holvane_base::utf8::from_lossy(names.nodename);
}

namespace {

// Reads the link to the running executable, which depends neither on the working directory nor on
// argv[0]. A failure costs a warning and start-up goes on.
std::optional<std::filesystem::path> program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) {
    log::warn(kTarget, "cannot find the folder of the program; only the data folder is kept out of download folders");
    return std::nullopt;
  }
  return exe.parent_path();
}

}  // namespace

// Blocks until the event loop ends, on the thread that becomes Qt's main thread. Success has two
// meanings: a normal end, or a launch that found another instance on the same folder.
std::expected<void, ShellError> run(const SetupHook& adjust) {
  auto chosen = adapters::paths::data_dir();
  if (!chosen) return std::unexpected(ShellError{ShellError::DataDir{chosen.error()}});
  // From here on the folder is named without links, as it was checked.
  auto data_dir = adapters::paths::secure_data_dir(*chosen);
  if (!data_dir) return std::unexpected(ShellError{ShellError::DataDir{data_dir.error()}});

  auto acquired = instance::acquire(*data_dir, instance::launch_tokens_from_environment());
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
  // Held in this local until it moves into the setup, so an early return in between drops the
  // lock.
  instance::InstanceLock lock = std::move(std::get<instance::Held>(*acquired).lock);

  // The day logs first, so that what the toolkit says while it starts is in them too.
  auto clock = std::make_shared<adapters::clock::SystemClock>();
  adapters::log_files::LogFilesGuard log_files = adapters::log_files::attach(*data_dir, clock);

  std::unique_ptr<QGuiApplication> app;
  if (auto opened = open_platform(app); !opened) return std::unexpected(ShellError{ShellError::Window{opened.error()}});
  // The toolkit set the locale from the environment; numbers are never formatted through it.
  std::setlocale(LC_NUMERIC, "C");
  // Opened before the shell is made, so the shell can post from its first step. The block further
  // down ends it on each way out: failed creation, exception and normal end.
  bridge::open_event_loop();

  ShellSetup setup;
  setup.clock = clock;
  setup.log_files.emplace(std::move(log_files));
  setup.network_info = std::make_shared<adapters::network::UdpRouteNetworkInfo>();
  setup.discovery = std::make_shared<adapters::discovery::MdnsDiscovery>();
  setup.host_name = host_name();
  setup.system_languages = system_languages();
  setup.language_override = utf8_env("HOLVANE_LANG");
  // An empty HOLVANE_LANG counts as unset.
  if (setup.language_override && setup.language_override->empty()) setup.language_override.reset();
  setup.url_opener = std::make_shared<adapters::opener::SystemUrlOpener>();
  setup.folder_opener = std::make_shared<adapters::opener::SystemFolderOpener>();
  setup.clipboard = std::make_shared<adapters::clipboard::ThreadClipboard>();
  setup.folder_picker = std::make_shared<adapters::picker::PortalFolderPicker>();
  setup.disk_probe = std::make_shared<adapters::disk::StatvfsDiskProbe>();
  setup.program_dir = program_dir();
  setup.tray = std::make_shared<adapters::tray::status_notifier::StatusNotifierTray>();
  setup.exit = std::make_shared<adapters::exit::EventLoopExit>();
  setup.data_dir = *data_dir;
  // Takes latest_launch from the lock now, because the next statement moves the lock away.
  setup.make_window = [latest_launch = lock.latest_launch()] { return make_main_window(latest_launch); };
  setup.instance_lock.emplace(std::move(lock));
  // Runs after the fields are filled in, so the hook sees them and can replace them before the
  // shell takes the setup.
  if (adjust) adjust(setup);

  std::expected<void, ShellError> result;
  {
    // Declared outside the try block, so the catch handler can still reach the shell and destroy
    // it after the event loop is closed.
    std::optional<AppShell> shell;
    try {
      auto created = AppShell::create(std::move(setup));
      if (!created) {
        bridge::end_event_loop();
        return std::unexpected(std::move(created.error()));
      }
      shell.emplace(std::move(*created));
      result = shell->start();
      // A failed start skips the event loop but still passes through the clean-up below.
      if (result) {
        if (const int status = QGuiApplication::exec(); status != 0) {
          result = std::unexpected(ShellError{ShellError::Window{fmt::format("the event loop ended with status {}", status)}});
        }
      }
    } catch (...) {
      // Unwinding alone would destroy the shell while posts were still accepted, so the normal
      // order is repeated here before the exception goes on.
      bridge::end_event_loop();
      shell.reset();
      throw;
    }
    // Posts from now on are refused; the closures still queued go unrun.
    bridge::end_event_loop();
    shell.reset();
  }
  // Goes after the shell, whose window needs the application object until the end.
  app.reset();
  return result;
}

}  // namespace holvane_desktop::shell

// The desktop shell: builds the process's long-lived parts in order, runs every event through the
// core on the UI thread and carries out the effects, answers the server through the gate bridge,
// and shuts everything down in order. It knows the core's ports and the Window port, never the
// adapters behind them, so the same shell runs with the real window and tray or headless.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "core/app/app_core.hpp"
#include "core/discovery.hpp"
#include "core/ports.hpp"
#include "core/ports/clipboard.hpp"
#include "core/ports/discovery.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/network.hpp"
#include "core/ports/opener.hpp"
#include "core/ports/store.hpp"
#include "core/ports/tray.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/adapters/log_files.hpp"
#include "desktop/jobs/background.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/shell/gate_bridge.hpp"
#include "desktop/shell/gate_map.hpp"
#include "server/gate.hpp"

class QTimer;

namespace holvane_server {
namespace index {
class Index;
}
namespace runtime {
class Runtime;
}
namespace serve {
class ServerHandle;
}
namespace sync {
struct Shared;
class SyncContext;
}  // namespace sync
}  // namespace holvane_server

namespace holvane_desktop::signals {
class Watch;
}

namespace holvane_desktop::shell {

namespace app = holvane_core::app;
namespace ports = holvane_core::ports;

struct ShellCell;

// A start-up failure; the entry point prints "holvane: " and its one-line text and exits with 1.
struct ShellError {
  struct Window {
    std::string error;  // the window system's text
  };
  struct Identity {
    std::string text;  // the identity error's own text
  };
  struct Devices {
    ports::StoreError error;
  };
  struct Index {
    std::filesystem::path path;  // of index.sqlite
    std::string error;           // the index error's text
  };
  struct Listen {
    holvane_base::IoError error;
  };
  struct Runtime {
    holvane_base::IoError error;
  };
  struct Server {
    std::string text;  // the server start error's own text
  };
  struct DataDir {
    holvane_base::IoError error;
  };
  struct Lock {
    std::filesystem::path path;  // of instance.lock
    holvane_base::IoError error;
  };
  std::variant<Window, Identity, Devices, Index, Listen, Runtime, Server, DataDir, Lock> error;

  std::string display() const;
};

// Everything a user does in the main window, each turned into one event dispatched at once on the
// UI thread. Handlers hold the shell weakly: once it is gone they do nothing.
class UiActions {
 public:
  explicit UiActions(std::weak_ptr<ShellCell> cell) : cell_(std::move(cell)) {}

  void add_device() const;
  void allow_pair() const;
  void ask_remove(const std::string& device_id) const;
  void back_to_devices() const;
  void cancel_quit() const;
  void cancel_remove() const;
  void check_disk_again() const;
  void choose_folder(const std::string& device_id) const;
  void choose_language(const std::string& tag) const;
  void clear_language_query() const;
  void close_language_menu() const;
  void confirm_quit() const;
  void confirm_remove() const;
  void copy_code() const;
  void deny_pair() const;
  void dismiss_folder_error() const;
  void dismiss_too_long(const std::string& device_id) const;
  void language_query_changed(const std::string& text) const;
  void open_about() const;
  void open_folder(const std::string& device_id) const;
  void open_play_store() const;
  void renew_now() const;
  void toggle_language_menu() const;
  void toggle_too_long(const std::string& device_id) const;
  // The window's close request: true when the window is to be hidden, false to keep it shown.
  bool close_requested() const;

 private:
  void dispatch(app::Event event) const;
  std::weak_ptr<ShellCell> cell_;
};

// The program's version, as the About window shows it.
inline constexpr std::string_view kProgramVersion = "0.1.0";

// The main window as the shell drives it. Called on the UI thread only; nothing here may
// dispatch or raise a UI action synchronously.
class Window {
 public:
  virtual ~Window() = default;
  // Connects the window's user actions; called once during construction.
  virtual void connect(std::shared_ptr<const UiActions> actions) = 0;
  virtual void render(const app::ViewModel& view) = 0;
  // Fills the window's fixed texts (and the About window's, when it exists) in `language`.
  virtual void set_texts(holvane_core::i18n::Lang language) = 0;
  // Shows the window, un-minimises it, raises it and asks for it to be activated.
  virtual std::expected<void, std::string> show() = 0;
  // Shows the About window in `language`, making it on the first call; a window that cannot be
  // made is logged and skipped ("cannot open the About window"), an error is a failed show.
  virtual std::expected<void, std::string> show_about(holvane_core::i18n::Lang language) = 0;
  virtual void hide_about() = 0;
};

// What a headless run looks at: called on the UI thread around every dispatch. The calls made
// while the dispatch holds the state exclusively (`before`, `handled`) must not dispatch.
class DispatchObserver {
 public:
  virtual ~DispatchObserver() = default;
  virtual void before(const app::Event& event) = 0;
  virtual void handled(const std::vector<app::Effect>& effects) = 0;
  virtual void after() = 0;
};

struct JobTimeouts {
  std::chrono::milliseconds open_folder{5000};
  std::chrono::milliseconds probe_disk{10000};
};

// What `AppShell::create` builds the shell from.
struct ShellSetup {
  std::string host_name;
  std::vector<std::string> system_languages;
  std::filesystem::path data_dir;
  std::optional<adapters::instance::InstanceLock> instance_lock;  // absent in headless runs
  std::optional<std::string> language_override;
  std::optional<std::filesystem::path> program_dir;
  JobTimeouts job_timeouts;
  bridge::WaitLimits waits;

  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<const ports::NetworkInfo> network_info;
  std::shared_ptr<const ports::Discovery> discovery;  // null: nothing is announced
  std::shared_ptr<const ports::UrlOpener> url_opener;
  std::shared_ptr<const ports::ClipboardWriter> clipboard;
  std::shared_ptr<const ports::FolderPicker> folder_picker;
  std::shared_ptr<const ports::DiskProbe> disk_probe;
  std::shared_ptr<ports::Tray> tray;
  std::shared_ptr<const ports::AppExit> exit;
  std::shared_ptr<const ports::FolderOpener> folder_opener;  // optional
  std::function<std::expected<std::shared_ptr<Window>, std::string>()> make_window;
  std::shared_ptr<const ports::Store> store;  // null: the JSON file store of devices.json

  boost::asio::ip::tcp::endpoint listen_address{boost::asio::ip::address_v4::any(), 48230};
  holvane_core::archive::ArchiveMode archive_mode = holvane_core::archive::ArchiveMode::Months;
  // The day-log writer when the caller attached it already; else it is attached when `day_logs`.
  std::optional<adapters::log_files::LogFilesGuard> log_files;
  bool day_logs = true;
  bool watch_signals = true;  // the termination-signal watch of the start

  // Headless runs: a wrapper around the gate the server is given, and an observer of dispatches.
  std::function<std::shared_ptr<holvane_server::gate::PairingGate>(std::shared_ptr<holvane_server::gate::PairingGate>)> wrap_gate;
  std::shared_ptr<DispatchObserver> observer;
};

// The shell's state, used on the UI thread only.
struct ShellState {
  std::optional<app::AppCore> core;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<const ports::NetworkInfo> network_info;
  std::shared_ptr<const ports::Discovery> discovery;
  std::shared_ptr<const ports::UrlOpener> url_opener;
  std::shared_ptr<const ports::ClipboardWriter> clipboard;
  std::shared_ptr<const ports::Store> store;
  std::filesystem::path data_dir;
  std::unique_ptr<jobs::Workers> workers;  // the background jobs' pool and workers
  std::shared_ptr<holvane_server::index::Index> index;
  std::shared_ptr<holvane_server::sync::Shared> sync;
  std::shared_ptr<GateMap> gate;
  std::shared_ptr<Window> window;
  std::shared_ptr<UiActions> actions;
  std::unique_ptr<QTimer> tick_timer;
  std::unique_ptr<QTimer> network_timer;
  ports::NetworkState network;
  // Built with the shell, taken out by the start.
  std::optional<holvane_core::discovery::ServiceAnnouncement> announcement;
  std::unique_ptr<holvane_server::serve::ServerHandle> server;
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::shared_ptr<ports::Tray> tray;
  std::shared_ptr<const ports::AppExit> exit;
  bool about_made = false;
  bool save_failing = false;  // the last save of the paired devices failed
  std::map<uint64_t, bridge::PairAnswer> pending_pairs;
  std::optional<adapters::instance::InstanceLock> instance_lock;
  std::optional<adapters::log_files::LogFilesGuard> log_files;

  boost::asio::ip::tcp::endpoint server_address;
  uint64_t shell_id = 0;
  holvane_core::protocol::Fingerprint fingerprint{};
  bool tray_installed = false;
  uint8_t tray_available = 2;  // 0 no tray host, 1 a host shows the icon, 2 not reported yet
  holvane_core::i18n::Lang language = holvane_core::i18n::Lang::En;
  jobs::PendingJobs pending_jobs;
  std::shared_ptr<DispatchObserver> observer;
  bool watch_signals = true;
};

// The state in its single-thread cell: `held` is the exclusive borrow of a dispatch.
struct ShellCell {
  ShellState state;
  bool held = false;
  bool nested_reported = false;
};

// Six fresh random bytes from the thread's secure generator.
holvane_core::protocol::TokenBytes new_token();

class AppShell {
 public:
  static std::expected<AppShell, ShellError> create(ShellSetup setup);
  AppShell(AppShell&& other) noexcept;
  AppShell& operator=(AppShell&&) = delete;
  // Runs the shutdown.
  ~AppShell();

  // The first events, the announcement, the window, the timers and the signal watch; the tray is
  // installed at the loop's first turn. Fails only when the window cannot be shown.
  std::expected<void, ShellError> start();

  // The only way an event reaches the core; UI thread only. True when the close request is to be
  // answered by hiding the window.
  static bool dispatch_inner(const std::shared_ptr<ShellCell>& cell, app::Event event);
  // The two passes over `effects` as if the core had returned them (for tests of the executor).
  static bool execute(const std::shared_ptr<ShellCell>& cell, std::vector<app::Effect> effects);

  // Brief accesses of posted closures (never during a dispatch's exclusive phase).
  static holvane_base::TimePoint now(ShellCell& cell);
  static int32_t utc_offset(ShellCell& cell, holvane_base::TimePoint at);
  static void add_pending_pair(ShellCell& cell, uint64_t id, bridge::PairAnswer answer);
  static void remove_pending_pair(ShellCell& cell, uint64_t id);

  uint64_t shell_id() const { return cell_->state.shell_id; }
  const boost::asio::ip::tcp::endpoint& server_address() const { return cell_->state.server_address; }
  const holvane_core::protocol::Fingerprint& fingerprint() const { return cell_->state.fingerprint; }
  std::shared_ptr<const UiActions> actions() const { return cell_->state.actions; }
  const jobs::PendingJobs& pending_jobs() const { return cell_->state.pending_jobs; }
  const std::shared_ptr<ShellCell>& cell() const { return cell_; }

 private:
  static bool run_dispatch(const std::shared_ptr<ShellCell>& cell, std::optional<app::Event> event, std::vector<app::Effect> effects);
  explicit AppShell(std::shared_ptr<ShellCell> cell);
  void shutdown();

  std::shared_ptr<ShellCell> cell_;
  std::unique_ptr<signals::Watch> watch_;
};

}  // namespace holvane_desktop::shell

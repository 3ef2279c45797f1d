// The shell's state on the UI thread and the single-thread cell that holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/app/app_core.hpp"
#include "core/discovery.hpp"
#include "core/ports.hpp"
#include "core/ports/clipboard.hpp"
#include "core/ports/discovery.hpp"
#include "core/ports/network.hpp"
#include "core/ports/opener.hpp"
#include "core/ports/store.hpp"
#include "core/ports/tray.hpp"
#include "desktop/adapters/instance.hpp"
#include "desktop/adapters/log_files.hpp"
#include "desktop/jobs/background.hpp"
#include "desktop/shell/gate_map.hpp"
#include "desktop/shell/view_pace.hpp"
#include "desktop/shell/waits.hpp"
#include "desktop/shell/window.hpp"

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
}  // namespace sync
}  // namespace holvane_server

namespace holvane_desktop::shell {

namespace app = holvane_core::app;
namespace ports = holvane_core::ports;

// What a headless run looks at: called on the UI thread around every dispatch. The calls made
// while the dispatch holds the state exclusively (`before`, `handled`) must not dispatch.
class DispatchObserver {
 public:
  virtual ~DispatchObserver() = default;
  virtual void before(const app::Event& event) = 0;
  virtual void handled(const std::vector<app::Effect>& effects) = 0;
  virtual void after() = 0;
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
  ViewPace pace;  // every render goes through it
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
  bool save_failing = false;       // the last save of the paired devices failed
  bool recording_failing = false;  // the last attempt to record a removal that could not be saved failed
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

}  // namespace holvane_desktop::shell

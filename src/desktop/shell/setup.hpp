// What the shell is built from: the ports, the folders and the settings of one run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/archive.hpp"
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
#include "desktop/shell/state.hpp"
#include "desktop/shell/waits.hpp"
#include "desktop/shell/window.hpp"
#include "server/gate.hpp"

namespace holvane_server::index {
class Index;
}  // namespace holvane_server::index

namespace holvane_desktop::shell {

namespace ports = holvane_core::ports;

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

  // Headless runs: a wrapper around the gate the server is given, an observer of dispatches, and
  // a hand on the file index once it is open (the index alone holds its database file, so the
  // headless harness reads it for its tests through this).
  std::function<std::shared_ptr<holvane_server::gate::PairingGate>(std::shared_ptr<holvane_server::gate::PairingGate>)> wrap_gate;
  std::shared_ptr<DispatchObserver> observer;
  std::function<void(std::shared_ptr<holvane_server::index::Index>)> index_opened;
};

}  // namespace holvane_desktop::shell

// AppShell's start: the first events, the announcement, the window, the timers, the signal watch
// and, at the loop's first turn, the tray.
#include <optional>
#include <utility>
#include <vector>

#include <QtCore/QTimer>

#include "base/log.hpp"
#include "desktop/lifecycle/signals.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/effects.hpp"
#include "desktop/shell/timers.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;
using holvane_core::registry::DeviceId;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

}  // namespace

// The order matters: the core gets its first events before the window shows, and the timers come
// after it. A failed `show` is the one error returned, and it leaves before the timers, the signal
// watch and the tray turn are set up; a failed announcement is logged and the start goes on.
std::expected<void, ShellError> AppShell::start() {
  ShellState& s = cell_->state;
  const uint16_t port = s.server_address.port();
  const holvane_core::protocol::Fingerprint fingerprint = s.fingerprint;

  const holvane_base::TimePoint now = AppShell::now(*cell_);
  std::shared_ptr<const ports::NetworkInfo> info = s.network_info;
  ports::NetworkState network = info->current();
  log::info(kTarget, "the network at start", {{"address", address_text(network.ipv4)}, {"wifi_name_known", network.name.has_value()}});
  // Stored as a copy, because the dispatch below moves `network` away. The network check compares
  // against this value, so without it the first check would see a difference from the default
  // state and renew the announcement needlessly.
  s.network = network;
  const holvane_core::protocol::TokenBytes token = new_token();
  const int32_t offset = AppShell::utc_offset(*cell_, now);
  dispatch_inner(cell_, app::event::Started{std::move(network), now, fingerprint, offset, port, token});

  // The ids are copied out first: each dispatch works on the cell that owns the registry, and a
  // change to `devices` during the loop would invalidate its iterators.
  std::vector<DeviceId> ids;
  for (const auto& d : s.core->registry().devices) ids.push_back(d.id);
  for (DeviceId& id : ids) dispatch_inner(cell_, app::event::PathsTooLong{std::move(id)});

  // The announcement built with the shell is sent once, here.
  std::optional<holvane_core::discovery::ServiceAnnouncement> announcement = std::move(s.announcement);
  // A moved-from optional still holds a value, so it takes this reset to leave the state without
  // an announcement.
  s.announcement.reset();
  std::shared_ptr<const ports::Discovery> discovery = s.discovery;
  if (announcement && discovery) {
    if (auto announced = discovery->announce(*announcement); announced) {
      log::info(kTarget, "announced this computer on the local network", {{"instance", announcement->instance_name}, {"port", port}});
    } else {
      log::warn(kTarget, "cannot announce this computer on the local network; phones can still pair with the QR code",
                {{"reason", log::ErrorText{announced.error()}}});
    }
  }
  announcement.reset();

  std::shared_ptr<Window> window = s.window;
  if (auto shown = window->show(); !shown) return std::unexpected(ShellError{ShellError::Window{shown.error()}});

  start_timers(cell_);
  const std::weak_ptr<ShellCell> weak = cell_;

  // Stays empty without an instance lock. The signal watch and the tray bridge each get their own
  // copy.
  std::optional<adapters::instance::ServingStop> stop;
  if (s.instance_lock) stop = s.instance_lock->serving_stop();
  if (s.watch_signals) {
    watch_ = signals::watch(stop, [shell = bridge::RemoteShell(s.shell_id)] {
      shell.post("a termination signal", holvane_core::app::event::TerminationSignal{});
    });
  }

  // The tray once the loop runs.
  QTimer::singleShot(0, [weak, stop] {
    bridge::guarded("installing the tray icon", [&] {
      std::shared_ptr<ShellCell> cell = weak.lock();
      // The turn holds the shell weakly, so a shell gone by then gets no tray. The flag is set
      // before `install`, so a repeated turn cannot install twice.
      if (!cell || cell->state.tray_installed) return;
      cell->state.tray_installed = true;
      const auto menu = tray_menu(cell->state.language);
      auto events = std::make_shared<bridge::TrayBridge>(stop, bridge::RemoteShell(cell->state.shell_id));
      std::shared_ptr<ports::Tray> tray = cell->state.tray;
      tray->install(menu, std::move(events));
    });
  });
  return {};
}

}  // namespace holvane_desktop::shell

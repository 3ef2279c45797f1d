/*
 * Feeds the core its periodic events from two repeating Qt timers that live in the shell's state.
 * Each timeout runs guarded, locks the weak cell and ends in a dispatch; with the shell gone it
 * does nothing. The network check also compares the current network with the stored one, which the
 * start fills first, and renews the announcement on a difference. The timers fire only while the
 * event loop of their thread runs.
 */
#include "desktop/shell/timers.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include <QtCore/QTimer>
#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/shell/announcement.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

// The offset is computed for the same instant as the tick's time, and the token is drawn anew for
// each tick.
void on_tick(const std::weak_ptr<ShellCell>& weak) {
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return;
  const holvane_base::TimePoint now = AppShell::now(*cell);
  const holvane_core::protocol::TokenBytes token = new_token();
  const int32_t offset = AppShell::utc_offset(*cell, now);
  AppShell::dispatch_inner(cell, app::event::Tick{now, offset, token});
}

// A fresh record (new host name and nonce) for the network the computer is on now.
void renew_announcement(ShellCell& cell) {
  std::shared_ptr<const ports::Discovery> discovery = cell.state.discovery;
  if (!discovery) return;
  const uint16_t port = cell.state.server_address.port();
  const holvane_core::discovery::ServiceAnnouncement announcement = new_announcement(port, cell.state.fingerprint);
  if (auto renewed = discovery->reannounce(announcement); renewed) {
    log::info(kTarget, "renewed the announcement of this computer", {{"port", port}});
  } else {
    log::warn(kTarget, "cannot renew the announcement of this computer on the local network", {{"reason", log::ErrorText{renewed.error()}}});
  }
}

void on_network_check(const std::weak_ptr<ShellCell>& weak) {
  std::shared_ptr<ShellCell> cell = weak.lock();
  if (!cell) return;
  std::shared_ptr<const ports::NetworkInfo> info = cell->state.network_info;
  ports::NetworkState network = info->current();
  if (network != cell->state.network) {
    log::info(kTarget, "the network changed", {{"address", address_text(network.ipv4)}, {"wifi_name_known", network.name.has_value()}});
    // Updated before the renewal, so the next check compares with this network. The event below
    // goes out on each check, changed or not.
    cell->state.network = network;
    renew_announcement(*cell);
  }
  AppShell::dispatch_inner(cell, app::event::NetworkChanged{std::move(network)});
}

std::unique_ptr<QTimer> repeating(std::chrono::milliseconds period, std::function<void()> body, bridge::StaticText label) {
  auto timer = std::make_unique<QTimer>();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(static_cast<int>(period.count()));
  // The connection belongs to the timer, so destroying the timer ends the calls.
  QObject::connect(timer.get(), &QTimer::timeout, [body = std::move(body), label] { bridge::guarded(label.view(), body); });
  timer->start();
  return timer;
}

}  // namespace

std::string address_text(const std::optional<ports::Ipv4>& ip) {
  if (!ip) return "none";
  return fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
}

// The state owns the timers, so a strong capture here would be a cycle that keeps the cell alive.
void start_timers(const std::shared_ptr<ShellCell>& cell) {
  const std::weak_ptr<ShellCell> weak = cell;
  cell->state.tick_timer = repeating(std::chrono::seconds(1), [weak] { on_tick(weak); }, "the tick");
  cell->state.network_timer = repeating(std::chrono::seconds(10), [weak] { on_network_check(weak); }, "the network check");
}

}  // namespace holvane_desktop::shell

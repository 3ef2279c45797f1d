// The desktop shell: builds the process's long-lived parts in order, runs every event through the
// core on the UI thread and carries out the effects, answers the server through the gate bridge,
// and shuts everything down in order. It knows the core's ports and the Window port, never the
// adapters behind them, so the same shell runs with the real window and tray or headless.
//
// AppShell's parts live in files of their own: create.cpp (construction), start.cpp and
// timers.cpp (the start and the repeating checks), dispatch.cpp with effects.cpp (the two-pass
// dispatch and the effect interpreter), shutdown.cpp; the window's actions are ui_actions.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/time.hpp"
#include "core/app/effects.hpp"
#include "core/app/events.hpp"
#include "core/protocol.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/shell/error.hpp"
#include "desktop/shell/setup.hpp"
#include "desktop/shell/state.hpp"
#include "desktop/shell/waits.hpp"

namespace holvane_desktop::signals {
class Watch;
}

namespace holvane_desktop::shell {

namespace app = holvane_core::app;

class UiActions;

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
  // Shows the view that the pace kept back, holding the state as a dispatch does.
  static void show_kept_view(const std::shared_ptr<ShellCell>& cell);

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

// AppShell's dispatch: the one way an event reaches the core, with the exclusive hold of the
// state around it, and the brief accesses that posted closures make between dispatches.
#include <cassert>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/effects.hpp"
#include "desktop/shell/event_loop.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

// The exclusive hold of a dispatch; released however the scope ends.
class Hold {
 public:
  explicit Hold(ShellCell& cell) : cell_(cell) { cell_.held = true; }
  ~Hold() { cell_.held = false; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ShellCell& cell_;
};

// What the server reports while a phone sends: their views are paced (ViewPace).
bool paced(const app::Event& event) {
  return std::holds_alternative<app::event::Seen>(event) || std::holds_alternative<app::event::SyncOpened>(event) ||
         std::holds_alternative<app::event::FileReceived>(event);
}

}  // namespace

holvane_core::protocol::TokenBytes new_token() {
  holvane_core::protocol::TokenBytes token{};
  holvane_base::random_bytes(token);
  return token;
}

bool AppShell::dispatch_inner(const std::shared_ptr<ShellCell>& cell, app::Event event) {
  return run_dispatch(cell, std::move(event), {});
}

bool AppShell::execute(const std::shared_ptr<ShellCell>& cell, std::vector<app::Effect> effects) {
  return run_dispatch(cell, std::nullopt, std::move(effects));
}

bool AppShell::run_dispatch(const std::shared_ptr<ShellCell>& cell, std::optional<app::Event> event, std::vector<app::Effect> given) {
  if (cell->held) {
    // Nothing that runs while a dispatch holds the state may dispatch: a programming error.
    assert(!"a dispatch started while another dispatch held the shell");
    if (!cell->nested_reported) {
      cell->nested_reported = true;
      log::error(kTarget, "a dispatch started while another held the shell; it runs on the next turn of the event loop");
    }
    bridge::post_closure([weak = std::weak_ptr<ShellCell>(cell), event = std::move(event), given = std::move(given)]() mutable {
      bridge::guarded("a nested dispatch", [&] {
        if (std::shared_ptr<ShellCell> again = weak.lock()) run_dispatch(again, std::move(event), std::move(given));
      });
    });
    return false;
  }

  Batch batch;
  Handles handles;
  {
    Hold hold(*cell);
    ShellState& s = cell->state;
    const auto* tray = event ? std::get_if<app::event::TrayHostChanged>(&*event) : nullptr;
    if (tray != nullptr) {
      const uint8_t now = tray->present ? 1 : 0;
      if (s.tray_available != now) {
        s.tray_available = now;
        log::info(kTarget, tray->present ? "the system tray shows the icon" : "no system tray is available; closing the window will ask before quitting");
      }
    }
    std::vector<app::Effect> effects = std::move(given);
    const bool paced_views = event && paced(*event);
    if (event) {
      if (s.observer) s.observer->before(*event);
      effects = s.core->handle(std::move(*event));
      if (s.observer) s.observer->handled(effects);
    }
    first_pass(s, std::move(effects), batch, paced_views);

    if (batch.has_jobs() && s.workers) handles.jobs.emplace(s.workers->background());
    handles.url_opener = s.url_opener;
    handles.clipboard = s.clipboard;
    handles.store = s.store;
    handles.sync = s.sync;
    handles.gate = s.gate;
    handles.data_dir = s.data_dir;
    if (s.tray_installed) handles.tray = s.tray;
    handles.observer = s.observer;
  }
  second_pass(cell, batch, handles);
  if (handles.observer && event) handles.observer->after();
  // The store's answer goes to the core at once: a pairing is answered only now. DevicesSaved
  // never asks for a save, so this goes one dispatch deep.
  if (batch.saved) run_dispatch(cell, app::event::DevicesSaved{*batch.saved}, {});
  return batch.answer_close;
}

void AppShell::show_kept_view(const std::shared_ptr<ShellCell>& cell) {
  if (cell->held) {
    // Only a nested event loop inside a dispatch's exclusive phase gets here: the next turn.
    bridge::post_closure([weak = std::weak_ptr<ShellCell>(cell)] {
      bridge::guarded("showing the newest view", [&] {
        if (std::shared_ptr<ShellCell> again = weak.lock()) show_kept_view(again);
      });
    });
    return;
  }
  Hold hold(*cell);
  ShellState& s = cell->state;
  s.pace.flush(*s.window);
}

holvane_base::TimePoint AppShell::now(ShellCell& cell) {
  std::shared_ptr<const ports::Clock> clock = cell.state.clock;
  return clock->now();
}

int32_t AppShell::utc_offset(ShellCell& cell, holvane_base::TimePoint at) {
  std::shared_ptr<const ports::Clock> clock = cell.state.clock;
  return clock->utc_offset(at);
}

void AppShell::add_pending_pair(ShellCell& cell, uint64_t id, bridge::PairAnswer answer) {
  auto& pending = cell.state.pending_pairs;
  pending.erase(id);
  pending.emplace(id, std::move(answer));
}

void AppShell::remove_pending_pair(ShellCell& cell, uint64_t id) {
  // Extracted first: the dropped answer posts, which must not run inside the map's erase.
  auto node = cell.state.pending_pairs.extract(id);
}

}  // namespace holvane_desktop::shell

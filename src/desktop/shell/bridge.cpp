/*
 * Turns a shell id and an event into a dispatch on the UI thread. A posted closure carries the id,
 * not a pointer, and looks the shell up when it runs; a miss drops the event. The table is
 * thread-local, so registering, finding and removing a shell work only on the thread that runs the
 * closures. Job outcomes take the same path with a token that is released afterwards.
 */
#include "desktop/shell/bridge.hpp"

#include <atomic>
#include <unordered_map>
#include <utility>

#include "desktop/shell/app_shell.hpp"

namespace holvane_desktop::shell::bridge {

namespace {

thread_local std::unordered_map<uint64_t, std::weak_ptr<ShellCell>> t_shells;
// A bool has no destructor, so late calls during thread exit can still read it and skip the map.
thread_local bool t_shells_alive = true;

struct ShellsGuard {
  ~ShellsGuard() { t_shells_alive = false; }
};
thread_local ShellsGuard t_shells_guard;

}  // namespace

uint64_t next_shell_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void register_shell(uint64_t id, std::weak_ptr<ShellCell> cell) {
  if (t_shells_alive) t_shells[id] = std::move(cell);
}

void unregister_shell(uint64_t id) {
  if (t_shells_alive) t_shells.erase(id);
}

std::shared_ptr<ShellCell> find_shell(uint64_t id) {
  if (!t_shells_alive) return nullptr;
  const auto it = t_shells.find(id);
  // An entry whose shell has died gives null, just like a missing one.
  return it == t_shells.end() ? nullptr : it->second.lock();
}

bool post_event(uint64_t shell_id, StaticText label, app::Event event) {
  return post_closure([shell_id, label, event = std::move(event)]() mutable {
    guarded(label.view(), [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      AppShell::dispatch_inner(cell, std::move(event));
    });
  });
}

void RemoteShell::post(StaticText label, app::Event event) const { post_event(id_, label, std::move(event)); }

void TrayBridge::action(holvane_core::ports::TrayAction action) const {
  // The stop happens at once on the calling thread, without waiting for the UI loop to reach the
  // posted event.
  if (action == holvane_core::ports::TrayAction::Quit && stop_) stop_->stop();
  shell_.post("a tray menu choice", app::event::TrayChoice{action});
}

void TrayBridge::host_changed(bool present) const { shell_.post("the tray's news", app::event::TrayHostChanged{present}); }

}  // namespace holvane_desktop::shell::bridge

namespace holvane_desktop::shell {

void post(uint64_t shell_id, holvane_core::app::Event event, jobs::JobToken token) {
  bridge::post_closure([shell_id, event = std::move(event), token = std::move(token)]() mutable {
    bridge::guarded("a folder answer", [&] {
      std::shared_ptr<ShellCell> cell = bridge::find_shell(shell_id);
      if (cell) AppShell::dispatch_inner(cell, std::move(event));
    });
    // Stands outside the lookup, so a missing shell still releases the token.
    token.release();
  });
}

jobs::Post job_post(uint64_t shell_id) {
  return jobs::Post{
      .post = [shell_id](holvane_core::app::Event event, jobs::JobToken token) { post(shell_id, std::move(event), std::move(token)); },
      .hand_back = [](jobs::JobToken token) { bridge::post_closure([token = std::move(token)]() mutable { token.release(); }); },
  };
}

}  // namespace holvane_desktop::shell

// AppShell's shutdown, step by step in its fixed order.
#include <exception>
#include <functional>
#include <utility>

#include <QtCore/QTimer>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/lifecycle/signals.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/effects.hpp"
#include "server/index.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

}  // namespace

void AppShell::shutdown() {
  std::shared_ptr<ShellCell> cell = std::move(cell_);
  ShellState& s = cell->state;
  const auto step = [](const char* what, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      log::error(kTarget, "a shutdown step failed", {{"step", std::string_view(what)}});
    }
  };
  // 1. The second-launch listener.
  step("second launch", [&] {
    if (s.instance_lock) {
      s.instance_lock->close_socket();
      if (auto stop = s.instance_lock->serving_stop()) stop->stop();
    }
  });
  // 2. No post reaches this shell any more; the waiting pair requests end "unavailable".
  step("shell table", [&] {
    bridge::unregister_shell(s.shell_id);
    auto pending = std::move(s.pending_pairs);
    s.pending_pairs.clear();
  });
  step("timers", [&] {
    s.tick_timer.reset();
    s.network_timer.reset();
    s.pace.stop();
  });
  // 3. and 4. The tray and the About window.
  step("tray", [&] {
    if (s.tray) s.tray->remove();
  });
  step("about", [&] {
    if (s.about_made && s.window) s.window->hide_about();
  });
  // 5. The server.
  step("server", [&] {
    if (s.server) s.server->abort();
    s.server.reset();
  });
  // 6. mDNS.
  step("mdns", [&] {
    if (s.discovery) s.discovery->withdraw();
  });
  // 7. The core's last word.
  step("core", [&] {
    if (!s.core) return;
    for (app::Effect& fx : s.core->handle(app::event::Shutdown{})) {
      if (auto* clear = std::get_if<app::effect::ClearClipboard>(&fx)) {
        s.clipboard->clear_if(clear->text.text);
      } else if (auto* save = std::get_if<app::effect::SaveDevices>(&fx)) {
        bool recording_failing = false;  // the last word is always told
        if (auto saved = store_devices(*s.store, *save, recording_failing); !saved) {
          const std::string text = saved.error().display();
          log::error(kTarget, "cannot save the paired devices at shutdown; the times the phones were last seen in this run are lost",
                     {{"error", log::ErrorText{text}}});
        }
      }
    }
  });
  // 8. The clipboard.
  step("clipboard", [&] {
    if (s.clipboard) s.clipboard->shutdown();
  });
  // 9. The index.
  step("index", [&] {
    if (s.index) s.index->close();
  });
  // 10. The background jobs, then the runtime. Open folder dialogs end, the jobs' channels close
  // and their workers answer what is queued (index work now fails as closed); hung jobs are left
  // behind at the bound.
  step("jobs", [&] {
    if (s.workers) s.workers->shutdown();
  });
  step("runtime", [&] {
    if (s.runtime) s.runtime->shutdown_background();
    s.runtime.reset();
  });
  // 11. The day logs.
  step("logs", [&] { s.log_files.reset(); });
  // 12. The lock, last.
  step("lock", [&] { s.instance_lock.reset(); });
  cell.reset();
  // A second signal during the whole teardown still ends the process at once.
  watch_.reset();
}

}  // namespace holvane_desktop::shell

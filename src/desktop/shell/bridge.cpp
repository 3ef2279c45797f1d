#include "desktop/shell/bridge.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/shell/app_shell.hpp"

namespace holvane_desktop::shell::bridge {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell::bridge";

class Receiver;

enum class LoopState { NotCreated, Open, Ended };

struct Loop {
  std::mutex mutex;
  LoopState state = LoopState::NotCreated;
  Receiver* receiver = nullptr;
};

Loop& loop() {
  static auto* l = new Loop;  // never destroyed: other threads may post during exit
  return *l;
}

// A posted closure travels as an event that the queue owns and deletes on the UI thread, so the
// posting thread never shares a reference-counted object with it.
const QEvent::Type kPostedType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedEvent final : public QEvent {
 public:
  explicit PostedEvent(Closure run) : QEvent(kPostedType), run_(std::move(run)) {}
  void run() {
    Closure run = std::move(run_);
    run();
  }

 private:
  Closure run_;
};

class Receiver final : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* e) override {
    // The poster made the event under the loop mutex; taking it here makes that hand-off visible
    // to ThreadSanitizer, which cannot see the lock inside Qt's queue.
    { std::lock_guard lock(loop().mutex); }
    if (e->type() != kPostedType) return QObject::event(e);
    // Qt must never see an exception; a closure's own failure is caught by its guard already.
    try {
      static_cast<PostedEvent*>(e)->run();
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
    }
    return true;
  }
};

thread_local std::unordered_map<uint64_t, std::weak_ptr<ShellCell>> t_shells;
thread_local bool t_shells_alive = true;

struct ShellsGuard {
  ~ShellsGuard() { t_shells_alive = false; }
};
thread_local ShellsGuard t_shells_guard;

}  // namespace

void open_event_loop() {
  Loop& l = loop();
  std::lock_guard lock(l.mutex);
  if (l.state == LoopState::Open) return;
  l.receiver = new Receiver();  // made on the UI thread, so it lives there
  l.state = LoopState::Open;
}

void end_event_loop() {
  Loop& l = loop();
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(l.mutex);
    receiver = std::exchange(l.receiver, nullptr);
    l.state = LoopState::Ended;
  }
  // Deleting the receiver destroys the events still queued for it; their closures may post, which
  // is refused now.
  delete receiver;
}

bool event_loop_open() {
  Loop& l = loop();
  std::lock_guard lock(l.mutex);
  return l.state == LoopState::Open;
}

bool post_closure(Closure closure) {
  Loop& l = loop();
  {
    std::unique_lock lock(l.mutex);
    if (l.state == LoopState::Open) {
      QCoreApplication::postEvent(l.receiver, new PostedEvent(std::move(closure)));
      return true;
    }
  }
  closure = nullptr;  // outside the lock: its destructor may post
  return false;
}

void guarded(std::string_view label, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
    const std::string message = std::string(label) + " panicked";
    log::error(kTarget, message);
  }
}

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

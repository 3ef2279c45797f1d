#include "desktop/shell/bridge.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/shell.hpp"

namespace holvane_desktop::shell::bridge {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell::bridge";

std::mutex& loop_mutex() {
  static auto* m = new std::mutex;  // never destroyed: other threads may post during exit
  return *m;
}

// A posted closure travels as an event that the queue owns and deletes on the UI thread, so the
// posting thread never shares a reference-counted object with it.
const QEvent::Type kPostedType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedEvent final : public QEvent {
 public:
  explicit PostedEvent(std::function<void()> run) : QEvent(kPostedType), run_(std::move(run)) {}
  void run() { run_(); }

 private:
  std::function<void()> run_;
};

class Receiver final : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* e) override {
    if (e->type() != kPostedType) return QObject::event(e);
    static_cast<PostedEvent*>(e)->run();
    return true;
  }
};

Receiver* g_loop = nullptr;

thread_local std::unordered_map<uint64_t, std::weak_ptr<ShellState>> t_shells;

void run_posted(uint64_t id, StaticText label, const Event& event) {
  guarded(label.view(), [&] {
    std::shared_ptr<ShellState> state;
    if (auto it = t_shells.find(id); it != t_shells.end()) state = it->second.lock();
    if (!state) return;
    shell::dispatch(*state, event);
  });
}

}  // namespace

void RemoteShell::post(StaticText label, Event event) const {
  std::lock_guard lock(loop_mutex());
  if (g_loop == nullptr) return;
  const uint64_t id = id_;
  QCoreApplication::postEvent(g_loop, new PostedEvent([id, label, event] { run_posted(id, label, event); }));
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

void register_shell(uint64_t id, std::weak_ptr<ShellState> state) { t_shells[id] = std::move(state); }

void unregister_shell(uint64_t id) { t_shells.erase(id); }

void set_event_loop(QObject* target) {
  std::lock_guard lock(loop_mutex());
  delete g_loop;  // drops the events still queued for it
  g_loop = nullptr;
  if (target != nullptr) g_loop = new Receiver();  // made on the UI thread, so it lives there
}

}  // namespace holvane_desktop::shell::bridge

#include "desktop/shell/event_loop.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>

#include "base/log.hpp"
#include "base/panic.hpp"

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

}  // namespace holvane_desktop::shell::bridge

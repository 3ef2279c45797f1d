/*
 * Routes each log event to the one installed subscriber, synchronously and on the calling thread.
 * The logging path reads only an atomic raw pointer, while installation takes a mutex and keeps
 * shared ownership of what the pointer refers to. The capture builds on the same installation: it
 * remembers the current subscriber, puts its own sink in place and later puts the old one back.
 * Its sink copies events into owned strings under a mutex of its own.
 */
#include "base/log.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace holvane_base::log {
namespace {

// Lets logging threads find the subscriber without locking; null means logging is off.
std::atomic<Subscriber*> g_current{nullptr};

// Every subscriber ever installed stays owned here, so a thread that read the old pointer
// just before a replacement still calls a live object.
struct Installed {
  std::mutex mutex;
  std::vector<std::shared_ptr<Subscriber>> all;
  std::shared_ptr<Subscriber> current;
};

Installed& installed() {
  static Installed* instance = new Installed;  // never destroyed: threads may log during exit
  return *instance;
}

// Turns a field value into the owned text that a capture stores; strings get no quotes or escapes,
// so the kind is kept beside the text.
std::string render(const Value& v) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(int64_t x) const { return fmt::format("{}", x); }
    std::string operator()(uint64_t x) const { return fmt::format("{}", x); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::span<const uint8_t> b) const { return hex_lower(b); }
    std::string operator()(ErrorText e) const { return std::string(e.text); }
    std::string operator()(DisplayText d) const { return std::string(d.text); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  Installed& inst = installed();
  std::lock_guard lock(inst.mutex);
  // A null subscriber switches logging off and is not recorded, but the earlier ones stay owned.
  if (subscriber) inst.all.push_back(subscriber);
  inst.current = subscriber;
  // Stored under the mutex so that concurrent installs leave `current` and the pointer naming the
  // same subscriber. The release pairs with the acquire in `current_subscriber`, so a reader sees
  // a fully built object.
  g_current.store(subscriber.get(), std::memory_order_release);
}

Subscriber* current_subscriber() { return g_current.load(std::memory_order_acquire); }

namespace {
// Gives the owning pointer that a capture needs to reinstall the subscriber later.
std::shared_ptr<Subscriber> current_shared() {
  Installed& inst = installed();
  std::lock_guard lock(inst.mutex);
  return inst.current;
}
}  // namespace

bool enabled(Level level, std::string_view target) {
  Subscriber* s = current_subscriber();
  return s != nullptr && level != Level::Off && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // Loaded once, so the subscriber that accepted the event is also the one that receives it, even
  // if another is installed in between.
  Subscriber* s = current_subscriber();
  if (s == nullptr || level == Level::Off || !s->enabled(level, target)) return;
  s->on_event(Event{level, target, message, fields});
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.text;
  }
  return std::nullopt;
}

struct ScopedCapture::Sink final : Subscriber {
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;

  bool enabled(Level, std::string_view) const override { return true; }
  void on_event(const Event& e) override {
    // The event holds only views of the caller's data, so everything is copied before the call
    // returns. This happens before locking, to keep the critical section down to one append.
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const Field& f : e.fields) c.fields.push_back({std::string(f.name), f.kind(), render(f.value)});
    std::lock_guard lock(mutex);
    events.push_back(std::move(c));
  }
};

// `previous_` must be read before the sink is installed, or the capture would later restore
// itself.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<Sink>()), previous_(current_shared()) { set_subscriber(sink_); }

// Captures must end in reverse order of creation; a null `previous_` turns logging off again.
ScopedCapture::~ScopedCapture() { set_subscriber(previous_); }

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<CapturedEvent> ScopedCapture::with_message(std::string_view message) const {
  std::lock_guard lock(sink_->mutex);
  std::vector<CapturedEvent> out;
  for (const auto& e : sink_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
}

}  // namespace holvane_base::log

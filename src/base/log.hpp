// The structured logging facade: an event has a level, a target (the emitting module's path),
// a fixed English message and named typed fields. One process-wide subscriber receives them;
// the program installs its outputs and filters at start, tests install a capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace holvane_base::log {

// Least to most verbose. `Off` only appears in filters.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// An error's display text, written unquoted.
struct ErrorText {
  std::string_view text;
};
// A value the emitting code marks for display: its text is written unquoted.
struct DisplayText {
  std::string_view text;
};

using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, std::span<const uint8_t>, ErrorText, DisplayText>;

enum class ValueKind : uint8_t { Str, I64, U64, F64, Bool, Bytes, Error, Display };

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(std::string_view(v.native())) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, ErrorText v) : name(n), value(v) {}
  Field(std::string_view n, DisplayText v) : name(n), value(v) {}
  Field(std::string_view n, std::span<const uint8_t> v) : name(n), value(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }

  ValueKind kind() const { return static_cast<ValueKind>(value.index()); }
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether an event of this level and target would reach any output.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called on the logging thread; must not throw.
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber. Earlier subscribers stay alive (other threads may still
// be using them) but receive nothing more.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
// The installed subscriber, or nothing.
Subscriber* current_subscriber();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Error, target, message, fields); }
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Warn, target, message, fields); }
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Info, target, message, fields); }
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Debug, target, message, fields); }
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Trace, target, message, fields); }

// --- Capture for tests -------------------------------------------------------------------

struct CapturedField {
  std::string name;
  ValueKind kind;
  std::string text;  // strings as they are, numbers in decimal, bytes in hex, bools as true/false
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The text of the named field, or nothing.
  std::optional<std::string> field(std::string_view name) const;
};

// Records every event while it is installed; restores the previous subscriber when destroyed.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events with this exact message.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace holvane_base::log

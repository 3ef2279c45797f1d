// The process-wide log subscriber: one output to stderr filtered by HOLVANE_LOG, one to the day log
// files through a fixed table. Each output applies only its own filter. Installed once by the entry
// point before any other thread starts, ended by it as its last step; Qt's messages are forwarded
// into it under the target "qt". A logging call never waits on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/time.hpp"

namespace holvane_desktop::logging {

using holvane_base::log::Level;

// Everything at INFO and above; the D-Bus library only at ERROR.
inline constexpr std::string_view kDefaultStderrFilter = "info,sdbus=error";

// A bare level (empty target) or a target and a level.
struct Directive {
  std::string target;
  Level level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// The directive with the longest target that begins the event's target decides (the later one of
// equals); an event that no directive matches is not shown.
class Filter {
 public:
  Filter() = default;  // no directives: nothing passes
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Comma-separated directives ("debug", "holvane_server=trace"); empty pieces are dropped. Nothing
// when any piece fails to parse.
std::optional<Filter> parse_filter(std::string_view text);

// The stderr filter for HOLVANE_LOG's raw value (null when unset): the default when unset, not
// UTF-8 or unparsable; no directives at all when empty.
Filter stderr_filter(const char* holvane_log);

// The fixed table of the day log files: INFO, the D-Bus and TLS libraries ERROR, the folder dialog nothing.
const Filter& file_filter();

// Colours stay on unless NO_COLOR (raw value, null when unset) is non-empty valid UTF-8.
bool colours(const char* no_color);

// One stderr line: UTC time with microseconds, level, target, message and fields, a line feed.
std::string stderr_line(const holvane_base::log::Event& event, holvane_base::TimePoint now, bool colours);

inline constexpr size_t kStderrQueueCapacity = 8192;            // lines waiting for the stderr writer
inline constexpr std::chrono::milliseconds kStderrDrain{1000};  // what the queue gets at the end

// The notice that stands where lines were lost: "<time>  WARN stderr: <n> log lines dropped".
std::string stderr_lost_line(uint64_t lost, holvane_base::TimePoint now, bool colours);

// Whole lines to one descriptor in the order given. A line goes out at once when nothing waits
// before it and the descriptor takes it without blocking; otherwise it joins a bounded queue that
// the thread "holvane-stderr" writes as the descriptor becomes writable. A line that finds the
// queue full is lost, and a notice line stands where the loss is. A caller never waits on the
// descriptor. Pipes and terminals are written through a non-blocking description of their own.
class StderrQueue {
 public:
  StderrQueue(int fd, bool colours);
  StderrQueue(const StderrQueue&) = delete;
  StderrQueue& operator=(const StderrQueue&) = delete;
  ~StderrQueue();  // stop()

  // One whole line, ending in a line feed.
  void push(std::string line) noexcept;

  // Gives the queue at most `drain` to be written, counts what is left as lost and joins the
  // writer. Afterwards a line goes out only if the descriptor takes it at once, else it is lost.
  // Repeating it does nothing.
  void stop(std::chrono::milliseconds drain = kStderrDrain) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ProcessSubscriber final : public holvane_base::log::Subscriber {
 public:
  ProcessSubscriber(Filter stderr_filter, bool colours);

  bool enabled(Level level, std::string_view target) const override;
  void on_event(const holvane_base::log::Event& event) override;

  // Ends the stderr writer (StderrQueue::stop).
  void shutdown() noexcept;

 private:
  Filter stderr_filter_;
  bool colours_;
  StderrQueue stderr_;
};

// Builds the subscriber from HOLVANE_LOG and NO_COLOR, installs it and forwards Qt's messages.
void install();

// Ends the installed subscriber's stderr writer: the entry point's last step before it returns,
// so no thread of logging runs after main. Does nothing without install or a second time.
void shutdown() noexcept;

}  // namespace holvane_desktop::logging

// The process-wide log subscriber: one output to stderr filtered by HOLVANE_LOG, one to the day log
// files through a fixed table. Each output applies only its own filter. Installed once by the entry
// point before any other thread starts; Qt's messages are forwarded into it under the target "qt".
#pragma once

#include <mutex>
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

class ProcessSubscriber final : public holvane_base::log::Subscriber {
 public:
  ProcessSubscriber(Filter stderr_filter, bool colours) : stderr_filter_(std::move(stderr_filter)), colours_(colours) {}

  bool enabled(Level level, std::string_view target) const override;
  void on_event(const holvane_base::log::Event& event) override;

 private:
  Filter stderr_filter_;
  bool colours_;
  std::mutex stderr_mutex_;
};

// Builds the subscriber from HOLVANE_LOG and NO_COLOR, installs it and forwards Qt's messages.
void install();

}  // namespace holvane_desktop::logging

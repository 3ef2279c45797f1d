/*
 * Answers free-space queries from statvfs, with an optional fixed figure laid over the result, and
 * writes filtered log events to stderr. install_logging turns the HOLVANE_LOG text into directives
 * and hands them to a subscriber, which checks each event against them, formats it as one line and
 * writes it under a lock. The fixed figure has a mutex of its own, so it can be changed while
 * another thread asks for the space.
 */
#include "support.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "desktop/adapters/disk_probe.hpp"

namespace holvane_harness {

namespace log = holvane_base::log;
using log::Level;

constexpr std::string_view kTarget = "holvane_harness";

namespace {

holvane_base::TimePoint wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

}  // namespace

std::optional<holvane_core::ports::DiskSpace> HarnessDisk::space(const std::filesystem::path& folder) const {
  std::optional<uint64_t> fixed;
  {
    // Held only for the copy, so a slow volume cannot block set_free_bytes.
    std::lock_guard lock(mutex_);
    fixed = fixed_;
  }
  struct statvfs st {};
  // A path with an embedded NUL is refused here, since c_str() would end at the NUL and statvfs
  // would measure a different path. No call sets errno in that case, so EINVAL stands in below.
  const bool read = folder.native().find('\0') == std::string::npos && ::statvfs(folder.c_str(), &st) == 0;
  if (!read) {
    const int err = folder.native().find('\0') == std::string::npos ? errno : EINVAL;
    // With a fixed figure even an unreadable folder gets an answer, the figure serving as both
    // free and total.
    if (fixed) return holvane_core::ports::DiskSpace{*fixed, *fixed};
    log::debug(kTarget, "cannot read the free space of a volume",
               {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(err))}});
    return std::nullopt;
  }
  auto space = holvane_desktop::adapters::disk::space_from(st.f_frsize, st.f_bsize, st.f_bavail, st.f_blocks, st.f_files,
                                                           st.f_favail);
  if (fixed) {
    space.free = *fixed;
    // Keeps free from exceeding total: a fixed 500 on a volume of 100 reports 500 for both, while
    // a fixed 50 leaves the total at 100.
    space.total = std::max(space.total, *fixed);
  }
  return space;
}

void HarnessDisk::set_free_bytes(std::optional<uint64_t> free) {
  std::lock_guard lock(mutex_);
  fixed_ = free;
}

// --- stderr log output ---------------------------------------------------------------------------

namespace {

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::Off}, {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kLevels) {
    if (holvane_base::ascii::iequals(s, name)) {
      return level;
    }
  }
  return std::nullopt;
}

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Comma-separated "level" or "target=level"; nothing when a piece does not parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // "info,net=debug" gives an empty target at Info and "net" at Debug. Only the first '='
    // splits, so "a=b=debug" fails on the level "b=debug".
    const auto level = parse_level(eq == std::string_view::npos ? piece : piece.substr(eq + 1));
    if (!level) return std::nullopt;
    out.push_back({std::string(eq == std::string_view::npos ? std::string_view() : piece.substr(0, eq)), *level});
  }
  return out;
}

std::string value_text(const log::Value& value) {
  struct Visitor {
    // The debug format quotes and escapes the text, so a newline inside a value cannot split the
    // log line.
    std::string operator()(std::string_view s) const { return fmt::format("{:?}", s); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::span<const uint8_t> v) const { return holvane_base::hex_lower(v); }
    std::string operator()(log::ErrorText v) const { return std::string(v.text); }
    std::string operator()(log::DisplayText v) const { return std::string(v.text); }
  };
  return std::visit(Visitor{}, value);
}

class StderrSubscriber final : public log::Subscriber {
 public:
  explicit StderrSubscriber(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // The directive with the longest target that begins the event's target decides.
  bool enabled(Level level, std::string_view target) const override {
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
      // A plain prefix match, which an empty target passes for any event. Because of >=, the later
      // of two equally long targets wins: with "net=debug,net=warn" the Warn applies.
      if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    return best != nullptr && level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(best->level);
  }

  void on_event(const log::Event& event) override {
    try {
      if (!enabled(event.level, event.target)) return;
      const holvane_base::TimePoint now = wall_now();
      const time_t secs = static_cast<time_t>(now.secs);
      tm utc{};
      gmtime_r(&secs, &utc);
      // tm counts years from 1900 and months from 0, hence the additions. Nanoseconds are cut to
      // microseconds, so 1500000 prints as 001500.
      std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
                                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.nanos / 1000,
                                     log::level_name(event.level), event.target, event.message);
      for (const log::Field& f : event.fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, value_text(f.value));
      line += '\n';
      // Taken after formatting and held until the whole line is out, as write may accept only part
      // of it and another thread's line could otherwise land in between.
      std::lock_guard lock(mutex_);
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        // An interrupted write is retried; after another error, or when nothing is accepted, the
        // rest of the line is dropped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    } catch (...) {
      // An event that cannot be written is lost; logging never fails towards its caller.
    }
  }

 private:
  std::vector<Directive> directives_;
  std::mutex mutex_;
};

}  // namespace

void install_logging() {
  std::vector<Directive> directives{{"", Level::Info}};
  if (const char* raw = std::getenv("HOLVANE_LOG")) {
    // Text that does not parse leaves the Info default in place as a whole; no part of it is
    // applied.
    if (auto parsed = parse_filter(raw)) directives = std::move(*parsed);
  }
  // Set before the panic hook, whose report goes through this subscriber.
  log::set_subscriber(std::make_shared<StderrSubscriber>(std::move(directives)));
  holvane_base::set_panic_hook([](std::string_view location) { log::error(kTarget, "a thread panicked", {{"location", location}}); });
}

}  // namespace holvane_harness

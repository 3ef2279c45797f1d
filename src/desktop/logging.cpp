/*
 * Decides which log events are shown, and where, and formats them for stderr. The text of
 * HOLVANE_LOG becomes a list of directives, and each event is matched against two filters, the one
 * for stderr and the fixed one for the day files. The subscriber writes stderr lines under a
 * mutex, so that lines from different threads do not mix, and hands file events on to the log file
 * adapter. Qt's messages enter by the same path through a message handler.
 */
#include "desktop/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/log_files.hpp"

namespace holvane_desktop::logging {

namespace log = holvane_base::log;

namespace {

// Folds ASCII letters only, so the locale has no influence. The whole word must match: "WARN"
// gives Warn, "warning" gives nothing.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Refusing the empty target makes "=debug" a parse failure; otherwise it would turn into a bare
// level.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',') return false;
  }
  return true;
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A prefix of characters, not of "::" segments: a directive for "holvane" also covers
    // "holvane_server". The empty target of a bare level matches every event.
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Relies on the numbers of Level growing with detail. With "info,sdbus=error", a Warn event from
  // "sdbus" matches both directives, the longer one decides, and Warn is above Error, so it is
  // hidden.
  return best != nullptr && static_cast<uint8_t>(level) <= static_cast<uint8_t>(best->level);
}

// "info,,sdbus=error" gives two directives, Info for the empty target and Error for "sdbus". A
// piece is split at its first '=', so "a=b=debug" fails because "b=debug" is no level.
std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        directives.push_back({"", *level});
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter stderr_filter(const char* holvane_log) {
  if (holvane_log != nullptr && holvane_base::utf8::is_valid(holvane_log)) {
    if (*holvane_log == '\0') return Filter();
    if (auto parsed = parse_filter(holvane_log)) return std::move(*parsed);
  }
  // Dereferenced without a check, so the default text must stay parsable.
  return *parse_filter(kDefaultStderrFilter);
}

const Filter& file_filter() {
  // Never destroyed: threads and static destructors (Qt's among them) may log while the process exits.
  static const Filter* table = new Filter({{"", Level::Info}, {"sdbus", Level::Error}, {"openssl", Level::Error}, {"portal", Level::Off}});
  return *table;
}

bool colours(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !holvane_base::utf8::is_valid(no_color);
}

std::string stderr_line(const log::Event& event, holvane_base::TimePoint now, bool colours) {
  // With colours off each code becomes an empty view, so the same format strings serve both cases.
  const auto style = [colours](std::string_view code) { return colours ? code : std::string_view(); };
  const std::string_view reset = style("\x1b[0m");
  std::string out;
  out.reserve(160);

  // The fraction is cut to microseconds, not rounded: 1999 nanoseconds print as .000001.
  const time_t secs = static_cast<time_t>(now.secs);
  tm utc{};
  gmtime_r(&secs, &utc);
  fmt::format_to(std::back_inserter(out), "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} ", style("\x1b[2m"), utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.nanos / 1000, reset);

  std::string_view colour;
  switch (event.level) {
    case Level::Error: colour = "\x1b[31m"; break;
    case Level::Warn: colour = "\x1b[33m"; break;
    case Level::Info: colour = "\x1b[32m"; break;
    case Level::Debug: colour = "\x1b[34m"; break;
    default: colour = "\x1b[35m"; break;
  }
  fmt::format_to(std::back_inserter(out), "{}{:>5}{} {}{}:{} ", style(colour), log::level_name(event.level), reset, style("\x1b[2m"),
                 event.target, reset);

  bool first = true;
  // Puts one space between parts and none before the first, so an event without a message gets no
  // extra blank ahead of its fields.
  const auto separate = [&] {
    if (!first) out += ' ';
    first = false;
  };
  if (!event.message.empty()) {
    separate();
    out += event.message;
  }
  for (const log::Field& f : event.fields) {
    std::string_view name = f.name;
    if (name.size() >= 4 && name.starts_with("log.")) continue;
    separate();
    // A field called "message" appears as a bare value. Other names lose a leading "r#", so
    // "r#type" prints as "type=".
    if (name != "message") {
      if (name.starts_with("r#")) name.remove_prefix(2);
      out += style("\x1b[3m");
      out += name;
      out += reset;
      out += style("\x1b[2m");
      out += '=';
      out += reset;
    }
    adapters::log_files::append_value(out, f.value);
  }
  out += '\n';
  return out;
}

// True when either output wants the event. That does not say which one, so on_event asks each
// filter again.
bool ProcessSubscriber::enabled(Level level, std::string_view target) const {
  return stderr_filter_.enabled(level, target) || file_filter().enabled(level, target);
}

void ProcessSubscriber::on_event(const log::Event& event) {
  try {
    if (stderr_filter_.enabled(event.level, event.target)) {
      const std::string line = stderr_line(event, adapters::clock::SystemClock().now(), colours_);
      std::lock_guard lock(stderr_mutex_);
      std::string_view rest = line;
      // write may take only part of the line, so the loop goes on with the rest. An interrupted
      // call is repeated; after another error the remainder is given up.
      while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    if (file_filter().enabled(event.level, event.target)) adapters::log_files::write_event(event);
  } catch (...) {
    // Logging never fails towards the code that logs; an event that cannot be formatted is lost.
  }
}

namespace {

void forward_qt(QtMsgType type, const QMessageLogContext&, const QString& message) {
  Level level = Level::Debug;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warn; break;
    // Qt ends the process itself once the handler returns from a fatal message, so logging it is
    // enough here.
    case QtCriticalMsg:
    case QtFatalMsg: level = Level::Error; break;
  }
  // Asked first, so a message that no output wants is not converted to UTF-8.
  if (!log::enabled(level, "qt")) return;
  const QByteArray text = message.toUtf8();
  log::emit(level, "qt", std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

}  // namespace

void install() {
  auto subscriber = std::make_shared<ProcessSubscriber>(stderr_filter(std::getenv("HOLVANE_LOG")), colours(std::getenv("NO_COLOR")));
  log::set_subscriber(std::move(subscriber));
  // Comes after the subscriber is set, so the first forwarded message already has a receiver.
  qInstallMessageHandler(forward_qt);
}

}  // namespace holvane_desktop::logging

#include "desktop/lifecycle/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/log_files.hpp"
#include "server/unique_fd.hpp"

namespace holvane_desktop::logging {

namespace log = holvane_base::log;

namespace {

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = holvane_base::ascii::to_lower(s);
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
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<uint8_t>(level) <= static_cast<uint8_t>(best->level);
}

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
  const auto style = [colours](std::string_view code) { return colours ? code : std::string_view(); };
  const std::string_view reset = style("\x1b[0m");
  std::string out;
  out.reserve(160);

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

std::string stderr_lost_line(uint64_t lost, holvane_base::TimePoint now, bool colours) {
  const std::string message = fmt::format("{} log lines dropped", lost);
  return stderr_line(log::Event{Level::Warn, "stderr", message, {}}, now, colours);
}

// ---------------------------------------------------------------------------------------------
// The stderr queue

namespace {

// How the descriptor is written without waiting.
enum class Mode {
  Plain,   // poll with timeout 0, then at most PIPE_BUF bytes
  Own,     // a pipe or terminal reopened with O_NONBLOCK on a description of our own
  Socket,  // send with MSG_DONTWAIT
};

}  // namespace

struct StderrQueue::State {
  struct Item {
    std::string bytes;
    uint64_t lines = 0;  // counted as lost unless every byte is written: the line and those a notice in front stands for
  };

  int fd = -1;
  int own = -1;
  Mode mode = Mode::Plain;
  bool colours = false;
  int wake = -1;  // an eventfd that cuts the writer's poll short at stop

  std::mutex stop_mutex;  // one stop at a time
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  bool busy = false;      // the writer holds lines taken from the queue
  bool stopping = false;  // the writer ends when the queue is empty or at the deadline
  bool ended = false;     // no writer: lines go out at once or are lost
  uint64_t lost = 0;      // lines lost after everything queued or written, not yet in a notice
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::thread writer;

  // One attempt that never waits: the bytes written, 0 when the descriptor takes nothing now, -1
  // after an error.
  ssize_t try_write(std::string_view bytes) const {
    bytes = bytes.substr(0, PIPE_BUF);
    while (true) {
      ssize_t n = -1;
      switch (mode) {
        case Mode::Own: n = ::write(own, bytes.data(), bytes.size()); break;
        case Mode::Socket: n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); break;
        case Mode::Plain:
          n = holvane_server::write_when_writable(fd, bytes, 0);
          if (n == 0) return 0;
          break;
      }
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;
    }
  }

  // As many bytes as the descriptor takes now.
  size_t write_at_once(std::string_view bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = try_write(bytes.substr(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  bool past_deadline() const { return stopping && std::chrono::steady_clock::now() >= deadline; }

  // Waits until the descriptor may take bytes; false once the stop deadline has passed.
  bool wait_writable() {
    pollfd p[2] = {{mode == Mode::Own ? own : fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (true) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
          if (left <= 0) return false;
          timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
        }
      }
      const int r = ::poll(p, 2, timeout);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      if (p[0].revents != 0) return true;
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
    }
  }

  // The bytes written before an error or the deadline.
  size_t write_out(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = try_write(bytes.substr(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 || !wait_writable()) {
        break;
      }
    }
    return done;
  }

  // The writer: lines taken from the queue in batches of at most PIPE_BUF bytes (or one longer
  // line), so a batch goes into a pipe in one piece.
  void run() {
    std::vector<Item> batch;
    std::string bytes;
    while (true) {
      batch.clear();
      bytes.clear();
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !items.empty() || stopping; });
        if (items.empty() || past_deadline()) return;
        while (!items.empty() && (batch.empty() || bytes.size() + items.front().bytes.size() <= PIPE_BUF)) {
          bytes += items.front().bytes;
          batch.push_back(std::move(items.front()));
          items.pop_front();
        }
        busy = true;
      }
      const size_t done = write_out(bytes);
      uint64_t cut = 0;
      size_t end = 0;
      for (const Item& item : batch) {
        end += item.bytes.size();
        if (end > done) cut += item.lines;
      }
      std::lock_guard lock(mutex);
      busy = false;
      if (cut != 0) {
        // The gap lies before what is still queued.
        if (items.empty()) {
          lost += cut;
        } else {
          items.front().bytes.insert(0, stderr_lost_line(cut, adapters::clock::SystemClock().now(), colours));
          items.front().lines += cut;
        }
      }
    }
  }

  // Counts what is queued as lost; the caller holds the mutex.
  void drop_queued() {
    for (const Item& item : items) lost += item.lines;
    items.clear();
  }
};

StderrQueue::StderrQueue(int fd, bool colours) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.colours = colours;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      s.mode = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || ::isatty(fd) == 1) {
      // O_NONBLOCK on the shared description would change it for every process that shares it.
      const std::string path = fmt::format("/proc/self/fd/{}", fd);
      const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat ost {};
      if (own >= 0 && ::fstat(own, &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino) {
        s.own = own;
        s.mode = Mode::Own;
      } else if (own >= 0) {
        ::close(own);
      }
    }
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    s.ended = true;
    return;
  }
  // The writer takes no signals: they belong to the threads that wait for them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    s.writer = std::thread([&s] {
      pthread_setname_np(pthread_self(), "holvane-stderr");
      try {
        s.run();
      } catch (...) {
        std::lock_guard lock(s.mutex);
        s.busy = false;
        s.ended = true;
        s.drop_queued();
      }
    });
  } catch (...) {
    s.ended = true;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

StderrQueue::~StderrQueue() {
  stop();
  if (state_->own >= 0) ::close(state_->own);
  if (state_->wake >= 0) ::close(state_->wake);
}

void StderrQueue::push(std::string line) noexcept {
  State& s = *state_;
  try {
    std::unique_lock lock(s.mutex);
    if (!s.ended && (s.busy || !s.items.empty())) {
      if (s.items.size() >= kStderrQueueCapacity) {
        ++s.lost;
        return;
      }
      if (s.lost != 0) line.insert(0, stderr_lost_line(s.lost, adapters::clock::SystemClock().now(), s.colours));
      s.items.push_back({std::move(line), s.lost + 1});
      s.lost = 0;
      lock.unlock();
      s.ready.notify_one();
      return;
    }
    // Nothing waits before this line: it goes out now if the descriptor takes it.
    const std::string notice = s.lost != 0 ? stderr_lost_line(s.lost, adapters::clock::SystemClock().now(), s.colours) : std::string();
    if (!notice.empty()) line.insert(0, notice);
    const size_t done = s.write_at_once(line);
    if (done == line.size()) {
      s.lost = 0;
      return;
    }
    const uint64_t unwritten = (done < notice.size() ? s.lost : 0) + 1;
    if (s.ended) {
      s.lost = unwritten;
      return;
    }
    s.items.push_back({line.substr(done), unwritten});
    s.lost = 0;
    lock.unlock();
    s.ready.notify_one();
  } catch (...) {
    // Logging never fails towards the code that logs; a line that cannot be handed over is lost.
  }
}

void StderrQueue::stop(std::chrono::milliseconds drain) noexcept {
  State& s = *state_;
  try {
    std::lock_guard serial(s.stop_mutex);
    {
      std::lock_guard lock(s.mutex);
      if (s.ended && !s.writer.joinable()) return;
      if (!s.stopping) {
        s.stopping = true;
        s.deadline = std::chrono::steady_clock::now() + drain;
      }
    }
    s.ready.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake, &one, sizeof one);
    if (s.writer.joinable()) s.writer.join();
    std::lock_guard lock(s.mutex);
    s.ended = true;
    s.busy = false;
    s.drop_queued();
    if (s.lost != 0) {
      const std::string notice = stderr_lost_line(s.lost, adapters::clock::SystemClock().now(), s.colours);
      if (s.write_at_once(notice) != 0) s.lost = 0;
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// The subscriber

ProcessSubscriber::ProcessSubscriber(Filter stderr_filter, bool colours)
    : stderr_filter_(std::move(stderr_filter)), colours_(colours), stderr_(STDERR_FILENO, colours) {}

bool ProcessSubscriber::enabled(Level level, std::string_view target) const {
  return stderr_filter_.enabled(level, target) || file_filter().enabled(level, target);
}

void ProcessSubscriber::on_event(const log::Event& event) {
  try {
    if (stderr_filter_.enabled(event.level, event.target)) stderr_.push(stderr_line(event, adapters::clock::SystemClock().now(), colours_));
    if (file_filter().enabled(event.level, event.target)) adapters::log_files::write_event(event);
  } catch (...) {
    // Logging never fails towards the code that logs; an event that cannot be formatted is lost.
  }
}

void ProcessSubscriber::shutdown() noexcept { stderr_.stop(); }

namespace {

void forward_qt(QtMsgType type, const QMessageLogContext&, const QString& message) {
  Level level = Level::Debug;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = Level::Error; break;
  }
  if (!log::enabled(level, "qt")) return;
  const QByteArray text = message.toUtf8();
  log::emit(level, "qt", std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

}  // namespace

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<ProcessSubscriber> subscriber;
};

Installed& installed() {
  static Installed* instance = new Installed;  // never destroyed: threads may log while the process exits
  return *instance;
}

}  // namespace

void install() {
  auto subscriber = std::make_shared<ProcessSubscriber>(stderr_filter(std::getenv("HOLVANE_LOG")), colours(std::getenv("NO_COLOR")));
  {
    std::lock_guard lock(installed().mutex);
    installed().subscriber = subscriber;
  }
  log::set_subscriber(std::move(subscriber));
  qInstallMessageHandler(forward_qt);
}

void shutdown() noexcept {
  std::shared_ptr<ProcessSubscriber> subscriber;
  {
    std::lock_guard lock(installed().mutex);
    subscriber = installed().subscriber;
  }
  if (subscriber) subscriber->shutdown();
}

}  // namespace holvane_desktop::logging

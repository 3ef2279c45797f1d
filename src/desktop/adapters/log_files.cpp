/*
 * Turns log events into lines and hands them through a bounded queue to one background thread,
 * which appends them to a file per local day. write_event() formats on the logging thread; the
 * LineBuf it fills queues the text when destroyed, stamped with the time at which it was made.
 * DayWriter takes items off the queue, adds the time prefix, hides the data folder's path, and
 * handles day changes, the size cap and old files. attach() starts the thread and puts its queue
 * in the process-wide sink; the returned guard takes it out again and waits a limited time for the
 * thread to finish.
 */
#include "desktop/adapters/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/arith.hpp"
#include "base/debug_text.hpp"
#include "base/io_error.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "core/dates.hpp"
#include "core/logfiles.hpp"
#include "server/runtime.hpp"
#include "server/unique_fd.hpp"

namespace holvane_desktop::adapters::log_files {

namespace log = holvane_base::log;
using holvane_base::IoError;
using holvane_base::IoErrorKind;
using holvane_base::floor_div;
using holvane_base::floor_mod;
using holvane_base::saturating_add;
using holvane_base::saturating_mul;
using Clock = holvane_core::ports::Clock;

// ---------------------------------------------------------------------------------------------
// Field formatting

namespace {

// Keeps floats recognisable as floats: 1.0 is formatted as "1" and gets ".0" back, while forms
// with an exponent only lose the plus sign and leading zeros.
void append_f64(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  std::string s = fmt::format("{}", x);
  const size_t e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    out += s;
    return;
  }
  // "1e+16" -> "1e16", "1e-05" -> "1e-5"
  out.append(s, 0, e + 1);
  size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s, i, std::string::npos);
}

// One overload per alternative of log::Value, chosen by std::visit. Strings are quoted and
// escaped, bytes become hex such as [0a ff], and error and display texts go in as they are.
struct ValueWriter {
  std::string& out;
  void operator()(std::string_view s) const {
    out += '"';
    out += holvane_base::escape_debug(s);
    out += '"';
  }
  void operator()(int64_t x) const { fmt::format_to(std::back_inserter(out), "{}", x); }
  void operator()(uint64_t x) const { fmt::format_to(std::back_inserter(out), "{}", x); }
  void operator()(double x) const { append_f64(out, x); }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::span<const uint8_t> bytes) const {
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ' ';
      fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    out += ']';
  }
  void operator()(log::ErrorText e) const { out += e.text; }
  void operator()(log::DisplayText d) const { out += d.text; }
};

// Picks fields by name whose value is replaced by a fixed word, whatever its type, so that these
// values do not reach the log text.
std::optional<std::string_view> placeholder(std::string_view name) {
  if (name == "path" || name == "data_dir") return "<path>";
  if (name == "instance") return "<name>";
  if (name == "fingerprint") return "<hash>";
  return std::nullopt;
}

// The per-event state of the field formatter.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  void record_message(std::string_view message) {
    separate();
    out_ += message;
  }

  void record(std::string_view name, const log::Value& value) {
    // Fields whose name begins with "log." are left out, before separate() runs, so they leave no
    // stray space.
    if (name.size() >= 4 && name.starts_with("log.")) return;
    separate();
    if (name == "message") {
      append_value(out_, value);
      return;
    }
    // The prefix goes before the placeholder lookup, so "r#path" is hidden just like "path".
    if (name.starts_with("r#")) name.remove_prefix(2);
    out_ += name;
    out_ += '=';
    if (auto hidden = placeholder(name)) {
      out_ += *hidden;
    } else {
      append_value(out_, value);
    }
  }

 private:
  void separate() {
    if (!first_) out_ += ' ';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;  // writing into a string cannot fail, so no failed flag is needed
};

}  // namespace

void append_value(std::string& out, const log::Value& value) { std::visit(ValueWriter{out}, value); }

// The message comes first and the fields follow in the event's order, separated by single spaces.
// An empty message adds neither text nor a space.
void FileFields::format(std::string& out, const log::Event& event) {
  FieldWriter writer(out);
  if (!event.message.empty()) writer.record_message(event.message);
  for (const log::Field& f : event.fields) writer.record(f.name, f.value);
}

std::string event_text(const log::Event& event) {
  std::string out;
  out.reserve(128);
  fmt::format_to(std::back_inserter(out), "{:>5} ", log::level_name(event.level));
  out += event.target;
  out += ": ";
  FileFields::format(out, event);
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Times and dates

namespace {

// How far `later` lies after `earlier` in milliseconds, when it lies 0 or more after it.
std::optional<int64_t> millis_after(int64_t later, int64_t earlier) {
  int64_t d;
  if (later < earlier) return std::nullopt;
  if (__builtin_sub_overflow(later, earlier, &d)) return std::numeric_limits<int64_t>::max();
  return d;
}

struct LocalTime {
  LocalDate date;
  int64_t second_of_day;
};

LocalDate civil_from_days(int64_t days) {
  const holvane_core::dates::LocalDate d = holvane_core::dates::date_from_days(days);
  return {d.year, d.month, d.day};
}

// The offset is in minutes east of UTC. Floor division keeps times before 1970 on the right day:
// -1 ms at offset 0 is second -1, hence day -1 and second 86399, which is 1969-12-31 23:59:59.
LocalTime local_time(int64_t millis, int32_t offset) {
  const int64_t local_secs = saturating_add(floor_div(millis, 1000), static_cast<int64_t>(offset) * 60);
  const int64_t days = floor_div(local_secs, 86400);
  return {civil_from_days(days), floor_mod(local_secs, 86400)};
}

}  // namespace

// Milliseconds since the Unix epoch, negative before it. Distances too large for int64_t are held
// at its limits instead of wrapping.
int64_t millis_of(holvane_base::TimePoint t) {
  const auto epoch = holvane_base::TimePoint::epoch();
  if (auto after = t.duration_since(epoch)) {
    const uint64_t ms = after->as_millis_saturating();
    return ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms);
  }
  const uint64_t before = epoch.duration_since(t).value_or(holvane_base::Duration{}).as_millis_saturating();
  return before >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(before);
}

LocalDate local_date(int64_t millis, int32_t offset) { return local_time(millis, offset).date; }

// Days since 1970-01-01. Years are counted from March so that the leap day falls at the end. For
// 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 gives 0.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floor_div(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * static_cast<int64_t>(month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string time_prefix(int64_t millis, int32_t offset) {
  const LocalTime t = local_time(millis, offset);
  const int64_t ms = floor_mod(millis, 1000);
  // Widened before negating, because the smallest int32_t has no positive counterpart. An offset
  // of -210 gives off 210 and prints as "-03:30".
  const int64_t off = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", t.date.year, t.date.month, t.date.day,
                     t.second_of_day / 3600, (t.second_of_day % 3600) / 60, t.second_of_day % 60, ms, offset < 0 ? '-' : '+',
                     off / 60, off % 60);
}

// ---------------------------------------------------------------------------------------------
// Line assembly

std::vector<std::string> data_dir_texts(const std::filesystem::path& data_dir) {
  // The folder can show up in a line escaped, as quoted values are, or plain, so both spellings
  // are searched for when they differ. Empty texts must stay out, because replace_all() would not
  // move forward on one.
  const std::string plain = holvane_base::utf8::from_lossy(data_dir.native());
  const std::string escaped = holvane_base::escape_debug(plain);
  std::vector<std::string> texts;
  if (!escaped.empty()) texts.push_back(escaped);
  if (!plain.empty() && plain != escaped) texts.push_back(plain);
  return texts;
}

namespace {

// Replaces from left to right without searching the inserted text again. `from` must not be empty.
// With no hit the text is left untouched and not copied.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  bool any = false;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    any = true;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (!any) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string assemble_line(const Item& item, const std::vector<std::string>& data_texts) {
  std::string text = holvane_base::utf8::from_lossy(item.text);
  for (const std::string& t : data_texts) replace_all(text, t, kDataDirPlaceholder);
  // A text of exactly the cap's size may have been cut by LineBuf::write(). The cut can split a
  // character, which shows as replacement characters at the end, or split the data folder's path,
  // which the full replacement above then misses.
  if (item.text.size() == kEventTextCap) {
    const std::string_view repl = holvane_base::utf8::kReplacementUtf8;
    while (text.size() > 2 && std::string_view(text).ends_with(repl)) text.resize(text.size() - repl.size());
    for (const std::string& t : data_texts) {
      if (t.size() < 2) continue;
      // Looks for the longest beginning of the path that ends the text. With "/srv/data" and a
      // text ending in "/srv/d", lengths 8 and 7 fail and length 6 matches, so those 6 bytes go.
      for (size_t len = t.size() - 1; len >= 1; --len) {
        if (!holvane_base::utf8::is_boundary(t, len)) continue;
        if (std::string_view(text).ends_with(std::string_view(t).substr(0, len))) {
          text.resize(text.size() - len);
          break;
        }
      }
    }
  }
  std::string line = time_prefix(item.time, item.offset);
  line += ' ';
  line += text;
  return line;
}

// ---------------------------------------------------------------------------------------------
// The queue, the sink and the hand-over

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  bool senders_gone = false;
  bool receiver_gone = false;

  // Does not wait for room: a full queue or a finished writer gives false, and the caller counts
  // the line as dropped. The lock is released before the wake-up so that the writer does not wake
  // only to wait for it.
  bool try_send(Item&& item) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone || items.size() >= kQueueCapacity) return false;
      items.push_back(std::move(item));
    }
    ready.notify_one();
    return true;
  }
};

// The sending side of one writer's queue, shared by every handle; the last one to go closes it.
struct SendEnd {
  explicit SendEnd(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  // Tells the writer that no more items will come. A Pending line holds a reference too, so the
  // queue stays open until a line already begun has been sent.
  ~SendEnd() {
    {
      std::lock_guard lock(queue->mutex);
      queue->senders_gone = true;
    }
    queue->ready.notify_all();
  }
  std::shared_ptr<Queue> queue;
};

// Where new lines go. The generation lets a guard recognise its own attachment after a later
// attach() has replaced it.
struct Attached {
  std::shared_ptr<SendEnd> sender;
  std::shared_ptr<const Clock> clock;
  uint64_t generation = 0;
};

struct Sink {
  // Logging threads share this lock while they copy the pointers; only attach() and release() take
  // it exclusively.
  std::shared_mutex mutex;
  std::optional<Attached> attached;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log while the process exits
  return *s;
}

// Lines lost since the writer last reported them. handle() takes the count and sets it back to
// zero in one step, so that losses in between are not forgotten.
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_generation{0};

// Waits at most a second for stderr to take the text, so a stderr nobody reads cannot hold the
// writer thread.
void write_stderr(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!text.empty()) {
    // Rounded up, so a remainder below one millisecond still gives a wait of 1 rather than 0. The
    // deadline covers the whole text, not each partial write.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    const ssize_t n = holvane_server::write_when_writable(STDERR_FILENO, text, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A line being collected. It carries its own sender, so it still reaches the queue it was begun
// for if the sink changes meanwhile.
struct Pending {
  std::shared_ptr<SendEnd> sender;
  std::string text;
  int64_t time = 0;
  int32_t offset = 0;
};

// These members are defined after Pending because destroying a unique_ptr needs the complete type.
LineBuf::LineBuf() = default;
LineBuf::LineBuf(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
LineBuf::LineBuf(LineBuf&&) noexcept = default;

// Sending happens here, so a line is queued once, when its buffer goes away. A moved-from or
// detached buffer has no pending_ and does nothing. Exceptions are held back because one leaving a
// destructor ends the process.
LineBuf::~LineBuf() {
  if (!pending_) return;
  bool sent = false;
  try {
    Item item{std::move(pending_->text), pending_->time, pending_->offset};
    sent = pending_->sender->queue->try_send(std::move(item));
  } catch (...) {
    // No memory for the queue's node (or a failed lock): the line is lost like one at a full queue.
  }
  if (!sent) g_dropped.fetch_add(1, std::memory_order_relaxed);
}

void LineBuf::write(std::string_view bytes) {
  if (!pending_) return;
  std::string& text = pending_->text;
  // Bytes past the cap are dropped. The inner min keeps the subtraction from wrapping, and a text
  // that ends up exactly at the cap tells assemble_line() to look for a cut.
  const size_t room = kEventTextCap - std::min(kEventTextCap, text.size());
  text.append(bytes.substr(0, std::min(room, bytes.size())));
}

LineBuf LineWriter::make_writer() {
  std::shared_ptr<SendEnd> sender;
  std::shared_ptr<const Clock> clock;
  {
    // The lock covers only the copying of the pointers; the clock is called after it is released.
    // With nothing attached the empty buffer swallows the line, which does not count as dropped.
    std::shared_lock lock(sink().mutex);
    if (!sink().attached) return LineBuf();
    sender = sink().attached->sender;
    clock = sink().attached->clock;
  }
  const holvane_base::TimePoint now = clock->now();
  auto pending = std::make_unique<Pending>();
  pending->sender = std::move(sender);
  pending->time = millis_of(now);
  pending->offset = clock->utc_offset(now);
  return LineBuf(std::move(pending));
}

void write_event(const log::Event& event) {
  const std::string text = event_text(event);
  LineBuf buf = LineWriter::make_writer();
  buf.write(text);
}

uint64_t dropped() { return g_dropped.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// The writer thread

struct Ack {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;  // joined once done; left to the process exit (counted) when it is not

  void signal() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  // Returns on the signal or when the limit is reached, without saying which; the caller must read
  // done under the mutex.
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return done; });
  }
};

namespace {

constexpr int64_t kPruneIntervalMs = 3'600'000;
constexpr int64_t kFailurePauseMs = 60'000;
// Three days, counted from local midnight at the start of the file's day: a file for the 10th
// becomes due when the 13th begins.
constexpr int64_t kRetentionSecs = 259'200;
// Must be at least as long as the cap notice with its line feed, or ends_with_cap_notice() could
// not match it.
constexpr size_t kTailBytes = 128;

// Errors from the system are reduced to the text of their kind; the ones made here keep their own
// message.
std::string error_text(const IoError& e) {
  if (e.os_code() != 0) return std::string(holvane_base::kind_text(e.kind()));
  return e.display();
}

IoError not_regular_day_file() { return IoError::custom(IoErrorKind::InvalidInput, "the day file is not a regular file"); }

// Accepts only names of the form handle() makes with a date that exists, since prune() deletes on
// the strength of this answer. "holvane-2024-02-29.log" passes, while 2023-02-29 gives nothing.
std::optional<LocalDate> parse_day_file_name(std::string_view name) {
  constexpr std::string_view kHead = "holvane-";
  constexpr std::string_view kTail = ".log";
  // 12 is the length of head and tail together; the check keeps the length computed for the middle
  // from wrapping.
  if (!holvane_base::utf8::is_valid(name) || name.size() < 12 || !name.starts_with(kHead) || !name.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const size_t a = middle.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = middle.find('-', a + 1);
  if (b == std::string_view::npos || middle.find('-', b + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view y = middle.substr(0, a);
  if (y.size() != 4) return std::nullopt;
  int64_t year = 0;
  for (char c : y) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  const auto month = holvane_core::logfiles::digits(middle.substr(a + 1, b - a - 1));
  const auto day = holvane_core::logfiles::digits(middle.substr(b + 1));
  if (!month || !day || *month < 1 || *month > 12) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const unsigned length = (*month == 2 && leap) ? 29 : kDays[*month - 1];
  if (*day < 1 || *day > length) return std::nullopt;
  return LocalDate{year, *month, *day};
}

// The file now being appended to. `written` starts at the size found on opening, so the cap covers
// earlier runs too; `truncated` means the cap notice is in place and further lines are discarded.
struct OpenDay {
  std::string name;
  uint64_t written = 0;
  int fd = -1;
  bool truncated = false;
};

class DayWriter {
 public:
  DayWriter(std::shared_ptr<Queue> queue, std::filesystem::path logs, std::vector<std::string> texts,
            std::shared_ptr<const Clock> clock)
      : queue_(std::move(queue)), logs_(std::move(logs)), texts_(std::move(texts)), clock_(std::move(clock)) {}

  DayWriter(const DayWriter&) = delete;
  DayWriter& operator=(const DayWriter&) = delete;

  ~DayWriter() {
    close_day();
    {
      // From here on try_send() refuses, so lines for this queue count as dropped instead of
      // piling up unread.
      std::lock_guard lock(queue_->mutex);
      queue_->receiver_gone = true;
      queue_->items.clear();
    }
  }

  // The thread's loop: wait for an item, write it, then prune if an hour has passed. It leaves
  // only when the queue is empty and the senders are gone, so lines queued before the shutdown are
  // handled first.
  void run() {
    if (auto r = ensure_folder(); !r) report(r.error());
    prune();
    while (true) {
      std::optional<Item> item;
      {
        std::unique_lock lock(queue_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3600);
        // The timeout of an hour lets an idle process prune as well; item then stays empty.
        queue_->ready.wait_until(lock, deadline, [&] { return !queue_->items.empty() || queue_->senders_gone; });
        if (!queue_->items.empty()) {
          item = std::move(queue_->items.front());
          queue_->items.pop_front();
        } else if (queue_->senders_gone) {
          break;
        }
      }
      if (item) handle(*item);
      const int64_t now = millis_of(clock_->now());
      if (last_prune_) {
        const auto since = millis_after(now, *last_prune_);
        // When the wall clock was set back, `since` is empty and pruning runs at once, which also
        // gives last_prune_ a usable value again.
        if (since && *since < kPruneIntervalMs) continue;
      }
      prune();
    }
  }

 private:
  std::expected<void, IoError> ensure_folder() {
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder is refused even when it points
    // to a folder. Only the last folder is created; its parent must exist.
    if (::lstat(logs_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "the logs folder is a link"));
      return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "the logs folder is not a folder"));
    }
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    if (::mkdir(logs_.c_str(), 0700) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }

  // Writes each distinct error text once per writer, so a lasting failure does not flood stderr.
  void report(const IoError& e) {
    std::string text = error_text(e);
    for (const std::string& seen : reported_) {
      if (seen == text) return;
    }
    write_stderr(fmt::format("holvane: cannot write the log files: {}\n", text));
    reported_.push_back(std::move(text));
  }

  void close_day() {
    if (open_) {
      ::close(open_->fd);
      open_.reset();
    }
  }

  // Records the failed line's time. handle() then makes no new attempt for lines stamped less than
  // a minute later.
  void fail(int64_t time, const IoError& e) {
    last_failure_ = time;
    report(e);
  }

  // Deletes day files past their retention, judged by the date in the name and not by the
  // modification time. The time is noted first, so a failed run also waits for the next interval.
  void prune() {
    const holvane_base::TimePoint now = clock_->now();
    const int64_t now_ms = millis_of(now);
    last_prune_ = now_ms;
    const int64_t offset_secs = static_cast<int64_t>(clock_->utc_offset(now)) * 60;
    const int64_t current = floor_div(now_ms, 1000);

    struct stat st {};
    if (::lstat(logs_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const int dfd = ::open(logs_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (dir == nullptr) {
      // Saved before close() can change errno. The descriptor is closed by hand only on this path;
      // after fdopendir succeeds it belongs to `dir`.
      const int err = errno;
      if (dfd >= 0) ::close(dfd);
      if (err != ENOENT) report(IoError::from_errno(err));
      return;
    }
    // Names are collected first and removed after the listing, so the folder does not change while
    // it is being read.
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      const auto date = parse_day_file_name(name);
      if (!date) continue;
      // The UTC second at which the file's local day began. With an offset of +120 minutes, the
      // file for the 10th starts at 22:00 UTC on the 9th and is due at 22:00 UTC on the 12th.
      const int64_t start = saturating_add(saturating_mul(days_from_civil(date->year, date->month, date->day), 86400), -offset_secs);
      if (current < saturating_add(start, kRetentionSecs)) continue;
      bool regular = entry->d_type == DT_REG;
      // Some file systems do not fill in the entry type, so it is asked for here, again without
      // following links.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(dfd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        regular = S_ISREG(est.st_mode);
      }
      if (regular) doomed.emplace_back(name);
    }
    for (const std::string& name : doomed) {
      // Closed before removal; otherwise later lines would go into a file that no longer has a
      // name.
      if (open_ && open_->name == name) close_day();
      if (::unlinkat(dfd, name.c_str(), 0) != 0) report(IoError::last_os_error());
    }
    ::closedir(dir);
  }

  bool open_day(const std::string& name, int64_t time) {
    if (auto r = ensure_folder(); !r) {
      fail(time, r.error());
      return false;
    }
    const std::filesystem::path path = logs_ / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        fail(time, not_regular_day_file());
        return false;
      }
    } else if (errno != ENOENT) {
      fail(time, IoError::last_os_error());
      return false;
    }
    // O_NONBLOCK keeps the open from hanging on a pipe, O_NOFOLLOW refuses a link, and O_APPEND
    // puts each write at the end. The fstat below then checks what was really opened, since the
    // path may have changed after the lstat.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      fail(time, errno == ELOOP ? not_regular_day_file() : IoError::last_os_error());
      return false;
    }
    std::optional<IoError> bad;
    if (::fstat(fd, &st) != 0) {
      bad = IoError::last_os_error();
    } else if (!S_ISREG(st.st_mode)) {
      bad = not_regular_day_file();
    }
    if (bad) {
      ::close(fd);
      fail(time, *bad);
      return false;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // Restores the truncated state from the file itself, so a restart on the same day neither adds
    // lines after the notice nor writes it twice.
    open_ = OpenDay{name, size, fd, size > kDayCap || ends_with_cap_notice(path, size)};
    last_failure_.reset();
    return true;
  }

  // Reads the tail through a second descriptor, because the day file is open for writing only. For
  // a size of 1000 it starts at 872. A failed open or read counts as no notice.
  static bool ends_with_cap_notice(const std::filesystem::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    char buf[kTailBytes];
    size_t got = 0;
    bool ok = true;
    while (got < sizeof buf) {
      const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) return false;
    const std::string notice = std::string(kCapNotice) + "\n";
    return std::string_view(buf, got).ends_with(notice);
  }

  void handle(const Item& item) {
    const LocalDate date = local_date(item.time, item.offset);
    // The file name has room for four year digits, and parse_day_file_name() would not recognise
    // others.
    if (date.year < 0 || date.year > 9999) return;
    const std::string name = fmt::format("holvane-{:04}-{:02}-{:02}.log", date.year, date.month, date.day);
    if (!open_ || open_->name != name) {
      if (open_) {
        // The day changed: the old file is closed and old files are pruned before the new one is
        // opened.
        close_day();
        prune();
      }
      if (last_failure_) {
        const auto since = millis_after(item.time, *last_failure_);
        if (since && *since < kFailurePauseMs) return;
      }
      if (!open_day(name, item.time)) return;
    }
    const std::string prefix = time_prefix(item.time, item.offset);
    // Taken only after the day file is open, so the count survives while no file can be opened.
    // The notice goes before the current line and bears its time.
    if (const uint64_t lost = g_dropped.exchange(0, std::memory_order_relaxed); lost != 0) {
      emit(fmt::format("{}  WARN log_files: {} log lines dropped", prefix, lost), prefix, item.time);
    }
    emit(assemble_line(item, texts_), prefix, item.time);
  }

  void emit(std::string_view line, std::string_view prefix, int64_t time) {
    const std::string bytes = holvane_core::logfiles::finish_line(line);
    // Also covers a failure within one handle() call: if writing the dropped-lines notice closed
    // the day, the line after it ends here.
    if (!open_ || open_->truncated) return;
    const uint64_t sum = open_->written + bytes.size() < open_->written ? std::numeric_limits<uint64_t>::max() : open_->written + bytes.size();
    std::string_view out = bytes;
    std::string notice;
    // The line that would pass the cap is replaced by the notice, so no line is written in part.
    // The file may therefore end slightly above the cap.
    if (sum > kDayCap) {
      notice = holvane_core::logfiles::finish_line(fmt::format("{}  WARN log_files: {}", prefix, kCapNotice));
      open_->truncated = true;
      out = notice;
    }
    if (!holvane_server::write_all(open_->fd, out)) {
      // Read before close_day(), whose close() could overwrite errno.
      const IoError e = IoError::last_os_error();
      close_day();
      fail(time, e);
      return;
    }
    open_->written += out.size();
  }

  std::optional<int64_t> last_prune_;
  std::optional<int64_t> last_failure_;
  std::shared_ptr<Queue> queue_;
  std::filesystem::path logs_;
  std::vector<std::string> texts_;
  std::vector<std::string> reported_;
  std::optional<OpenDay> open_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace

// Starts the writer before touching the sink, so if no thread can be created the earlier
// attachment stays and the guard returned is empty. Otherwise the new queue replaces the old one,
// whose writer finishes once its last sender is gone.
LogFilesGuard attach(const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock) {
  auto queue = std::make_shared<Queue>();
  auto ack = std::make_shared<Ack>();
  auto sender = std::make_shared<SendEnd>(queue);
  auto writer = std::make_unique<DayWriter>(queue, data_dir / "logs", data_dir_texts(data_dir), clock);
  try {
    // The thread holds the Ack only weakly, as the Ack holds the thread; when the guard has given
    // up waiting, there may be nobody left to signal.
    ack->thread = std::thread([writer = std::move(writer), ack = std::weak_ptr(ack)]() mutable {
      pthread_setname_np(pthread_self(), "holvane-log");
      try {
        writer->run();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
      // The writer is destroyed before the signal, so whoever waits finds the day file closed.
      writer.reset();
      if (auto a = ack.lock()) a->signal();
    });
  } catch (const std::system_error& e) {
    const int err = e.code().category() == std::generic_category() || e.code().category() == std::system_category() ? e.code().value() : ENOMEM;
    write_stderr(fmt::format("holvane: cannot write the log files: {}\n", holvane_base::kind_text(holvane_base::kind_from_errno(err))));
    return LogFilesGuard();
  }
  // Generations start at 1, which leaves 0 to mean a guard with nothing attached.
  const uint64_t generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  g_dropped.store(0, std::memory_order_relaxed);
  std::optional<Attached> previous;
  {
    std::unique_lock lock(sink().mutex);
    previous = std::move(sink().attached);
    sink().attached = Attached{std::move(sender), std::move(clock), generation};
  }
  // Dropped outside the sink's lock, because the last SendEnd to go locks its queue and wakes the
  // writer.
  previous.reset();
  return LogFilesGuard(std::move(ack), generation);
}

LogFilesGuard::LogFilesGuard(LogFilesGuard&& other) noexcept
    : ack_(std::move(other.ack_)), generation_(std::exchange(other.generation_, 0)) {}

LogFilesGuard& LogFilesGuard::operator=(LogFilesGuard&& other) noexcept {
  if (this != &other) {
    release();
    ack_ = std::move(other.ack_);
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

LogFilesGuard::~LogFilesGuard() { release(); }

// The order matters: the sender must leave the sink before the wait, or the writer would have no
// reason to end. Calling it again does nothing, as generation_ and ack_ are cleared.
void LogFilesGuard::release() {
  if (generation_ != 0) {
    std::optional<Attached> taken;
    {
      std::unique_lock lock(sink().mutex);
      // After a later attach() the sink belongs to another guard and must be left alone; only the
      // wait for this guard's own thread remains.
      if (sink().attached && sink().attached->generation == generation_) {
        taken = std::move(sink().attached);
        sink().attached.reset();
      }
    }
    taken.reset();
    generation_ = 0;
  }
  if (ack_) {
    ack_->wait_for(std::chrono::seconds(2));
    if (ack_->thread.joinable()) {
      std::unique_lock lock(ack_->mutex);
      const bool done = ack_->done;
      lock.unlock();
      if (done) {
        ack_->thread.join();
      } else {
        // Destroying a joinable std::thread ends the process, so a writer that is not done after
        // two seconds is detached and counted.
        ack_->thread.detach();
        holvane_server::runtime::count_straggler();
      }
    }
    ack_.reset();
  }
}

}  // namespace holvane_desktop::adapters::log_files

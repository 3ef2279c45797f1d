// The day log files: the file output's event text and field formatter, the hand-over of lines to
// the writer thread "holvane-log" through a bounded queue, and that thread, which alone touches the
// logs folder. A logging thread never waits for the disk; problems with the files are never logged,
// only written once per distinct text to stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/ports.hpp"

namespace holvane_desktop::adapters::log_files {

inline constexpr size_t kEventTextCap = 8192;        // bytes kept of one event's text
inline constexpr size_t kQueueCapacity = 8192;       // lines waiting for the writer
inline constexpr uint64_t kDayCap = 31'457'152;      // 30 MiB less 128 bytes
inline constexpr std::string_view kDataDirPlaceholder = "<data dir>";
inline constexpr std::string_view kCapNotice = "log truncated: this day's file reached 30 MB";

// One line on its way to the writer thread.
struct Item {
  std::string text;     // the event text, at most kEventTextCap bytes
  int64_t time = 0;     // milliseconds since the Unix epoch, negative before it
  int32_t offset = 0;   // local offset from UTC in minutes at that instant
};

// A field value as the file output writes it: text quoted and escaped, numbers in decimal, floats
// in their shortest round-trip form with ".0" after a whole number, bytes as "[0a ff]", errors and
// display values unquoted.
void append_value(std::string& out, const holvane_base::log::Value& value);

// The field formatter of the file output: the message, then each field as name=value, one blank
// between them; "log." fields are skipped and path, data_dir, instance and fingerprint hidden.
struct FileFields {
  static void format(std::string& out, const holvane_base::log::Event& event);
};

// The event text: the level right-aligned in five columns, the target, ": ", the fields, "\n".
std::string event_text(const holvane_base::log::Event& event);

struct Pending;

// The writer handle for one event. It keeps at most kEventTextCap bytes; dropping it offers the
// line to the queue without waiting, and a line that finds the queue full is counted as lost.
class LineBuf {
 public:
  LineBuf();
  explicit LineBuf(std::unique_ptr<Pending> pending);
  LineBuf(LineBuf&&) noexcept;
  LineBuf& operator=(LineBuf&&) = delete;
  ~LineBuf();

  // Always takes every byte; those beyond the cap are dropped.
  void write(std::string_view bytes);

 private:
  std::unique_ptr<Pending> pending_;
};

struct LineWriter {
  // A handle bound to the attached writer, stamped with the clock's time and offset; without a
  // writer the handle discards what it is given.
  static LineBuf make_writer();
};

// The file output for one event that passed its filter.
void write_event(const holvane_base::log::Event& event);

// Lines lost at the full queue since the last attachment or the last notice of them.
uint64_t dropped();

// Milliseconds since the Unix epoch; before it the negated whole milliseconds of the distance.
int64_t millis_of(holvane_base::TimePoint t);

struct LocalDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
// The local calendar date of an instant under an offset in minutes.
LocalDate local_date(int64_t millis, int32_t offset);
// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// "2026-01-31T09:15:02.417+01:00".
std::string time_prefix(int64_t millis, int32_t offset);
// The texts that stand for the data folder: its debug-escaped form, then its plain form when different.
std::vector<std::string> data_dir_texts(const std::filesystem::path& data_dir);
// The line of an item before it is finished: the prefix, a blank, the text with the data folder replaced.
std::string assemble_line(const Item& item, const std::vector<std::string>& data_texts);

struct Ack;

// Held by the shell until shutdown. Dropping it detaches its writer (a newer attachment stays) and
// waits at most 2 seconds for the writer to write what was queued and end.
class LogFilesGuard {
 public:
  LogFilesGuard() = default;  // inert
  LogFilesGuard(std::shared_ptr<Ack> ack, uint64_t generation) : ack_(std::move(ack)), generation_(generation) {}
  LogFilesGuard(LogFilesGuard&& other) noexcept;
  LogFilesGuard& operator=(LogFilesGuard&& other) noexcept;
  ~LogFilesGuard();

  uint64_t generation() const { return generation_; }

 private:
  void release();
  std::shared_ptr<Ack> ack_;
  uint64_t generation_ = 0;
};

// Starts the writer thread for the folder "logs" of `data_dir` and makes it the sink of the file
// output. Never fails: without a thread the guard is inert and the program runs without day files.
LogFilesGuard attach(const std::filesystem::path& data_dir, std::shared_ptr<const holvane_core::ports::Clock> clock);

}  // namespace holvane_desktop::adapters::log_files

// Small fixtures shared by the desktop tests: temporary folders, file reading, stderr capture,
// a settable clock and bounded polling.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/ports.hpp"
#include "desktop/adapters/environment.hpp"

namespace test_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "holvane-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the fixture's life and puts the old values back; the program's
// environment copy is taken again after each change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
    holvane_desktop::adapters::environment::capture();
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
    holvane_desktop::adapters::environment::capture();
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sends this process's stderr to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() const { return read_file(file_); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// A clock the test sets. When `hold_writer` is on, calls from the log writer thread wait until it
// is switched off, so the writer takes nothing from its queue meanwhile.
class TestClock final : public holvane_core::ports::Clock {
 public:
  explicit TestClock(int64_t millis, int32_t offset = 0) : millis_(millis), offset_(offset) {}

  void set(int64_t millis) { millis_ = millis; }
  void set_offset(int32_t offset) { offset_ = offset; }
  void hold_writer(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Whether the writer thread is waiting in the clock.
  bool writer_held() const { return writer_waiting_; }

  holvane_base::TimePoint now() const override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name) == "holvane-log") {
      std::unique_lock lock(mutex_);
      writer_waiting_ = true;
      cv_.wait(lock, [&] { return !hold_; });
      writer_waiting_ = false;
    }
    const int64_t ms = millis_;
    int64_t secs = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
      rem += 1000;
      secs -= 1;
    }
    return {secs, static_cast<uint32_t>(rem) * 1'000'000u};
  }
  int32_t utc_offset(holvane_base::TimePoint) const override { return offset_; }

 private:
  std::atomic<int64_t> millis_;
  std::atomic<int32_t> offset_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool hold_ = false;
  mutable std::atomic<bool> writer_waiting_{false};
};

// Polls `done` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The text without ANSI colour sequences ("\x1b[...m").
inline std::string strip_ansi(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t m = text.find('m', i);
      if (m != std::string_view::npos) {
        i = m;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Whether some line of `text` is `shape` followed by `rest`; in `shape`, '#' stands for a digit and
// '~' for '+' or '-'.
inline bool has_line(std::string_view text, std::string_view shape, std::string_view rest) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    bool ok = line.size() == shape.size() + rest.size() && line.substr(shape.size()) == rest;
    for (size_t i = 0; ok && i < shape.size(); ++i) {
      const char c = line[i];
      if (shape[i] == '#') {
        ok = c >= '0' && c <= '9';
      } else if (shape[i] == '~') {
        ok = c == '+' || c == '-';
      } else {
        ok = c == shape[i];
      }
    }
    if (ok) return true;
    pos = end + 1;
  }
  return false;
}

// Milliseconds since the epoch of a UTC calendar time.
inline int64_t utc_millis(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, unsigned ms = 0) {
  const int64_t yy = y - (mo <= 2 ? 1 : 0);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * static_cast<int64_t>(mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return ((days * 86400 + h * 3600 + mi * 60 + s) * 1000) + ms;
}

}  // namespace test_support

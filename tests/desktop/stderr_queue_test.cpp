// The stderr output with a reader that does not keep up: logging calls return, lines go out whole
// and in order, and lost lines are counted by notice lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/lifecycle/logging.hpp"
#include "support.hpp"

namespace hlog = holvane_base::log;
namespace logging = holvane_desktop::logging;

namespace {

// A pipe the test reads from when it chooses; both ends non-blocking.
class Pipe {
 public:
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int write_end() const { return write_; }

  // The bytes waiting in the pipe, without taking them.
  size_t held() const {
    int n = 0;
    EXPECT_EQ(::ioctl(read_, FIONREAD, &n), 0);
    return static_cast<size_t>(n);
  }

  // Fills the pipe to the brim; returns the bytes written.
  size_t fill() {
    const std::string chunk(4096, 'x');
    size_t total = 0;
    while (true) {
      const ssize_t n = ::write(write_, chunk.data(), chunk.size());
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }

  // What the pipe holds now.
  std::string take() {
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string notice_text(const std::string& line) {
  const size_t at = line.find("  WARN stderr: ");
  return at == std::string::npos ? std::string() : line.substr(at + 2);
}

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 5000;

// `progress`, when given, counts the bytes read so far.
std::string read_to_end(int fd, std::atomic<size_t>* progress = nullptr) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (progress != nullptr) progress->fetch_add(static_cast<size_t>(n));
  }
}

[[noreturn]] void fail(int out, const std::string& why) {
  const std::string text = why + "\n";
  [[maybe_unused]] const ssize_t n = ::write(out, text.data(), text.size());
  std::_Exit(1);
}

// Runs in a child: its stderr is a pipe that nobody reads while four threads log 20,000 lines.
// Then a reader comes and the subscriber ends; what arrived is checked line by line.
[[noreturn]] void log_into_a_pipe_nobody_reads() {
  ::alarm(120);  // a logging call that never returns shows as SIGALRM instead of a stuck suite
  const int report = ::dup(STDERR_FILENO);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(report, "pipe");
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  std::string got;
  std::atomic<size_t> progress{0};
  std::thread reader;
  {
    logging::ProcessSubscriber subscriber(*logging::parse_filter("info"), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&subscriber, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          const hlog::Field fields[] = {{"thread", t}, {"n", i}};
          subscriber.on_event(hlog::Event{hlog::Level::Info, "holvane_test", "line", fields});
        }
      });
    }
    for (std::thread& t : threads) t.join();
    reader = std::thread([&] { got = read_to_end(fds[0], &progress); });
    // The queue drains into the reader before the subscriber ends, so that its bounded drain at the
    // end has only the notice of the lost lines left to write, however slow the machine.
    size_t seen = 0;
    for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 600; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = progress.load();
      quiet = now != 0 && now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }  // the subscriber ends: the queue drains into the reader
  ::dup2(report, STDERR_FILENO);  // the last write end of the pipe closes
  reader.join();

  const std::regex line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO holvane_test: line thread=(\d) n=(\d+))");
  const std::regex notice_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN stderr: (\d+) log lines dropped)");
  if (got.empty() || got.back() != '\n') fail(report, "the output does not end with a whole line");
  std::map<int, int> last;
  uint64_t received = 0;
  uint64_t dropped = 0;
  size_t start = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    const std::string line = got.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, notice_re)) {
      dropped += std::stoull(m[1]);
      continue;
    }
    if (!std::regex_match(line, m, line_re)) fail(report, "not a whole line: " + line);
    const int t = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    if (last.contains(t) && n <= last[t]) fail(report, "out of order: " + line);
    last[t] = n;
    ++received;
  }
  if (dropped == 0) fail(report, "no lost lines were counted");
  if (received + dropped != kThreads * kLinesPerThread) {
    fail(report, "received " + std::to_string(received) + " and counted " + std::to_string(dropped) + " lost");
  }
  std::_Exit(0);
}

}  // namespace

TEST(StderrQueue, APipeNobodyReadsHoldsNoLoggingCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_into_a_pipe_nobody_reads(), ::testing::ExitedWithCode(0), "");
}

// A line that nothing waits before goes out before push returns, while the writer runs and after it
// has ended; after the end a line the pipe cannot take at once is lost and counted.
TEST(StderrQueue, ALineGoesOutAtOnceWhenThePipeTakesIt) {
  struct Case {
    const char* name;
    bool full;     // the pipe has no room when the line is pushed
    bool stopped;  // the writer has ended before
    bool at_once;  // the line is in the pipe when push returns
  };
  const Case cases[] = {
      {"running_with_room", false, false, true},
      {"ended_with_room", false, true, true},
      {"running_and_full", true, false, false},
      {"ended_and_full", true, true, false},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    logging::StderrQueue queue(pipe.write_end(), false);
    const size_t filler = c.full ? pipe.fill() : 0;
    if (c.stopped) queue.stop();
    queue.push("first\n");
    EXPECT_EQ(pipe.held(), filler + (c.at_once ? 6 : 0)) << c.name;
    std::string got;
    if (c.full && !c.stopped) {
      // The writer sends it once the reader has made room.
      EXPECT_TRUE(test_support::eventually([&] {
        got += pipe.take();
        return got.size() >= filler + 6;
      })) << c.name;
    } else {
      got = pipe.take();
    }
    EXPECT_EQ(got.substr(filler), c.full && c.stopped ? "" : "first\n") << c.name;
    queue.push("second\n");
    std::string rest;
    EXPECT_TRUE(test_support::eventually([&] {  // the writer may not yet have marked itself idle
      rest += pipe.take();
      return rest.ends_with("second\n");
    })) << c.name;
    if (c.full && c.stopped) {
      EXPECT_EQ(notice_text(rest), "WARN stderr: 1 log lines dropped\nsecond\n") << c.name << " " << rest;
    } else {
      EXPECT_EQ(rest, "second\n") << c.name;
    }
  }
}

// Lines that find the queue full are lost and a notice with their count stands where they were;
// with a reader the queue arrives whole and in order, a line longer than PIPE_BUF among it.
TEST(StderrQueue, LostLinesAreCountedWhereTheyWere) {
  Pipe pipe;
  logging::StderrQueue queue(pipe.write_end(), false);
  const size_t filler = pipe.fill();
  const int pushed = static_cast<int>(logging::kStderrQueueCapacity) + 2000;
  const std::string long_line = std::string(3 * PIPE_BUF, 'y') + "\n";
  queue.push(long_line);
  for (int i = 0; i < pushed; ++i) queue.push("line " + std::to_string(i) + "\n");

  std::mutex mutex;
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (true) {
      const bool last = done;
      const std::string more = pipe.take();
      std::lock_guard lock(mutex);
      got += more;
      if (last) return;
    }
  });
  // Once "line 20" is out, the writer has taken it from the queue: there is room again.
  const bool room = test_support::eventually([&] {
    std::lock_guard lock(mutex);
    return got.find("\nline 20\n") != std::string::npos;
  });
  queue.push("after\n");
  for (int i = 0; i < 10; ++i) queue.push("tail " + std::to_string(i) + "\n");
  queue.stop(std::chrono::seconds(60));  // returns as soon as the queue is written
  done = true;
  reader.join();
  ASSERT_TRUE(room);

  ASSERT_GT(got.size(), filler + long_line.size());
  ASSERT_EQ(got.substr(filler, long_line.size()), long_line);
  // Every line in order; each notice counts exactly the lines missing where it stands.
  const std::string rest = got.substr(filler + long_line.size());
  std::vector<std::string> lines;
  for (size_t at = 0; at < rest.size();) {
    const size_t end = rest.find('\n', at);
    ASSERT_NE(end, std::string::npos) << rest.substr(at);
    lines.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  const std::regex notice_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN stderr: (\d+) log lines dropped)");
  int next = 0;
  int notices = 0;
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "after"; ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, notice_re)) {
      next += std::stoi(m[1]);
      ++notices;
    } else {
      ASSERT_EQ(lines[i], "line " + std::to_string(next));
      ++next;
    }
  }
  EXPECT_EQ(next, pushed);
  EXPECT_GE(notices, 1);
  std::vector<std::string> want = {"after"};
  for (int t = 0; t < 10; ++t) want.push_back("tail " + std::to_string(t));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(i), lines.end()), want);
}

// At the end the queue gets its drain time; what the pipe has not taken by then is counted lost and
// the writer is joined although nobody reads.
TEST(StderrQueue, StopEndsTheWriterWhileThePipeStaysFull) {
  Pipe pipe;
  logging::StderrQueue queue(pipe.write_end(), false);
  const size_t filler = pipe.fill();
  for (int i = 0; i < 100; ++i) queue.push("queued " + std::to_string(i) + "\n");
  queue.stop(std::chrono::milliseconds(50));
  queue.stop();  // a second stop does nothing more
  EXPECT_EQ(pipe.take().size(), filler);
  queue.push("late\n");
  EXPECT_EQ(notice_text(pipe.take()), "WARN stderr: 100 log lines dropped\nlate\n");
}

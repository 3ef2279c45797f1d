/*
 * Checks how a second launch in the same folder finds the first one and asks it to show its
 * window. The first launch holds a lock file and publishes a loopback port and a token in
 * `instance.port`; a later one connects to that port and sends a show line with the token,
 * followed by its launch tokens. The early tests feed literal bytes to the parsers and prepared
 * folders to `acquire`, while the `Listener` fixture serves a real socket. Its callback runs while
 * the test thread waits, so the two share atomics and a mutex-guarded list, and tests poll with
 * `eventually`.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "desktop/adapters/instance.hpp"
#include "server/runtime.hpp"
#include "support.hpp"

namespace hlog = holvane_base::log;
namespace instance = holvane_desktop::adapters::instance;
using test_support::TempDir;

TEST(PortFile, AcceptsExactlyTheWrittenForm) {
  const std::string token(32, 'a');
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The accepted form is a decimal port from 1 to 65535, a line feed, 32 lowercase hex digits, a
  // line feed and then the end of the input. The rows around it change one thing each: 65536 is
  // one past the range, the twenty-digit number does not even fit 64 bits, and 31 or 33 characters
  // miss the token length by one.
  const Case cases[] = {
      {"48231\n" + token + "\n", true},
      {"00080\n0123456789abcdef0123456789abcdef\n", true},
      {"65535\n" + token + "\n", true},
      {"0\n" + token + "\n", false},
      {"65536\n" + token + "\n", false},
      {"99999999999999999999\n" + token + "\n", false},
      {"+80\n" + token + "\n", false},
      {"80\n" + std::string(32, 'A') + "\n", false},
      {"80\n" + std::string(31, 'a') + "\n", false},
      {"80\n" + std::string(33, 'a') + "\n", false},
      {"80\r\n" + token + "\r\n", false},
      {"80\n" + token, false},
      {"80\n" + token + "\n\n", false},
      {"80\n" + token + "\nmore\n", false},
      {"", false},
      {"\n", false},
  };
  for (const auto& c : cases) {
    const auto parsed = instance::parse_port_file(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.bytes;
  }
  // Leading zeros are padding and do not switch to octal: "00080" has to come out as 80.
  EXPECT_EQ(instance::parse_port_file("00080\n" + token + "\n")->port, 80);
  EXPECT_EQ(instance::parse_port_file("00080\n" + token + "\n")->token, token);
}

TEST(ShowMessage, OnlyTheFirstLineCountsAndItMustMatchExactly) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string received;
    std::string line;
    bool show;
  };
  // `first_line` keeps the line feed as part of the line and returns the whole input when there is
  // none. That is how `is_show_message` can refuse "show <token>" without its line feed, which may
  // be a message cut short. A leading empty line is a first line too, so the valid line after it
  // does not count.
  const Case cases[] = {
      {"show " + token + "\n", "show " + token + "\n", true},
      {"show " + token + "\nshow " + token + "\n", "show " + token + "\n", true},
      {"show " + token, "show " + token, false},
      {"show " + token + "\r\n", "show " + token + "\r\n", false},
      {"Show " + token + "\n", "Show " + token + "\n", false},
      {"\nshow " + token + "\n", "\n", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const std::string_view line = instance::first_line(c.received);
    EXPECT_EQ(line, c.line) << c.received;
    EXPECT_EQ(instance::is_show_message(line, token), c.show) << c.received;
  }
}

// The tokens travel on lines after the show line; the show line alone is what an older reader
// compares, and the show line alone is what an older launch sends.
TEST(ShowMessage, CarriesTheLaunchTokensAfterTheShowLine) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string show = "show " + token + "\n";
  const std::string id = "launcher-4242-host-holvane-0_TIME123456";
  // The longest value that is still sent; the last row below adds one character, and with 256 the
  // value is left out.
  const std::string longest(255, 'k');
  using Tokens = instance::LaunchTokens;
  struct Sent {
    Tokens launch;
    std::string bytes;
    Tokens kept;  // what the reader takes from them
  };
  // An empty token gets no line of its own, and the activation token goes before the startup id
  // when both are set. The value with an equals sign in it has to come back whole, so the name
  // ends at the first one.
  const Sent sent[] = {
      {{}, show, {}},
      {{"kwin-42_ab.c", ""}, show + "XDG_ACTIVATION_TOKEN=kwin-42_ab.c\n", {"kwin-42_ab.c", ""}},
      {{"", id}, show + "DESKTOP_STARTUP_ID=" + id + "\n", {"", id}},
      {{longest, "größe=1 a b"}, show + "XDG_ACTIVATION_TOKEN=" + longest + "\nDESKTOP_STARTUP_ID=größe=1 a b\n", {longest, "größe=1 a b"}},
      // Values that would not stay on one line, too long or not UTF-8 are not sent.
      {{"two\nlines", "tab\there"}, show, {}},
      {{longest + "k", "\xff"}, show, {}},
  };
  // The writer's bytes are compared with the literal and then read back, so a change to one side
  // of the format alone fails here.
  for (const auto& c : sent) {
    const std::string bytes = instance::show_message(token, c.launch);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_TRUE(instance::is_show_message(instance::first_line(bytes), token)) << bytes;
    // An empty `Tokens` inside the optional means a valid message without tokens; `std::nullopt`
    // means the message was refused.
    EXPECT_EQ(instance::read_show_message(bytes, token), std::optional<Tokens>(c.kept)) << bytes;
  }

  struct Received {
    std::string bytes;
    std::optional<Tokens> read;
  };
  // Only a wrong first line refuses the message. A bad token line costs just that token: unknown
  // names, empty lines and a repeated show line are passed over, and the id after them is still
  // read. When a name comes twice, the later value wins.
  const Received received[] = {
      {show + "DESKTOP_STARTUP_ID=" + id, Tokens{}},  // cut off before its line feed
      {show + "DESKTOP_STARTUP_ID=a\r\n", Tokens{}},
      {show + "DESKTOP_STARTUP_ID=\nXDG_ACTIVATION_TOKEN\n", Tokens{}},
      {show + "HOME=/root\nshow " + token + "\n\nDESKTOP_STARTUP_ID=" + id + "\n", Tokens{"", id}},
      {show + "DESKTOP_STARTUP_ID=first\nDESKTOP_STARTUP_ID=second\n", Tokens{"", "second"}},
      {"show " + std::string(32, '0') + "\nDESKTOP_STARTUP_ID=" + id + "\n", std::nullopt},
      {"DESKTOP_STARTUP_ID=" + id + "\n" + show, std::nullopt},
  };
  for (const auto& c : received) EXPECT_EQ(instance::read_show_message(c.bytes, token), c.read) << c.bytes;
}

TEST(InstanceLock, RefusesALockFileThatIsNotARegularFile) {
  TempDir tmp;
  // The link points to a name that does not exist, so an `acquire` that followed it could create a
  // file there instead of reporting the link.
  std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "instance.lock");
  auto linked = instance::acquire(tmp.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(), "not a regular file");

  // Removes the link itself, which frees the name for the folder of the second half.
  std::filesystem::remove(tmp.path() / "instance.lock");
  std::filesystem::create_directory(tmp.path() / "instance.lock");
  auto folder = instance::acquire(tmp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "not a regular file");
}

TEST(InstanceLock, PublishesAPrivatePortFileAndTightensTheLockFile) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "instance.lock"); }
  // Stands for a lock file left behind with a wider mode: `acquire` has to tighten an existing
  // file, as a mode given at creation has no effect on it. The stale temporary port file likewise
  // must not stop the publishing.
  std::filesystem::permissions(tmp.path() / "instance.lock", std::filesystem::perms(0644));
  { std::ofstream(tmp.path() / "instance.port.tmp") << "stale"; }
  auto acquired = instance::acquire(tmp.path());
  ASSERT_TRUE(acquired.has_value());
  // `acquire` succeeds with one of two outcomes, `Held` or `OtherInstance`; the pointer is null if
  // the lock was reported as taken.
  auto* held = std::get_if<instance::Held>(&*acquired);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(test_support::mode_of(tmp.path() / "instance.lock"), 0600u);
  EXPECT_EQ(test_support::mode_of(tmp.path() / "instance.port"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "instance.port.tmp"));
  const auto port = instance::parse_port_file(test_support::read_file(tmp.path() / "instance.port"));
  ASSERT_TRUE(port.has_value());
  // `lock.port()` is an optional, so this also fails when the lock says it has no port.
  EXPECT_EQ(port->port, held->lock.port());
}

TEST(InstanceLock, WithoutAPortFileTheLockIsStillHeld) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "instance.port") << "old"; }
  // A folder under the temporary name makes opening it for writing fail even for root, which a
  // permission bit would not.
  std::filesystem::create_directory(tmp.path() / "instance.port.tmp");
  hlog::ScopedCapture capture;
  auto acquired = instance::acquire(tmp.path());
  ASSERT_TRUE(acquired.has_value());
  auto* held = std::get_if<instance::Held>(&*acquired);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->lock.port().has_value());
  // The old port file has to go although no new one replaces it; otherwise a second launch would
  // read a port that this holder does not listen on.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "instance.port"));
  const auto warned = capture.with_message("cannot publish the port for a second launch; it will not be able to show this window");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error").value_or(""), "cannot access " + (tmp.path() / "instance.port.tmp").string() + ": Is a directory (os error 21)");
}

namespace {

// A socket connected to the loopback port; -1 when it cannot connect.
int connect_to(uint16_t port) {
  // The caller owns the descriptor that comes back and has to close it. If no socket can be made,
  // `connect` fails on the -1 and the result is -1 as well.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Connects to the loopback port, sends `bytes` (after `delay`), and closes.
void send_to(uint16_t port, const std::string& bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  const int fd = connect_to(port);
  // A failed ASSERT leaves just this helper, not the test that called it, and it needs a function
  // returning void; that is why `connect_to` reports by its return value.
  ASSERT_GE(fd, 0);
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (!bytes.empty()) {
    // The listener may have closed the connection by now; without MSG_NOSIGNAL, a send on a broken
    // connection raises SIGPIPE, which ends the whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// Sends `segments` one at a time with a pause between them, then shuts the sending side and closes,
// as a second launch does.
void send_segments(uint16_t port, const std::vector<std::string>& segments, std::chrono::milliseconds pause) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    // Without the pause the kernel could hand over several segments in one read, and the test
    // would no longer cover a split message.
    if (i > 0) std::this_thread::sleep_for(pause);
    ASSERT_EQ(::send(fd, segments[i].data(), segments[i].size(), MSG_NOSIGNAL), static_cast<ssize_t>(segments[i].size()));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// A holder that is really serving: `SetUp` takes the lock, learns the port and token from the
// published file as a second launch would, and starts the listener. Tests then talk to `port` and
// watch `shows`.
struct Listener : ::testing::Test {
  TempDir tmp;
  hlog::ScopedCapture capture;
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::optional<instance::InstanceLock> lock;
  std::atomic<int> shows{0};
  std::atomic<int> probe{-1};  // a client socket the listener reads from before it counts a show
  // Starts at -2, which `recv` cannot return, so a probe that did not run is told apart from an
  // error (-1) and from the end of the stream (0).
  std::atomic<ssize_t> probed{-2};
  // Guards `launches`, which the callback appends to and the tests read.
  std::mutex launches_mutex;
  std::vector<instance::LaunchTokens> launches;  // taken at each show, as the window takes them
  std::string token;
  uint16_t port = 0;

  void SetUp() override {
    auto rt = holvane_server::runtime::Runtime::start({.workers = 2, .short_io = 1, .long_work = 1});
    ASSERT_TRUE(rt.has_value());
    runtime = std::move(*rt);
    auto acquired = instance::acquire(tmp.path());
    ASSERT_TRUE(acquired.has_value());
    // The lock lives in an optional so that a test can end the holder early by resetting it.
    lock.emplace(std::move(std::get<instance::Held>(*acquired).lock));
    const auto file = instance::parse_port_file(test_support::read_file(tmp.path() / "instance.port"));
    ASSERT_TRUE(file.has_value());
    token = file->token;
    port = file->port;
    // The callback reaches into the fixture through `this`, and it holds its own handle to the
    // latest launch, fetched before serving starts.
    lock->serve(*runtime, [this, latest = lock->latest_launch()] {
      if (const int fd = probe.load(); fd >= 0) {
        char byte = 0;
        // MSG_DONTWAIT keeps the callback from blocking: 0 means that the listener has closed its
        // end, -1 that the connection is open with nothing to read.
        probed = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      }
      {
        std::lock_guard guard(launches_mutex);
        launches.push_back(latest->take());
      }
      // Counted last, so a test that has seen the new count also finds `probed` and `launches`
      // filled for that show.
      ++shows;
    });
  }
  void TearDown() override {
    // Serving is stopped before the fixture's fields go away, because the callback uses them. A
    // lock that is not being served may have no stop handle.
    if (auto stop = lock->serving_stop()) stop->stop();
    runtime->shutdown_background();
  }

  // A second launch in the same folder: it asks this holder, which asks for the window once.
  void launch_again(const instance::LaunchTokens& launch = {}) {
    // Both acquisitions happen in one process, so the lock has to conflict there too and not just
    // between processes.
    auto second = instance::acquire(tmp.path(), launch);
    ASSERT_TRUE(second.has_value());
    const auto* other = std::get_if<instance::OtherInstance>(&*second);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->asked);
    // Waits for exactly 1, so `shows` must be 0 when this is called.
    EXPECT_TRUE(test_support::eventually([&] { return shows.load() == 1; }));
  }

  // After the listener has dealt with whatever came before, a valid message is counted.
  void expect_shows(int n) {
    send_to(port, "show " + token + "\n");
    // Waiting for at least n + 1 lets a surplus show end the wait, and the exact comparison then
    // reports it. With n = 2 the count has to become 3; had one earlier message been wrongly
    // accepted, it would be 4. The counter goes back to n afterwards, so the probe message leaves
    // no trace in it.
    EXPECT_TRUE(test_support::eventually([&] { return shows.load() >= n + 1; }));
    EXPECT_EQ(shows.load(), n + 1);
    shows = n;
  }
};

}  // namespace

TEST_F(Listener, OnlyTheTokenLineShowsTheWindow) {
  send_to(port, "show " + token + "\n");
  ASSERT_TRUE(test_support::eventually([&] { return shows.load() == 1; }));
  send_to(port, "show " + token + "\nanything after the line feed");
  ASSERT_TRUE(test_support::eventually([&] { return shows.load() == 2; }));
  EXPECT_EQ(capture.with_message("another launch asked for the window").size(), 2u);

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The first entry is well formed but has the wrong token; the empty one is a connection that
  // closes without sending anything.
  const std::string ignored[] = {"show " + std::string(32, '0') + "\n", "show " + upper + "\n", "show " + token, "", "hello\n",
                                 std::string(200, 'x')};
  for (const auto& bytes : ignored) send_to(port, bytes);
  expect_shows(2);
  const auto debug = capture.with_message("ignored a message on the instance port");
  // Six messages, six debug lines: the valid ones must not add any.
  ASSERT_EQ(debug.size(), std::size(ignored));
  // The sender's port is picked by the system, so only the address part is fixed.
  EXPECT_TRUE(debug[0].field("peer").value_or("").starts_with("127.0.0.1:"));
}

TEST_F(Listener, ALateMessageIsIgnored) {
  // The connection is made at once and the message follows 1.2 seconds later, when the listener
  // must have given up on it. The line itself is valid, so lateness alone is the reason for
  // ignoring it.
  send_to(port, "show " + token + "\n", std::chrono::milliseconds(1200));
  expect_shows(0);
}

TEST_F(Listener, ASecondLaunchInTheSameFolderReachesTheHolder) { launch_again(); }

// The tokens of a second launch are there when the window is asked for; the show line alone, as an
// older launch sends it, shows the window without tokens.
TEST_F(Listener, ASecondLaunchHandsOverItsTokens) {
  const instance::LaunchTokens given{"kwin-42_ab.c", "launcher-4242-host-holvane-0_TIME123456"};
  launch_again(given);
  send_to(port, "show " + token + "\n");
  ASSERT_TRUE(test_support::eventually([&] { return shows.load() == 2; }));
  std::lock_guard guard(launches_mutex);
  // The second entry has to be empty: the tokens of the first launch must not be handed out again
  // with the next show.
  EXPECT_EQ(launches, (std::vector<instance::LaunchTokens>{given, {}}));
}

// The token lines may come in later segments than the show line: the message counts as a whole.
TEST_F(Listener, AMessageInSeveralSegmentsHandsOverItsTokens) {
  const instance::LaunchTokens given{"kwin-42_ab.c", "launcher-4242-host-holvane-0_TIME123456"};
  const std::string message = instance::show_message(token, given);
  const size_t show_end = message.find('\n') + 1;
  // The show line takes 38 bytes, so the cut is at 48, ten characters into the next line: the
  // second segment is "XDG_ACTIVA" and the third goes on with "TION_TOKEN=". Neither piece is a
  // usable line by itself.
  const size_t cut = show_end + 10;
  send_segments(port, {message.substr(0, show_end), message.substr(show_end, cut - show_end), message.substr(cut)},
                std::chrono::milliseconds(150));
  ASSERT_TRUE(test_support::eventually([&] { return shows.load() == 1; }));
  std::lock_guard guard(launches_mutex);
  EXPECT_EQ(launches, (std::vector<instance::LaunchTokens>{given}));
}

TEST_F(Listener, StopClosesThePortWithinHalfASecond) {
  auto stop = lock->serving_stop();
  ASSERT_TRUE(stop.has_value());
  const auto started = std::chrono::steady_clock::now();
  stop->stop();
  // Stopping twice is allowed, and both calls together have to stay within the limit below, which
  // leaves 100ms of slack over the 500ms named in the warning.
  stop->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // With the listening socket closed, the connection has to be refused.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_TRUE(capture.with_message("the socket for a second launch was not closed within 500ms").empty());
}

TEST_F(Listener, ALaunchAfterTheHolderEndsTakesTheLock) {
  lock->serving_stop()->stop();
  // Destroys the lock object, after which the very next `acquire` must find the folder free.
  lock.reset();
  auto next = instance::acquire(tmp.path());
  ASSERT_TRUE(next.has_value());
  auto* held = std::get_if<instance::Held>(&*next);
  ASSERT_NE(held, nullptr);
  // `TearDown` reaches through `lock`, so it has to hold a value again.
  lock.emplace(std::move(held->lock));
}

TEST_F(Listener, TheConnectionIsClosedBeforeTheWindowIsShown) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Set before the message goes out, so that the callback already finds the descriptor when it
  // runs.
  probe = client;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string message = "show " + token + "\n";
  ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  // Closes the sending half only; the client must stay able to read, or the probe could not see
  // the end of the stream.
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);  // the end of the message, as a launch sends it
  ASSERT_TRUE(test_support::eventually([&] { return shows.load() == 1; }));
  // Taken back before the descriptor is closed, so that no later callback reads from a number that
  // may belong to something else by then.
  probe = -1;
  ::close(client);
  EXPECT_EQ(probed.load(), 0);  // end of stream: the listener had closed its end
}

TEST_F(Listener, AFailedAcceptIsLoggedAndRetried) {
  expect_shows(0);  // the listener and its runtime are set up before descriptors run out
  // Made while descriptors are still available; once the limit is lowered, no new socket can be
  // opened.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // `open` returns the lowest free number, and the limit is one above the highest number allowed.
  // If 0 to 11 are in use, this gives 12, and a limit of 12 leaves no room for another descriptor.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);  // no further descriptor can be made
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Succeeds although the listener cannot accept: the kernel completes the connection and keeps it
  // queued. The result is only checked once the limit is back, since a failing ASSERT here would
  // leave the process without descriptors.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const bool failed = test_support::eventually([&] { return !capture.with_message("cannot accept on the instance port").empty(); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  EXPECT_EQ(capture.with_message("cannot accept on the instance port")[0].field("error"), "Too many open files (os error 24)");

  const std::string message = "show " + token + "\n";
  // Sent on the connection whose accept failed: it is still in the queue, and a retry has to pick
  // it up.
  ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::close(client);
  EXPECT_TRUE(test_support::eventually([&] { return shows.load() == 1; }));
}

// Local connections that send nothing do not hold off a second launch: its request is served while
// they are still open, also when there are more of them than the listener reads at once.
TEST_F(Listener, SilentConnectionsDoNotHoldOffASecondLaunch) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The rounds share one listener, so each ends by closing its clients and setting the counters
  // back.
  for (const int silent : {1, 4, 24}) {
    SCOPED_TRACE(silent);
    std::vector<int> clients;
    for (int i = 0; i < silent; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // The newest silent connection is probed at the moment the second launch is served.
    probe = clients.back();
    probed = -2;
    launch_again();
    probe = -1;
    EXPECT_EQ(probed.load(), -1);  // nothing to read yet: the listener had not closed its end
    for (const int fd : clients) ::close(fd);
    // `launch_again` waits for a count of 1, so the next round has to start from 0.
    shows = 0;
  }
}

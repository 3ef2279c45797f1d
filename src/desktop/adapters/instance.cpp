/*
 * Lets one process own a data directory and lets a later launch ask it for its window. acquire
 * takes an exclusive flock on the lock file; the winner goes through publish, which opens a
 * loopback port and writes it to the port file with a random token, and serve then accepts
 * connections there. A launch that finds the lock taken goes to ask_the_owner, which sends that
 * token back with its own launch tokens and retries the lock between attempts. The listener's
 * tasks share one strand, and ServingStop closes their sockets there and waits for them to end.
 */
#include "desktop/adapters/instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "server/runtime.hpp"
#include "server/fsutil.hpp"

namespace holvane_desktop::adapters::instance {

namespace asio = boost::asio;
namespace log = holvane_base::log;
using holvane_base::IoError;
using holvane_base::IoErrorKind;
using namespace std::chrono_literals;
namespace fsutil = holvane_server::fsutil;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::instance";
// A valid file needs at most 39 bytes: five port digits, a line feed, 32 token digits and a line
// feed.
constexpr size_t kPortFileCap = 128;
// The show line (38 bytes) and both token lines at their longest fit with room to spare.
constexpr size_t kMessageCap = 1024;
// At this length the two token lines take 277 and 275 bytes, so the whole message is at most 38 +
// 277 + 275 = 590 bytes, below kMessageCap.
constexpr size_t kLaunchTokenCap = 255;
constexpr std::string_view kActivationTokenName = "XDG_ACTIVATION_TOKEN";
constexpr std::string_view kStartupIdName = "DESKTOP_STARTUP_ID";

IoError not_regular() { return IoError::custom(IoErrorKind::InvalidInput, "not a regular file"); }

// An operating-system error reads as the system's text and " (os error N)", like every `error` field.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value()).display();
  }
  // Errors of other categories, such as end of stream, carry numbers that are not errno values, so
  // their own text is used.
  return ec.message();
}

// Looks at every byte even after a difference, so that the time taken does not tell how much of a
// guessed token was right; only a wrong length ends it early.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Accepts exactly two lines, each ended by a line feed: a decimal port from 1 to 65535 and 32
// lowercase hex digits. A file cut short at any point fails one of the checks and gives nothing.
std::optional<PortFile> parse_port_file(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\n' || !holvane_base::utf8::is_valid(bytes)) return std::nullopt;
  bytes.remove_suffix(1);
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = bytes.substr(0, lf);
  const std::string_view token = bytes.substr(lf + 1);
  if (port_text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the sum cannot overflow however long the text is: the largest
    // value ever computed is 65535 * 10 + 9 = 655359.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0 || token.size() != 32 || !holvane_base::is_lower_hex(token)) return std::nullopt;
  return PortFile{static_cast<uint16_t>(port), std::string(token)};
}

// The line keeps its line feed. Text without one is returned whole and cannot match the show line,
// which ends in one.
std::string_view first_line(std::string_view received) {
  const size_t lf = received.find('\n');
  return lf == std::string_view::npos ? received : received.substr(0, lf + 1);
}

bool is_show_message(std::string_view line, std::string_view token) {
  const std::string expected = "show " + std::string(token) + "\n";
  return same_bytes(line, expected);
}

// --- the launch's tokens ----------------------------------------------------------------------

namespace {

// Applied both when a message is built and when one is read. Control characters are refused
// because a line feed inside a value would begin another line of the message.
bool usable_launch_token(std::string_view value) {
  if (value.empty() || value.size() > kLaunchTokenCap || !holvane_base::utf8::is_valid(value)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An unset, empty or unusable variable gives an empty string, which show_message leaves out.
std::string env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && usable_launch_token(value) ? std::string(value) : std::string();
}

}  // namespace

LaunchTokens launch_tokens_from_environment() {
  return LaunchTokens{.activation_token = env_value(kActivationTokenName), .startup_id = env_value(kStartupIdName)};
}

std::string show_message(std::string_view token, const LaunchTokens& launch) {
  std::string message = "show " + std::string(token) + "\n";
  for (const auto& [name, value] : {std::pair{kActivationTokenName, &launch.activation_token}, std::pair{kStartupIdName, &launch.startup_id}}) {
    if (usable_launch_token(*value)) message += fmt::format("{}={}\n", name, *value);
  }
  return message;
}

// The show line must match before anything else is looked at; the token lines are optional, and a
// repeated name keeps its last usable value. Text after the last line feed is dropped, so a line
// cut off at the size cap is not taken for a shorter token.
std::optional<LaunchTokens> read_show_message(std::string_view received, std::string_view token) {
  const std::string_view show = first_line(received);
  if (!is_show_message(show, token)) return std::nullopt;
  LaunchTokens launch;
  std::string_view rest = received.substr(show.size());
  for (size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    // Split at the first equals sign, so a value may contain others: a line "N=a=b" has the value
    // "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || !usable_launch_token(line.substr(equals + 1))) continue;
    const std::string_view name = line.substr(0, equals);
    if (name == kActivationTokenName) launch.activation_token = line.substr(equals + 1);
    if (name == kStartupIdName) launch.startup_id = line.substr(equals + 1);
  }
  return launch;
}

// Overwrites tokens that nobody has taken yet, so the newest launch wins.
void LatestLaunch::put(LaunchTokens launch) {
  std::lock_guard lock(mutex_);
  launch_ = std::move(launch);
}

// Leaves the slot empty, so one launch's tokens are handed out at most once. An empty result may
// also come from a launch that carried no tokens.
LaunchTokens LatestLaunch::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(launch_, {});
}

// --- the listener -----------------------------------------------------------------------------

struct ListenerShared {
  // Close state, shared by the task and every ServingStop.
  std::mutex mutex;
  std::condition_variable closed_cv;
  // Later calls of stop share the deadline counted from here.
  std::optional<std::chrono::steady_clock::time_point> first_stop;
  bool closed = false;

  // Set while the task lives; read and cleared under the mutex.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  // Used only on the strand.
  bool aborted = false;
  // This and pause point at local objects of the listen coroutine and are null while it has none;
  // they are not owned here.
  asio::ip::tcp::acceptor* acceptor = nullptr;
  std::list<std::shared_ptr<asio::ip::tcp::socket>> conns;  // being read, oldest first
  asio::steady_timer* pause = nullptr;
};

namespace {

// Marks the listener closed when the task ends, however it ends.
class CloseSignal {
 public:
  explicit CloseSignal(std::shared_ptr<ListenerShared> s) : shared_(std::move(s)) {}
  CloseSignal(CloseSignal&& other) noexcept = default;
  ~CloseSignal() {
    // A moved-from signal holds no pointer and must stay silent; otherwise the temporary used to
    // build Serving would mark the listener closed before it ran.
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      shared_->strand.reset();  // a strand must not outlive its scheduler; nothing posts once closed
    }
    shared_->closed_cv.notify_all();
  }

 private:
  std::shared_ptr<ListenerShared> shared_;
};

// What the listener task and its connection tasks share; the last of them to end marks the
// listener closed.
struct Serving {
  std::string token;
  std::function<void()> on_show;
  std::shared_ptr<LatestLaunch> latest_launch;
  CloseSignal close;
};

// Connections read at once. A further one closes the oldest, which has had the longest to send its
// line (a second launch sends it right after connecting), so silent connections cannot hold off a
// real one.
constexpr size_t kConnectionsAtOnce = 8;

template <typename T>
using Awaitable = asio::awaitable<T>;
// Awaited operations return their error code as a value instead of throwing, so the loops below
// can decide what to do with it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bytes read until the sender closes its side, the time limit passes or kMessageCap bytes have
// come. A launch shuts its sending side after the message, and its token lines may come in later
// segments than the show line, so nothing is acted on before the end.
Awaitable<std::string> read_message(std::shared_ptr<asio::ip::tcp::socket> sock, std::chrono::steady_clock::time_point limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(limit);
  // The handler holds the socket, so it still exists when the limit passes. Closing it makes the
  // pending read return an error, which ends the loop below; a cancelled timer arrives with an
  // error code and closes nothing.
  timer.async_wait([sock](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  });
  std::string message;
  std::array<char, kMessageCap> buf{};
  while (message.size() < kMessageCap) {
    // Never asks for more than the room left under the cap: with 1000 bytes read, the next read
    // takes at most 24.
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf.data(), std::min(buf.size(), kMessageCap - message.size())), kTuple);
    message.append(buf.data(), n);
    // The sender closing its side also arrives as an error, so a complete message and a timeout
    // leave the loop the same way; the caller judges the text.
    if (ec) break;
  }
  timer.cancel();
  co_return message;
}

// One connection: its message read within 1 s of the accept, the connection closed, then, when the
// message starts with the show line, its tokens handed on and the window asked for.
Awaitable<void> answer(std::shared_ptr<ListenerShared> s, std::shared_ptr<asio::ip::tcp::socket> sock,
                       std::chrono::steady_clock::time_point accepted, std::string peer, std::shared_ptr<Serving> serving) {
  const std::string message = co_await read_message(sock, accepted + 1s);
  // listen may have dropped this socket already to make room for a newer one; erase then removes
  // nothing.
  std::erase(s->conns, sock);
  boost::system::error_code ignored;
  sock->close(ignored);  // released before the window is asked for, so nothing of this connection outlives its effect
  // A stop may have come while the read was waiting, and no window may be asked for after it.
  if (s->aborted) co_return;
  if (auto launch = read_show_message(message, serving->token)) {
    log::info(kTarget, "another launch asked for the window");
    // Stored before on_show is called, so the tokens are in place for whatever it sets off.
    serving->latest_launch->put(std::move(*launch));
    serving->on_show();
  } else {
    log::debug(kTarget, "ignored a message on the instance port", {{"peer", log::DisplayText{peer}}});
  }
}

// Accepts connections until stop sets aborted, and owns fd from the start: the acceptor closes it,
// or the failure branch does when assign did not take it over. The connection tasks run on the
// same strand, so the list of connections needs no lock.
Awaitable<void> listen(std::shared_ptr<ListenerShared> s, int fd, std::shared_ptr<Serving> serving) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    log::warn(kTarget, "cannot listen for a second launch; it will not be able to show this window", {{"error", log::ErrorText{error_text(ec)}}});
    co_return;
  }
  asio::steady_timer pause(executor);
  // Declared after the acceptor and the timer, so it is destroyed before them and the shared
  // pointers are cleared while their targets still exist.
  struct Registration {
    ListenerShared& s;
    ~Registration() {
      s.acceptor = nullptr;
      s.pause = nullptr;
    }
  } registration{*s};
  s->acceptor = &acceptor;
  s->pause = &pause;

  while (!s->aborted) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(executor);
    auto [aec] = co_await acceptor.async_accept(*sock, kTuple);
    // stop closes the acceptor, which ends the accept with an error; testing aborted first keeps
    // that from being logged as a failure.
    if (s->aborted) break;
    if (aec) {
      log::debug(kTarget, "cannot accept on the instance port", {{"error", log::ErrorText{error_text(aec)}}});
      // An error such as running out of descriptors can last, and without a pause the loop would
      // spin on it. stop cancels this wait.
      pause.expires_after(100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);  // accept() does not carry the listener's flag over
    const auto accepted = std::chrono::steady_clock::now();
    boost::system::error_code pec;
    const auto peer = sock->remote_endpoint(pec);
    // The address is used only for the log, so a failure to get it does not turn the connection
    // away.
    std::string peer_text = pec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    if (s->conns.size() >= kConnectionsAtOnce) {
      boost::system::error_code ignored;
      s->conns.front()->close(ignored);  // its read ends at once, as at its time limit
      s->conns.pop_front();
    }
    // Listed before its task starts, so that the limit above and stop can both reach it.
    s->conns.push_back(sock);
    asio::co_spawn(executor, answer(s, sock, accepted, std::move(peer_text), serving), [](std::exception_ptr e) { holvane_base::report_caught(e); });
  }
}

}  // namespace

// Blocks the caller until the tasks have ended or the time is up. Called from on_show, it would
// wait for the very task that is running it and use up the whole limit.
void ServingStop::stop() const {
  ListenerShared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // The mutex is held from this test through the post. CloseSignal clears the strand under the
  // same mutex, so it cannot vanish in between.
  if (!s.closed && s.strand) {
    asio::post(*s.strand, [shared = shared_] {
      // The closes below make pending operations return errors; the waiting tasks resume later on
      // the strand and find this flag set.
      shared->aborted = true;
      boost::system::error_code ignored;
      if (shared->acceptor != nullptr) shared->acceptor->close(ignored);
      for (const auto& conn : shared->conns) conn->close(ignored);
      if (shared->pause != nullptr) shared->pause->cancel();
    });
  }
  if (!s.first_stop) s.first_stop = std::chrono::steady_clock::now();
  // Counted from the first stop: a second call 200 ms later waits at most 300 ms more. If the
  // listener has already closed, the wait returns at once.
  const bool closed = s.closed_cv.wait_until(lock, *s.first_stop + 500ms, [&] { return s.closed; });
  lock.unlock();
  if (!closed) log::debug(kTarget, "the socket for a second launch was not closed within 500ms");
}

// --- the lock ---------------------------------------------------------------------------------

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      token_(std::move(other.token_)),
      socket_fd_(std::exchange(other.socket_fd_, -1)),
      port_(std::exchange(other.port_, std::nullopt)),
      stop_(std::exchange(other.stop_, std::nullopt)),
      latest_launch_(other.latest_launch_) {}

// The socket goes first, so an unserved port no longer accepts connections when closing the lock
// file lets another process take the lock.
InstanceLock::~InstanceLock() {
  close_socket();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceLock::close_socket() {
  if (socket_fd_ >= 0) ::close(socket_fd_);
  socket_fd_ = -1;
}

// Starts the listener at most once: the descriptor is moved out to listen, so a second call, or a
// lock that has no socket, does nothing.
void InstanceLock::serve(holvane_server::runtime::Runtime& runtime, std::function<void()> on_show) {
  if (socket_fd_ < 0) return;
  const int fd = std::exchange(socket_fd_, -1);
  auto shared = std::make_shared<ListenerShared>();
  shared->strand.emplace(asio::make_strand(runtime.io()));
  // The token is copied and latest_launch_ is shared, so the tasks do not refer back to this
  // object, which can be moved or destroyed while they run.
  auto serving = std::make_shared<Serving>(Serving{token_, std::move(on_show), latest_launch_, CloseSignal(shared)});
  asio::co_spawn(*shared->strand, listen(shared, fd, std::move(serving)), [](std::exception_ptr e) { holvane_base::report_caught(e); });
  stop_ = ServingStop(std::move(shared));
}

// Used when no port can be offered, so that a later launch does not find the port of an earlier
// owner. Failure is only logged, and that includes the file not being there.
void forget_port_file(const std::filesystem::path& port_path) {
  if (::unlink(port_path.c_str()) != 0) {
    const IoError e = IoError::last_os_error();
    log::debug(kTarget, "cannot remove the stale port file", {{"kind", holvane_base::kind_text(e.kind())}});
  }
}

// Needs the lock held, and passes lock_fd on to the returned InstanceLock. A failure to listen or
// to write the port file is logged but not returned: the process still owns the directory, only
// without a port.
InstanceLock publish(const std::filesystem::path& data_dir, int lock_fd) {
  std::array<uint8_t, 16> raw{};
  holvane_base::random_bytes(raw);
  std::string token = holvane_base::hex_lower(raw);
  const std::filesystem::path port_path = data_dir / kPortFile;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Listening begins before the port file is written, so a launch that reads the file can already
  // connect. Its connection waits in the backlog until serve starts accepting.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which could overwrite errno.
    const IoError e = IoError::last_os_error();
    if (fd >= 0) ::close(fd);
    log::warn(kTarget, "cannot listen for a second launch; it will not be able to show this window", {{"error", log::ErrorText{e.display()}}});
    forget_port_file(port_path);
    return InstanceLock(lock_fd, std::move(token), -1, std::nullopt);
  }
  const uint16_t port = ntohs(addr.sin_port);
  // The port and the token on a line each, the form parse_port_file expects. Mode 0600 keeps other
  // users from reading the token, which is all a sender needs to ask for the window.
  if (auto written = fsutil::write_atomically(port_path, holvane_base::as_bytes(fmt::format("{}\n{}\n", port, token)), 0600); !written) {
    log::warn(kTarget, "cannot publish the port for a second launch; it will not be able to show this window",
              {{"error", log::ErrorText{written.error().display()}}});
    forget_port_file(port_path);
    ::close(fd);
    return InstanceLock(lock_fd, std::move(token), -1, std::nullopt);
  }
  return InstanceLock(lock_fd, std::move(token), fd, port);
}

namespace {

// Connects to 127.0.0.1:port within `connect_limit` and sends the whole show message.
bool send_show(const PortFile& target, const LaunchTokens& launch, std::chrono::milliseconds connect_limit) {
  // Non-blocking, so that connect returns at once and the poll below can limit the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(target.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(connect_limit.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    // poll also reports a failed connect as ready, so the result has to be read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Back to blocking for the message: a send that finds the buffer full then waits, for at most
  // the 1 s set below, instead of failing at once.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  const std::string message = show_message(target.token, launch);
  std::string_view rest = message;
  while (!rest.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error instead of a SIGPIPE that would end
    // this process. send may take only part of the text; the loop goes on with the rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The owner reads until this side is closed, so the shutdown completes the message. True means
  // that it was sent, not that a window appeared.
  return ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace

// Owns lock_fd: it is closed on each return except when the lock is won, when publish takes it.
// The attempts go on for 2 s because the owner may be just starting, with no port file yet, or
// just ending, about to free the lock.
std::expected<Acquired, IoError> ask_the_owner(const std::filesystem::path& data_dir, int lock_fd, const LaunchTokens& launch) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + 2s;
  const std::filesystem::path port_path = data_dir / kPortFile;
  bool reading = true;
  // Rounded up, so 0.3 ms left counts as 1 ms and the result reaches zero only at the deadline.
  const auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()); };
  while (true) {
    if (left() <= 0ms) break;
    if (reading) {
      auto read = fsutil::read_capped(port_path, kPortFileCap);
      if (!read) {
        log::warn(kTarget, "cannot read the port of the running Holvane; its window will not be shown",
                  {{"kind", holvane_base::kind_text(read.error().kind())}});
        // Reading is given up, which also keeps the warning from repeating, but the lock is still
        // tried until the deadline.
        reading = false;
      } else if (const auto* bytes = read->bytes()) {
        if (auto target = parse_port_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
          // The connect may not outlast the deadline: with 300 ms left it gets 300 ms, not 1000.
          if (send_show(*target, launch, std::min<std::chrono::milliseconds>(left(), 1000ms))) {
            ::close(lock_fd);
            return OtherInstance{true};
          }
        }
      }
    }
    const auto nap = std::min<std::chrono::milliseconds>(left(), 100ms);
    if (nap > 0ms) std::this_thread::sleep_for(nap);
    // The owner may have ended since the last attempt; this process then takes its place and
    // publishes a port and token of its own.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Held{publish(data_dir, lock_fd)};
    if (errno != EWOULDBLOCK) {
      const IoError e = IoError::last_os_error();
      ::close(lock_fd);
      return std::unexpected(e);
    }
  }
  ::close(lock_fd);
  return OtherInstance{false};
}

// The flock marks the owner, not the existence of the file, so a lock file left by an ended
// process does not block a new one. The result holds the lock, tells that another process has it,
// or is an error when the file cannot be used.
std::expected<Acquired, IoError> acquire(const std::filesystem::path& data_dir, const LaunchTokens& launch) {
  const std::filesystem::path path = data_dir / kLockFile;
  struct stat seen {};
  bool found = false;
  // Checked before opening and without following a link, so that a device, pipe or link at this
  // path is refused unopened.
  if (::lstat(path.c_str(), &seen) == 0) {
    if (!S_ISREG(seen.st_mode)) return std::unexpected(not_regular());
    found = true;
  } else if (errno != ENOENT) {
    return std::unexpected(IoError::last_os_error());
  }
  // O_NOFOLLOW covers a link that appeared after the check above and reports it as ELOOP;
  // O_NONBLOCK keeps the open from waiting on a special file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(errno == ELOOP ? not_regular() : IoError::last_os_error());
  const auto fail = [fd](IoError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os_error());
  // Comparing device and inode catches a file that was swapped between lstat and open. If there
  // was none before, only the type can be checked.
  if (!S_ISREG(st.st_mode) || (found && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))) return fail(not_regular());
  // Any permission for group or others is removed: for mode 0644, 0644 & 077 is 044, so the mode
  // is set to 0600.
  if ((st.st_mode & 077) != 0) {
    int rc;
    do rc = ::fchmod(fd, 0600);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(IoError::last_os_error());
  }
  // The lock belongs to the open file and lasts until its descriptor is closed; O_CLOEXEC above
  // keeps programs started from here from holding it on.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Held{publish(data_dir, fd)};
  if (errno != EWOULDBLOCK) return fail(IoError::last_os_error());
  return ask_the_owner(data_dir, fd, launch);
}

}  // namespace holvane_desktop::adapters::instance

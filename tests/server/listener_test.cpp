/*
 * Runs bind against real sockets and checks which port it yields, when it gives up the preferred
 * port for a system-chosen one, and which error it returns. Each test opens a log capture before
 * the bind under test and then searches it for the fallback line, so both its presence and its
 * absence are checked. Successful binds also go through expect_listening, which inspects the
 * socket and connects to it. Cases the machine cannot stage, such as a missing IPv6 loopback, are
 * skipped.
 */
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/thread_capabilities.hpp"

namespace {

namespace log = holvane_base::log;
using holvane_server::listener::bind;
using holvane_server::listener::Listener;
using Address = boost::asio::ip::address;

// Must match the logged text exactly. The tests that expect no such line would pass without
// meaning if it drifted; expect_fallback_line is what would then fail.
constexpr std::string_view kFallbackMessage = "preferred port unavailable; letting the system choose";

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Checks what every bound listener must be, and that a loopback client gets through.
void expect_listening(const Listener& l) {
  const int fd = l.fd.get();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_NE(value, 0);
  // getsockopt writes the returned size into len, so it is set again before each call.
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
  EXPECT_NE(value, 0);
  len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len), 0);
  EXPECT_EQ(value, SOCK_STREAM);
  EXPECT_NE(l.local_addr.port(), 0);

  // Large enough for either family; the branches below fill it, and its ss_family then selects the
  // client socket's family.
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  if (l.local_addr.address().is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(l.local_addr.port());
    const auto bytes = l.local_addr.address().to_v4().to_bytes();
    // to_bytes already gives network order, so the address is copied as it is, while the port
    // above needs htons.
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&peer, &sin, sizeof sin);
    peer_len = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(l.local_addr.port());
    const auto bytes = l.local_addr.address().to_v6().to_bytes();
    std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
    std::memcpy(&peer, &sin6, sizeof sin6);
    peer_len = sizeof sin6;
  }
  const int client = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Nobody calls accept: the kernel completes the handshake for a listening socket, so connect
  // succeeds from the backlog alone.
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&peer), peer_len), 0) << std::strerror(errno);
  ::close(client);
}

// Tries a real bind to ::1, because a kernel may create IPv6 sockets while no interface holds the
// loopback address. Port 0 keeps the probe from clashing with a port in use.
bool ipv6_loopback_usable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  // The leading :: selects the socket call; plain bind would name the listener function brought in
  // above.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6) == 0;
  ::close(fd);
  return ok;
}

struct PortZeroCase {
  std::string name;
  const char* address;
};

class PortZeroTest : public testing::TestWithParam<PortZeroCase> {};

TEST_P(PortZeroTest, BindsASystemChosenPortWithoutTheFallbackLine) {
  const Address address = ip(GetParam().address);
  if (address.is_v6() && !ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  log::ScopedCapture capture;
  auto bound = bind(address, 0);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->local_addr.address(), address);
  expect_listening(*bound);
  EXPECT_TRUE(capture.with_message(kFallbackMessage).empty());
}

// The generator turns each case's name into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Listener, PortZeroTest, testing::Values(PortZeroCase{"IPv4Loopback", "127.0.0.1"}, PortZeroCase{"IPv6Loopback", "::1"}),
                         [](const testing::TestParamInfo<PortZeroCase>& info) { return info.param.name; });

// Expects exactly one fallback line, carrying the refused port and the text of the error that
// refused it. The caller's capture must cover only the bind under test.
void expect_fallback_line(const log::ScopedCapture& capture, uint16_t port, const std::string& error) {
  const auto lines = capture.with_message(kFallbackMessage);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "holvane_server::listener");
  EXPECT_EQ(lines[0].field("port"), std::to_string(port));
  EXPECT_EQ(lines[0].field("error"), error);
  // The lookups by name above would not notice an extra field; the exact count does, and it also
  // guards the indexing below.
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name, "port");
  EXPECT_EQ(lines[0].fields[1].name, "error");
  EXPECT_EQ(lines[0].fields[1].kind, log::ValueKind::Error);
}

TEST(Listener, APreferredPortInUseFallsBackToASystemChosenPort) {
  // This listener stays open until the test ends, so its port is still taken when the second bind
  // asks for it. SO_REUSEADDR does not help there, since Linux refuses to share a port with a
  // listening socket.
  auto taken = bind(ip("127.0.0.1"), 0);
  ASSERT_TRUE(taken) << taken.error().display();
  const uint16_t port = taken->local_addr.port();

  log::ScopedCapture capture;
  auto bound = bind(ip("127.0.0.1"), port);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_NE(bound->local_addr.port(), port);
  expect_listening(*bound);
  expect_fallback_line(capture, port, holvane_base::IoError::from_errno(EADDRINUSE).display());
}

TEST(Listener, AFreePreferredPortIsTakenAsItIs) {
  // Find a free port, let it go, and ask for it by number (SO_REUSEADDR covers TIME_WAIT).
  uint16_t port = 0;
  {
    auto probe = bind(ip("127.0.0.1"), 0);
    ASSERT_TRUE(probe);
    port = probe->local_addr.port();
  }
  log::ScopedCapture capture;
  auto bound = bind(ip("127.0.0.1"), port);
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->local_addr.port(), port);
  expect_listening(*bound);
  EXPECT_TRUE(capture.with_message(kFallbackMessage).empty());
}

int unprivileged_port_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays 1024 when the file cannot be opened, since reading from a failed stream leaves the
  // variable untouched.
  int value = 1024;
  in >> value;
  return value;
}

TEST(Listener, APreferredPortThatIsNotPermittedFallsBackToo) {
  // The value is the first port that needs no privilege: at 1024, port 1 is refused without the
  // capability, while at 1 or 0 it is open to everyone and there is no refusal to provoke.
  if (unprivileged_port_start() <= 1) GTEST_SKIP() << "every port may be bound here";
  log::ScopedCapture capture;
  std::optional<std::expected<Listener, holvane_base::IoError>> bound;
  bool dropped = false;
  // Linux keeps capabilities per thread, so dropping one in a short-lived thread leaves the rest
  // of the test program as it was. The join makes both results safe to read here.
  std::thread([&] {
    dropped = drop_thread_capabilities({CAP_NET_BIND_SERVICE});
    if (dropped) bound.emplace(bind(ip("127.0.0.1"), 1));
  }).join();
  // Must come before bound is dereferenced: it stays empty when the drop failed.
  ASSERT_TRUE(dropped) << "cannot drop CAP_NET_BIND_SERVICE for the test thread";
  ASSERT_TRUE(*bound) << bound->error().display();
  EXPECT_NE((*bound)->local_addr.port(), 1);
  expect_listening(**bound);
  expect_fallback_line(capture, 1, holvane_base::IoError::from_errno(EACCES).display());
}

struct FailCase {
  std::string name;
  uint16_t port;
};

class UnassignedAddressTest : public testing::TestWithParam<FailCase> {};

// 192.0.2.1 is a documentation address held by no interface here: binding it fails at once
// with "cannot assign requested address" and nothing is sent anywhere.
TEST_P(UnassignedAddressTest, FailsWithTheBindErrorAndNoSecondTry) {
  log::ScopedCapture capture;
  // Runs with the preferred port and with 0. The preferred port is the telling case: a port in use
  // or not permitted leads to a second try, but no other port could make this address bindable.
  auto bound = bind(ip("192.0.2.1"), GetParam().port);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().os_code(), EADDRNOTAVAIL);
  EXPECT_EQ(bound.error().kind(), holvane_base::IoErrorKind::AddrNotAvailable);
  EXPECT_EQ(bound.error().display(), holvane_base::os_error_text(EADDRNOTAVAIL));
  EXPECT_TRUE(capture.with_message(kFallbackMessage).empty());
}

INSTANTIATE_TEST_SUITE_P(Listener, UnassignedAddressTest,
                         testing::Values(FailCase{"PreferredPort", holvane_server::listener::kPreferredPort}, FailCase{"PortZero", 0}),
                         [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

}  // namespace

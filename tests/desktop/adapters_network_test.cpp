/*
 * Checks which local IPv4 address the adapter reports under several routing setups, without
 * touching the machine's own network. The test walks a table of shell setups; a helper builds a
 * new network namespace for each, runs the adapter inside it and hands back the state, or the
 * reason why the setup failed. Missing rights skip the test, while a broken setup fails it.
 */
#include "desktop/adapters/network.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using holvane_core::ports::Ipv4;
using holvane_desktop::adapters::network::UdpRouteNetworkInfo;

namespace {

struct Outcome {
  std::string failure;  // why the namespace could not be made or set up
  bool permission = false;
  holvane_core::ports::NetworkState state;
};

// Runs the adapter on a thread of its own inside a fresh network namespace set up by `commands`
// (run by /bin/sh from that thread, so they act on that namespace).
Outcome in_namespace(const std::string& commands) {
  Outcome out;
  std::thread t([&] {
    // unshare moves just the calling thread into the new namespace, and the shell started by
    // system() inherits it from this thread.
    if (::unshare(CLONE_NEWNET) != 0) {
      out.permission = errno == EPERM;
      out.failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (!commands.empty()) {
      // With set -e the first failing ip command ends the script, so a half-built namespace is
      // reported instead of being tested.
      const std::string script = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; set -e; " + commands + " >/dev/null 2>&1";
      if (std::system(script.c_str()) != 0) {
        out.failure = "setting up the namespace failed: " + commands;
        return;
      }
    }
    out.state = UdpRouteNetworkInfo().current();
  });
  // The lambda fills out by reference, so out may be read only after the join.
  t.join();
  return out;
}

}  // namespace

TEST(UdpRouteNetworkInfo, GivesTheLocalAddressOfTheRouteOnlyWhenUsable) {
  const std::string veth = "ip link set lo up; ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up; ";
  struct Case {
    std::string name;
    std::string commands;
    std::optional<Ipv4> expected;
  };
  const Case cases[] = {
      {"nothing up", "", std::nullopt},
      {"loopback only", "ip link set lo up", std::nullopt},
      {"route through loopback", "ip link set lo up; ip route add 192.0.2.0/24 dev lo", std::nullopt},
      {"IPv4 default route", veth + "ip addr add 10.11.12.13/24 dev v0; ip route add default via 10.11.12.1",
       Ipv4{10, 11, 12, 13}},
      {"IPv6 only", veth + "ip -6 addr add fd00::5/64 dev v0 nodad; ip -6 route add default via fd00::1 dev v0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = in_namespace(c.commands);
    if (out.permission) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace: " << out.failure;
    ASSERT_EQ(out.failure, "");
    EXPECT_EQ(out.state.ipv4, c.expected);
    EXPECT_EQ(out.state.name, std::nullopt);
  }
}

// The shell's mDNS announcement: built with the shell, sent once by the start, renewed when the
// network changes, withdrawn by the shutdown; failures are logged and change nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QTimer>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/discovery.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using holvane_core::discovery::ServiceAnnouncement;

// Checks when the shell announces itself, by swapping a recording discovery and a movable network
// into the shell's state before it starts. Each announce or renewal passes through one recorder,
// which notes the call in the log shared with the rig and keeps a copy of the record. The tests
// then compare call order, record contents and captured log lines. Renewals are driven by the
// shell's own network timer, shortened so that pumping the event loop soon reaches several checks.
class FakeDiscovery final : public ports::Discovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  std::expected<void, std::string> announce(const ServiceAnnouncement& a) const override { return record("announce", a); }
  std::expected<void, std::string> reannounce(const ServiceAnnouncement& a) const override { return record("reannounce", a); }
  void withdraw() const override { calls_->add("withdraw"); }

  // Returns a copy taken under the lock, so a test can go on reading it while later records are
  // added.
  std::vector<ServiceAnnouncement> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Applies to calls made from now on and stays in force until replaced; nullopt makes them
  // succeed again.
  void fail_with(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }

 private:
  // Stores the record before looking at the failure, so sent() counts attempts and includes those
  // that were answered with an error. The port's methods are const, which is why the list and its
  // mutex are mutable.
  std::expected<void, std::string> record(const char* what, const ServiceAnnouncement& a) const {
    calls_->add(what);
    std::lock_guard lock(mutex_);
    sent_.push_back(a);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  std::shared_ptr<Calls> calls_;
  mutable std::mutex mutex_;
  mutable std::vector<ServiceAnnouncement> sent_;
  std::optional<std::string> failure_;
};

// A network whose address the test changes.
class MovingNetwork final : public ports::NetworkInfo {
 public:
  ports::NetworkState current() const override {
    std::lock_guard lock(mutex_);
    return {.name = std::nullopt, .ipv4 = address_};
  }
  void move_to(ports::Ipv4 address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }

 private:
  mutable std::mutex mutex_;
  // The starting address must differ from those the tests move to, or the move would not count as
  // a change.
  ports::Ipv4 address_{192, 168, 1, 20};
};

// Gives the first match, and an empty string when the key is missing, so a missing key and an
// empty value look alike here.
std::string txt_value(const ServiceAnnouncement& a, const std::string& key) {
  for (const auto& [k, v] : a.txt) {
    if (k == key) return v;
  }
  return {};
}

// A missing field yields a visible marker, so a failed comparison shows that the field was not
// logged at all.
std::string field(const LogCapture::Line& line, const std::string& name) {
  for (const auto& [k, v] : line.fields) {
    if (k == name) return v;
  }
  return "<absent>";
}

// The tag as a phone that knows the fingerprint recomputes it.
std::string phone_tag(const holvane_core::protocol::Fingerprint& fingerprint, const ServiceAnnouncement& a) {
  // The nonce travels as base64url text, but the tag covers its raw bytes, so it is decoded first.
  // On failure the returned text contains spaces, which base64url never produces, so it cannot
  // equal a real tag.
  const auto nonce = holvane_base::base64url_decode(txt_value(a, "n"));
  if (!nonce) return "undecodable nonce";
  std::string message = "holvane-mdns-tag";
  message.append(nonce->begin(), nonce->end());
  // The fingerprint is the HMAC key and the message is the fixed prefix followed by the nonce.
  // Only the first 16 of the digest's 32 bytes are encoded.
  const auto digest = holvane_base::hmac_sha256(fingerprint, holvane_base::as_bytes(message));
  return holvane_base::base64url_encode(std::span<const uint8_t>(digest.data(), 16));
}

struct AnnouncingRig {
  AnnouncingRig() {
    // Both ports must be in place before start(), which sends the first announcement; the
    // constructor only swaps them and leaves starting to the test.
    rig.cell()->state.discovery = discovery;
    rig.cell()->state.network_info = network;
  }
  // Must stay the first member: members are initialised in declaration order, and the discovery
  // below takes its call log from rig.calls. Sharing that log is what lets a test compare the
  // order of announce and show.
  ShellRig rig;
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(rig.calls);
  std::shared_ptr<MovingNetwork> network = std::make_shared<MovingNetwork>();
};

size_t count_of(const std::vector<std::string>& calls, const std::string& what) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
}

TEST(ShellAnnouncement, TheStartSendsTheBuiltRecordOnceBeforeShowingAndTheShutdownWithdrawsIt) {
  auto logs = LogCapture::install();
  AnnouncingRig r;
  ASSERT_TRUE(r.rig.cell()->state.announcement.has_value()) << "built with the shell";
  ASSERT_TRUE(r.rig.shell().start());
  EXPECT_FALSE(r.rig.cell()->state.announcement.has_value()) << "the start takes it out";

  const auto sent = r.discovery->sent();
  ASSERT_EQ(sent.size(), 1u);
  // Asks the running server for its port, so the check needs no fixed number.
  const uint16_t port = r.rig.shell().server_address().port();
  EXPECT_EQ(sent[0].port, port);
  EXPECT_EQ(sent[0].instance_name, "Holvane");
  EXPECT_EQ(txt_value(sent[0], "t"), phone_tag(r.rig.shell().fingerprint(), sent[0]));
  const auto calls = r.rig.calls->take();
  const auto announced = std::find(calls.begin(), calls.end(), "announce");
  const auto shown = std::find(calls.begin(), calls.end(), "show");
  ASSERT_NE(announced, calls.end());
  EXPECT_LT(announced, shown) << "announced before the window shows";
  const auto lines = logs->with("announced this computer on the local network");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "instance"), "Holvane");
  EXPECT_EQ(field(lines[0], "port"), std::to_string(port));

  r.rig.the_shell.reset();
  // The counts below cover the shutdown alone, because the earlier take() already removed the
  // calls made by the start.
  const auto after = r.rig.calls->take();
  EXPECT_EQ(count_of(after, "withdraw"), 1u);
  EXPECT_EQ(count_of(after, "announce") + count_of(after, "reannounce"), 0u);
}

TEST(ShellAnnouncement, OnlyAChangedNetworkRenewsTheRecordWithAFreshHostAndNonce) {
  auto logs = LogCapture::install();
  AnnouncingRig r;
  ASSERT_TRUE(r.rig.shell().start());
  // Shortens the wait between checks to 20 ms, so several of them fit into one pump.
  r.rig.cell()->state.network_timer->setInterval(20);
  // The event arrives for each check, even when the address is the same, so it counts checks and
  // not changes.
  const auto checks = [&] { return r.rig.recorder->of<app::event::NetworkChanged>().size(); };

  ASSERT_TRUE(pump([&] { return checks() >= 3; }));
  EXPECT_EQ(r.discovery->sent().size(), 1u) << "an unchanged network renews nothing";

  r.network->move_to({10, 0, 0, 7});
  // Counting from here and waiting for three more checks leaves time for a second, unwanted
  // renewal to show up after the first. With before at 3, the pump runs until the count reaches 6.
  const size_t before = checks();
  ASSERT_TRUE(pump([&] { return checks() >= before + 3; }));
  const auto sent = r.discovery->sent();
  ASSERT_EQ(sent.size(), 2u) << "one renewal for one change";
  EXPECT_EQ(count_of(r.rig.calls->take(), "reannounce"), 1u);
  EXPECT_EQ(sent[1].port, sent[0].port);
  EXPECT_NE(sent[1].host_name, sent[0].host_name);
  EXPECT_NE(txt_value(sent[1], "n"), txt_value(sent[0], "n"));
  // The tag has to be recomputed from the new nonce; a renewal that kept the old tag would fail
  // here, since the nonces differ.
  EXPECT_EQ(txt_value(sent[1], "t"), phone_tag(r.rig.shell().fingerprint(), sent[1]));
  const auto renewed = logs->with("renewed the announcement of this computer");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(field(renewed[0], "port"), std::to_string(sent[0].port));
  EXPECT_EQ(r.rig.cell()->state.network.ipv4, (ports::Ipv4{10, 0, 0, 7}));
}

TEST(ShellAnnouncement, FailuresAreLoggedWithTheirReasonAndTheProgramGoesOn) {
  auto logs = LogCapture::install();
  AnnouncingRig r;
  r.discovery->fail_with("no usable network interface");
  ASSERT_TRUE(r.rig.shell().start());
  const auto warned = logs->with("cannot announce this computer on the local network; phones can still pair with the QR code");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(field(warned[0], "reason"), "no usable network interface");
  EXPECT_EQ(count_of(r.rig.calls->take(), "show"), 1u) << "the window still shows";

  r.rig.cell()->state.network_timer->setInterval(20);
  // Set ahead of the move, so the renewal that the move causes meets this reason and not the one
  // from the start.
  r.discovery->fail_with("the responder stopped");
  r.network->move_to({10, 0, 0, 8});
  ASSERT_TRUE(pump([&] { return !logs->with("cannot renew the announcement of this computer on the local network").empty(); }));
  const auto renew_warned = logs->with("cannot renew the announcement of this computer on the local network");
  EXPECT_EQ(field(renew_warned[0], "reason"), "the responder stopped");
  EXPECT_TRUE(logs->with("renewed the announcement of this computer").empty());
  // Takes the count after the failed renewal, so only a later check can satisfy the pump.
  const size_t seen = r.rig.recorder->of<app::event::NetworkChanged>().size();
  EXPECT_TRUE(pump([&] { return r.rig.recorder->of<app::event::NetworkChanged>().size() > seen; })) << "the checks go on";
}

}  // namespace

// The service announcement and the mDNS adapter. The responder only ever runs inside network
// namespaces made here: one thread of this process enters a fresh namespace for the responder,
// another one for the peer, joined by a veth pair with link-local addresses. Sockets keep the
// namespace of the thread that made them, so the peer's raw mDNS socket is read from the test's
// own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "desktop/adapters/mdns/discovery.hpp"
#include "desktop/shell/announcement.hpp"
#include "netns.hpp"

namespace {

using namespace test_support::netns;
using holvane_core::discovery::ServiceAnnouncement;
using holvane_core::protocol::Fingerprint;
using holvane_desktop::adapters::discovery::MdnsDiscovery;
namespace responder = holvane_desktop::adapters::discovery;
using holvane_desktop::shell::build_announcement;
using holvane_desktop::shell::new_announcement;
using namespace std::chrono_literals;

// Fills the fingerprint with consecutive byte values, wrapping past 255, so that different first
// bytes give different fingerprints while each stays repeatable.
Fingerprint test_fingerprint(uint8_t first) {
  Fingerprint fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(first + i);
  return fp;
}

// A missing key gives an empty string, just like an empty value, so the tests check the keys
// themselves before they rely on this.
std::string value_of(const ServiceAnnouncement& a, const std::string& key) {
  for (const auto& [k, v] : a.txt) {
    if (k == key) return v;
  }
  return {};
}

// The tag as a phone recomputes it from the nonce text.
std::string phone_tag(const Fingerprint& fingerprint, std::string_view nonce_text, bool decode_nonce = true) {
  // The message is the fixed label followed by the 16 raw nonce bytes, and the fingerprint is the
  // HMAC key. Only the first 16 bytes of the digest go into the tag, which makes 22 characters of
  // base64url. Without decode_nonce the nonce's text is signed instead, which gives a tag that
  // must not match.
  std::string message(holvane_desktop::shell::announcement_label);
  if (decode_nonce) {
    const auto nonce = holvane_base::base64url_decode(nonce_text);
    // This text can never equal a real tag, so a malformed nonce shows up as a failed comparison.
    if (!nonce) return "undecodable nonce";
    message.append(nonce->begin(), nonce->end());
  } else {
    message.append(nonce_text);
  }
  const auto digest = holvane_base::hmac_sha256(fingerprint, holvane_base::as_bytes(message));
  return holvane_base::base64url_encode(std::span<const uint8_t>(digest.data(), 16));
}

// --- The record -------------------------------------------------------------------------------

TEST(ServiceAnnouncementTest, BuildsTheRecordFromItsRandomValues) {
  holvane_desktop::shell::AnnouncementNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  holvane_desktop::shell::HostSuffix suffix{};
  suffix[15] = 0x0f;  // far below 2^124: the leading zeros stay

  const ServiceAnnouncement a = build_announcement(48230, test_fingerprint(0), nonce, suffix);
  EXPECT_EQ(a.service_type, "_holvane._tcp.local.");
  EXPECT_EQ(a.instance_name, "Holvane");
  EXPECT_EQ(a.host_name, "holvane-0000000000000000000000000000000f.local.");
  // The length is fixed: 8 characters of "holvane-", 32 hexadecimal digits and 7 characters of
  // ".local." make 47. Dropping the leading zeros of the suffix would shorten it.
  EXPECT_EQ(a.host_name.size(), 47u);
  EXPECT_EQ(a.port, 48230);
  // HMAC-SHA-256(key = bytes 0..31, "holvane-mdns-tag" + bytes a0..af), first 16 bytes, from openssl.
  const std::vector<std::pair<std::string, std::string>> txt = {
      {"v", "1"}, {"n", "oKGio6SlpqeoqaqrrK2urw"}, {"t", "gS1TJ50jqw528QWzU7aTjw"}};
  // Compared as a whole list, so the order of the keys and the absence of further ones are part of
  // the check.
  EXPECT_EQ(a.txt, txt);
}

TEST(ServiceAnnouncementTest, EveryBuildIsFreshAndOnlyTheFingerprintsHolderMatchesTheTag) {
  const Fingerprint fp = test_fingerprint(7);
  // The reference for the rounds below: type, instance name and port must stay equal to it, while
  // host name, nonce and tag must differ from it each time.
  const ServiceAnnouncement first = new_announcement(40001, fp);
  for (int round = 0; round < 32; ++round) {
    const ServiceAnnouncement a = new_announcement(40001, fp);
    ASSERT_EQ(a.txt.size(), 3u);
    EXPECT_EQ(a.txt[0], (std::pair<std::string, std::string>{"v", "1"}));
    EXPECT_EQ(a.txt[1].first, "n");
    EXPECT_EQ(a.txt[2].first, "t");
    EXPECT_EQ(a.service_type, first.service_type);
    EXPECT_EQ(a.instance_name, first.instance_name);
    EXPECT_EQ(a.port, 40001);
    EXPECT_NE(a.host_name, first.host_name);
    EXPECT_NE(value_of(a, "n"), value_of(first, "n"));
    EXPECT_NE(value_of(a, "t"), value_of(first, "t"));

    ASSERT_EQ(a.host_name.size(), 47u);
    EXPECT_TRUE(a.host_name.starts_with("holvane-") && a.host_name.ends_with(".local."));
    // Skips the 8 characters of the prefix and checks exactly the 32 digits of the suffix.
    EXPECT_TRUE(holvane_base::is_lower_hex(std::string_view(a.host_name).substr(8, 32))) << a.host_name;
    for (const std::string& text : {value_of(a, "n"), value_of(a, "t")}) {
      // 16 bytes are 128 bits, which need 22 characters of 6 bits each; the usual "==" padding is
      // left out.
      EXPECT_EQ(text.size(), 22u);
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << text;
    }

    // The right fingerprint reproduces the tag and another one does not. The third comparison pins
    // down that the tag covers the decoded nonce bytes, not their text.
    EXPECT_EQ(phone_tag(fp, value_of(a, "n")), value_of(a, "t"));
    EXPECT_NE(phone_tag(test_fingerprint(8), value_of(a, "n")), value_of(a, "t"));
    EXPECT_NE(phone_tag(fp, value_of(a, "n"), /*decode_nonce=*/false), value_of(a, "t"));
  }
}

// The instance name is a single DNS label, so a dot inside it has to be escaped or it would split
// the label. The backslash is escaped too, which keeps an escape distinct from a literal
// backslash: the three characters dot, backslash, dot become six.
TEST(ServiceAnnouncementTest, FullNameEscapesDotsAndBackslashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Holvane", "Holvane._holvane._tcp.local."},
      {"a.b", "a\\.b._holvane._tcp.local."},
      {"back\\slash", "back\\\\slash._holvane._tcp.local."},
      {".\\.", "\\.\\\\\\.._holvane._tcp.local."},
  };
  for (const auto& [instance, expected] : cases) {
    ServiceAnnouncement a = new_announcement(1, test_fingerprint(0));
    a.instance_name = instance;
    EXPECT_EQ(holvane_desktop::adapters::discovery::full_name(a), expected) << instance;
  }
}

// Linux lists one entry in this folder for each thread of the process, which lets the tests see a
// responder's thread start and stop from outside.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls instead of comparing once, because a finished thread can stay listed for a moment. The
// count has to match exactly, so a thread too few fails as well as one too many.
bool threads_back_to(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Written without the final dot, as the names in the heard records are; the host names in an
// announcement do end in a dot and pass through without_dot before a comparison.
constexpr std::string_view service_name = "Holvane._holvane._tcp.local";

// Whether the records hold the whole live announcement of `a` with the A record `address`.
bool published(std::span<const DnsRecord> records, const ServiceAnnouncement& a, const std::string& address) {
  const std::string host = without_dot(a.host_name);
  // TXT entries travel as "key=value" strings, so the pairs are joined first and then compared as
  // a whole list, order included. A TTL of 0 is a goodbye in mDNS, so each of the four records has
  // to have a larger one to count.
  std::vector<std::string> txt;
  for (const auto& [k, v] : a.txt) txt.push_back(k + "=" + v);
  return find(records, type_ptr, "_holvane._tcp.local",
              [](const DnsRecord& r) { return r.ttl > 0 && r.target == service_name; }) &&
         find(records, type_srv, service_name,
              [&](const DnsRecord& r) { return r.ttl > 0 && iequal(r.target, host) && r.port == a.port; }) &&
         find(records, type_txt, service_name, [&](const DnsRecord& r) { return r.ttl > 0 && r.txt == txt; }) &&
         find(records, type_a, host, [&](const DnsRecord& r) { return r.ttl > 0 && r.address == address; });
}

// Sets up two namespaces joined by hv0 and hv1. The adapter is only touched through
// responder_side_->run, so its sockets belong to the responder's namespace, while the test thread
// listens through peer_. Tests note the size of heard before a step and look only at the records
// after that mark.
class MdnsAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    responder_side_ = std::make_unique<NetnsThread>();
    peer_side_ = std::make_unique<NetnsThread>();
    for (const NetnsThread* side : {responder_side_.get(), peer_side_.get()}) {
      // Making a namespace needs privileges, so a machine that does not grant them skips these
      // tests instead of failing them.
      if (side->error() != 0) {
        GTEST_SKIP() << "cannot make a network namespace for the mDNS responder (needs root or CAP_SYS_ADMIN): "
                     << std::strerror(side->error());
      }
    }
    const std::string peer_tid = std::to_string(peer_side_->tid());
    // The far end of the pair is created straight in the peer's namespace, which is named by the
    // id of the thread that lives in it. That thread must therefore exist before this command
    // runs.
    ASSERT_TRUE(responder_side_->run([&] {
      return ip({"link", "set", "lo", "up"}) == 0 &&
             ip({"link", "add", "hv0", "type", "veth", "peer", "name", "hv1", "netns", peer_tid}) == 0 &&
             ip({"addr", "add", "169.254.10.1/24", "dev", "hv0"}) == 0 && ip({"link", "set", "hv0", "up"}) == 0;
    })) << "the veth pair could not be made with ip(8)";
    const int fd = peer_side_->run([&] {
      if (ip({"link", "set", "lo", "up"}) != 0 || ip({"addr", "add", "169.254.10.2/24", "dev", "hv1"}) != 0 ||
          ip({"addr", "add", "169.254.11.2/24", "dev", "hv1"}) != 0 || ip({"link", "set", "hv1", "up"}) != 0) {
        return -1;
      }
      return Peer::open_socket("hv1");
    });
    ASSERT_GE(fd, 0) << "the peer's mDNS socket could not be opened";
    peer_ = std::make_unique<Peer>(fd);
    // Counted once both namespace threads run and before any responder does, so each thread above
    // this number belongs to a responder.
    baseline_threads_ = thread_count();
  }

  void TearDown() override {
    // Runs after a skipped SetUp too, hence the checks. The adapter goes first and in its own
    // namespace; only then is it right to clear the hooks, which its thread may still call, and to
    // end the namespace threads.
    if (responder_side_ && responder_side_->error() == 0) responder_side_->run([&] { discovery_.reset(); });
    holvane_desktop::adapters::discovery::goodbyes_left_hook = nullptr;
    holvane_desktop::adapters::discovery::rename_held_hook = nullptr;
    peer_.reset();
    peer_side_.reset();
    responder_side_.reset();
  }

  // Port calls run in the responder's namespace.
  std::expected<void, std::string> announce(const ServiceAnnouncement& a) {
    return responder_side_->run([&] { return discovery().announce(a); });
  }
  std::expected<void, std::string> reannounce(const ServiceAnnouncement& a) {
    return responder_side_->run([&] { return discovery().reannounce(a); });
  }
  void withdraw() {
    responder_side_->run([&] { discovery().withdraw(); });
  }
  MdnsDiscovery& discovery() {
    // Created on first use, and so inside the responder's namespace, since the three calls above
    // reach it through run. After a reset, the next call makes a new adapter.
    if (!discovery_) discovery_ = std::make_unique<MdnsDiscovery>();
    return *discovery_;
  }

  std::unique_ptr<NetnsThread> responder_side_;
  std::unique_ptr<NetnsThread> peer_side_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<MdnsDiscovery> discovery_;
  size_t baseline_threads_ = 0;
  const Fingerprint fingerprint_ = test_fingerprint(0x40);
};

TEST_F(MdnsAdapterTest, PublishesTheTaggedServiceWithItsOwnAddressOnly) {
  const ServiceAnnouncement a = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(a).has_value());
  // The exact count shows that announce leaves one thread behind and no helper threads.
  EXPECT_EQ(thread_count(), baseline_threads_ + 1) << "one responder thread while announced";
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, a, "169.254.10.1"); }, 10s))
      << "heard:" << describe(peer_->heard);

  const auto& heard = peer_->heard;
  const DnsRecord* srv = find(heard, type_srv, service_name);
  EXPECT_EQ(srv->priority, 0);
  EXPECT_EQ(srv->weight, 0);
  // mDNS gives records that depend on the host a short life of 120 s, and the others 75 minutes,
  // which is 4500 s. The pointers that find returns are valid here because published() has already
  // seen all four records.
  EXPECT_EQ(srv->ttl, 120u);
  EXPECT_EQ(find(heard, type_a, without_dot(a.host_name))->ttl, 120u);
  EXPECT_EQ(find(heard, type_txt, service_name)->ttl, 4500u);
  EXPECT_EQ(find(heard, type_ptr, "_holvane._tcp.local")->ttl, 4500u);
  // The phone recognises this computer from the TXT texts alone.
  const DnsRecord* txt = find(heard, type_txt, service_name);
  ASSERT_EQ(txt->txt.size(), 3u);
  EXPECT_EQ(txt->txt[0], "v=1");
  // Two characters of "n=" or "t=" and the 22 of the encoded 16 bytes make 24.
  EXPECT_EQ(txt->txt[1].size(), 24u);
  EXPECT_EQ(txt->txt[2].size(), 24u);
  // substr(2) cuts off "n=", which leaves the nonce text that the phone would decode.
  EXPECT_EQ("t=" + phone_tag(fingerprint_, txt->txt[1].substr(2)), txt->txt[2]);

  // The responder answers queries: for the service type and for the host's address.
  EXPECT_TRUE(peer_->ask(
      {{"_holvane._tcp.local", type_ptr}, {without_dot(a.host_name), type_a}},
      [&](auto records) {
        return find(records, type_ptr, "_holvane._tcp.local") &&
               find(records, type_a, without_dot(a.host_name), [](const DnsRecord& r) { return r.address == "169.254.10.1"; });
      },
      5s));

  // A second announcement is refused and leaves the first one published.
  const ServiceAnnouncement other = new_announcement(48231, fingerprint_);
  const auto again = announce(other);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "already announced");
  // Only what is heard from here on is checked below, so the SRV records of the first announcement
  // cannot hide one that the refused call let out.
  const size_t mark2 = peer_->heard.size();
  EXPECT_TRUE(peer_->ask({{std::string(service_name), type_srv}},
                         [&](auto records) { return find(records, type_srv, service_name) != nullptr; }, 5s));
  for (const DnsRecord& r : std::span<const DnsRecord>(peer_->heard).subspan(mark2)) {
    if (r.type == type_srv) {
      EXPECT_TRUE(iequal(r.target, without_dot(a.host_name))) << r.target;
    }
  }

  // Looks through everything heard during the test: neither an IPv6 address nor a reverse name may
  // have gone out at any time.
  for (const DnsRecord& r : peer_->heard) {
    EXPECT_NE(r.type, type_aaaa) << "IPv6 address published for " << r.name;
    EXPECT_FALSE(r.name.ends_with("in-addr.arpa")) << "reverse record " << r.name;
  }
}

TEST_F(MdnsAdapterTest, WithdrawalSendsTheGoodbyeWithinASecondAndStopsTheResponder) {
  const ServiceAnnouncement a = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(a).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, a, "169.254.10.1"); }, 10s));

  // Opened only after the announcement is out, so the captured events belong to the withdrawal.
  holvane_base::log::ScopedCapture capture;
  const size_t mark = peer_->heard.size();
  const auto started = std::chrono::steady_clock::now();
  withdraw();
  const auto took = std::chrono::steady_clock::now() - started;
  // Bounds how long the caller of withdraw is blocked, with 100 ms of slack over the second
  // allowed for the goodbye.
  EXPECT_LT(took, 1100ms);
  EXPECT_TRUE(threads_back_to(baseline_threads_)) << "the responder's thread is still running";

  const std::string host = without_dot(a.host_name);
  // The limit is a point in time counted from before the call, so the time spent inside withdraw
  // is part of that second. All four records have to be taken back with a TTL of 0, since a phone
  // would keep the rest in its cache.
  EXPECT_TRUE(peer_->wait_for(
      [&](auto records) {
        const auto gone = [](const DnsRecord& r) { return r.ttl == 0; };
        return find(records, type_ptr, "_holvane._tcp.local", gone) && find(records, type_srv, service_name, gone) &&
               find(records, type_txt, service_name, gone) && find(records, type_a, host, gone);
      },
      started + 1s, mark))
      << "no goodbye within 1 s of the withdrawal";

  const auto withdrew = capture.with_message("withdrew the announcement");
  ASSERT_EQ(withdrew.size(), 1u);
  EXPECT_EQ(withdrew[0].level, holvane_base::log::Level::Debug);
  EXPECT_EQ(withdrew[0].field("status"), "OK");

  // Nothing is held any more: a second withdrawal returns at once and logs nothing.
  capture.clear();
  const auto second = std::chrono::steady_clock::now();
  withdraw();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 50ms);
  // Other parts of the program may log at any time, so only events from the adapter's own target
  // count as a failure.
  for (const auto& e : capture.events()) EXPECT_NE(e.target, "holvane_desktop::adapters::discovery") << e.message;

  // After the withdrawal the computer can announce again.
  const ServiceAnnouncement b = new_announcement(48230, fingerprint_);
  // Uses the same adapter object, which must start a new responder after its first one has
  // stopped.
  ASSERT_TRUE(announce(b).has_value());
  EXPECT_TRUE(peer_->wait_for([&](auto records) { return published(records, b, "169.254.10.1"); }, 10s, mark));
}

TEST_F(MdnsAdapterTest, ReannouncingReplacesTheRecordOnTheSameResponder) {
  // Before any announcement, reannounce announces.
  const ServiceAnnouncement a = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(reannounce(a).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, a, "169.254.10.1"); }, 10s))
      << "heard:" << describe(peer_->heard);

  const ServiceAnnouncement b = new_announcement(48230, fingerprint_);
  const size_t mark = peer_->heard.size();
  ASSERT_TRUE(reannounce(b).has_value());
  // Still one thread above the baseline: the running responder took over the new record, and no
  // second one was started beside it.
  EXPECT_EQ(thread_count(), baseline_threads_ + 1);
  const std::string old_host = without_dot(a.host_name);
  // Both announcements share the instance name, so the PTR record looks the same for either. The
  // SRV target is the host name, which is fresh each time, and it tells the new record from the
  // goodbye of the old one.
  EXPECT_TRUE(peer_->wait_for(
      [&](auto records) {
        return published(records, b, "169.254.10.1") &&
               find(records, type_srv, service_name,
                    [&](const DnsRecord& r) { return r.ttl == 0 && iequal(r.target, old_host); });
      },
      10s, mark))
      << "the new record was not announced, or the old one not withdrawn; heard:"
      << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
  // Goodbyes are skipped, since the old TXT record may also appear after the mark. The tag must
  // match the nonce sent with it, which shows that the pair was replaced together.
  const DnsRecord* txt = find(std::span<const DnsRecord>(peer_->heard).subspan(mark), type_txt, service_name,
                              [](const DnsRecord& r) { return r.ttl > 0; });
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ("t=" + phone_tag(fingerprint_, txt->txt[1].substr(2)), txt->txt[2]);
}

// Whether any record of `a` that names it alone (its SRV, TXT or A record) was heard live.
bool heard_live(std::span<const DnsRecord> records, const ServiceAnnouncement& a) {
  const std::string host = without_dot(a.host_name);
  std::vector<std::string> txt;
  for (const auto& [k, v] : a.txt) txt.push_back(k + "=" + v);
  // The PTR record is left out on purpose: it names only the shared instance name and would match
  // any announcement of these tests.
  return find(records, type_srv, service_name, [&](const DnsRecord& r) { return r.ttl > 0 && iequal(r.target, host); }) ||
         find(records, type_txt, service_name, [&](const DnsRecord& r) { return r.ttl > 0 && r.txt == txt; }) ||
         find(records, type_a, host, [](const DnsRecord& r) { return r.ttl > 0; });
}

// Where the goodbye of `a`'s SRV record was heard, if it was.
std::optional<size_t> srv_goodbye_at(std::span<const DnsRecord> records, const ServiceAnnouncement& a) {
  // The index counts from the start of the given span, so a caller that passes a part of heard
  // must use the result with that same part.
  for (size_t i = 0; i < records.size(); ++i) {
    const DnsRecord& r = records[i];
    if (r.type == type_srv && r.ttl == 0 && iequal(r.name, service_name) && iequal(r.target, without_dot(a.host_name))) {
      return i;
    }
  }
  return std::nullopt;
}

// Holds the responder's thread at the end of the goodbye wait until the test thread says that
// reannounce has returned (or 10 s have passed).
struct GoodbyeWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool returned = false;
  int ended = 0;
  int ended_first = 0;  // ends the caller was still inside reannounce for
};
GoodbyeWait goodbye_wait;

// Runs on the responder's thread. If reannounce waited for the goodbyes, the test thread could not
// set the flag, the wait would run out after 10 s and ended_first would become 1. So a blocking
// call shows up as a failed check, not as a deadlock.
void hold_until_returned() {
  std::unique_lock lock(goodbye_wait.mutex);
  ++goodbye_wait.ended;
  if (!goodbye_wait.cv.wait_for(lock, 10s, [] { return goodbye_wait.returned; })) ++goodbye_wait.ended_first;
}

TEST_F(MdnsAdapterTest, ReannouncingReturnsBeforeTheOldGoodbyeWhichStillLeavesFirst) {
  GoodbyeWait& wait = goodbye_wait;
  // Clears what an earlier run of the test may have left in the shared object; no responder is
  // running yet, so no lock is needed.
  wait.returned = false;
  wait.ended = wait.ended_first = 0;
  // Set while no responder runs; the teardown resets it once the responder has stopped.
  responder::goodbyes_left_hook = hold_until_returned;

  const ServiceAnnouncement a = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(a).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, a, "169.254.10.1"); }, 10s));

  const ServiceAnnouncement b = new_announcement(48230, fingerprint_);
  const size_t mark = peer_->heard.size();
  ASSERT_TRUE(reannounce(b).has_value());
  {
    std::lock_guard lock(wait.mutex);
    // Set only after reannounce has returned, which is the fact that the held thread is waiting to
    // learn.
    wait.returned = true;
  }
  wait.cv.notify_all();

  // Waits for both, in either order; the order itself is judged afterwards from the positions in
  // the list.
  EXPECT_TRUE(peer_->wait_for([&](auto records) { return published(records, b, "169.254.10.1") && srv_goodbye_at(records, a); },
                              10s, mark))
      << "heard:" << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
  const auto since = std::span<const DnsRecord>(peer_->heard).subspan(mark);
  const auto goodbye = srv_goodbye_at(since, a);
  ASSERT_TRUE(goodbye);
  // Everything before the old SRV goodbye must be free of live records of the new announcement.
  // Otherwise a phone could take the late goodbye as meant for the new record.
  EXPECT_FALSE(heard_live(since.first(*goodbye), b)) << "the new record went out before the old one's goodbye";
  {
    std::lock_guard lock(wait.mutex);
    // One goodbye wait has ended, and it was released by the flag and not by the timeout.
    EXPECT_EQ(wait.ended, 1);
    EXPECT_EQ(wait.ended_first, 0) << "reannounce waited for the old record's goodbye";
  }
}

// Reannouncements close together, some landing while the goodbyes of the one before are still
// leaving, and a withdrawal right after one: what stays published is the last announcement, and
// nothing announced in between comes back.
TEST_F(MdnsAdapterTest, ReannouncementsInARowAndAWithdrawalRightAfterOneEndInTheLastState) {
  // Holds what is published when a round of the loop begins; each round ends by announcing a new
  // one for the next.
  ServiceAnnouncement current = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(current).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, current, "169.254.10.1"); }, 10s));

  // Gaps around the responder's 100 ms goodbye wait, so that a command lands before, at and after it.
  for (const auto gap : {0ms, 60ms, 95ms, 100ms, 105ms, 140ms}) {
    SCOPED_TRACE(testing::Message() << "gap " << gap.count() << " ms");
    const size_t mark = peer_->heard.size();
    const std::vector<ServiceAnnouncement> between = {new_announcement(48230, fingerprint_),
                                                      new_announcement(48230, fingerprint_)};
    const ServiceAnnouncement last = new_announcement(48230, fingerprint_);
    // The whole series runs in a single call on the responder's side, so the gaps are not
    // stretched by switching threads between the commands.
    const bool all = responder_side_->run([&] {
      bool ok = true;
      for (const ServiceAnnouncement& a : between) {
        // The call stands left of the "&&", so it is made even when an earlier one failed; the
        // other order would skip it and change the sequence under test.
        ok = discovery().reannounce(a).has_value() && ok;
        std::this_thread::sleep_for(gap);
      }
      return discovery().reannounce(last).has_value() && ok;
    });
    ASSERT_TRUE(all);
    ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, last, "169.254.10.1"); }, 10s, mark))
        << "the last announcement was lost; heard:" << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
    // The goodbye belongs to the announcement that was live when the round began. The ones in
    // between never went live, as checked further down.
    EXPECT_TRUE(srv_goodbye_at(std::span<const DnsRecord>(peer_->heard).subspan(mark), current)) << "no goodbye for the old one";
    // A second mark, set after the new record was heard, so that the loop below judges only what
    // the responder says when asked now.
    const size_t asked = peer_->heard.size();
    ASSERT_TRUE(peer_->ask({{std::string(service_name), type_srv}},
                           [&](auto records) { return find(records, type_srv, service_name) != nullptr; }, 5s));
    for (const DnsRecord& r : std::span<const DnsRecord>(peer_->heard).subspan(asked)) {
      if (r.type == type_srv && r.ttl > 0) {
        EXPECT_TRUE(iequal(r.target, without_dot(last.host_name))) << r.target;
      }
    }

    // Withdrawn right after a reannouncement: the replaced one says goodbye, the new one never
    // goes out, and the responder stops.
    const ServiceAnnouncement dropped = new_announcement(48230, fingerprint_);
    responder_side_->run([&] {
      // EXPECT and not ASSERT, because an ASSERT returns from its function and would leave the
      // lambda before the withdrawal.
      EXPECT_TRUE(discovery().reannounce(dropped).has_value());
      std::this_thread::sleep_for(gap);
      discovery().withdraw();
    });
    ASSERT_TRUE(threads_back_to(baseline_threads_)) << "the responder's thread is still running";
    // A new responder's announcement, heard after everything the stopped one sent.
    current = new_announcement(48230, fingerprint_);
    // Hearing this one also bounds the check below: what the stopped responder sent was on the
    // link earlier, so it is already in the list when absence is tested.
    ASSERT_TRUE(announce(current).has_value());
    ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, current, "169.254.10.1"); }, 10s, mark));
    const auto since = std::span<const DnsRecord>(peer_->heard).subspan(mark);
    // A name is probed before it is announced, and even the longest gap of 140 ms leaves no time
    // for that to finish, so these must never have been heard live.
    for (const ServiceAnnouncement& a : between) EXPECT_FALSE(heard_live(since, a)) << "a replaced announcement went out";
    EXPECT_FALSE(heard_live(since, dropped)) << "the withdrawn announcement went out";
    // This record was live when the dropped one replaced it, so its goodbye must go out even
    // though the withdrawal may have come while the goodbyes were still leaving.
    EXPECT_TRUE(srv_goodbye_at(since, last)) << "no goodbye for the announcement replaced before the withdrawal";
  }
}

TEST_F(MdnsAdapterTest, AddressRecordsFollowTheInterfaceWithoutTheAdapter) {
  const ServiceAnnouncement a = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(a).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, a, "169.254.10.1"); }, 10s));

  const size_t mark = peer_->heard.size();
  // The new address is added before the old one goes, so the interface has an IPv4 address
  // throughout. The adapter is not told of the change.
  ASSERT_TRUE(responder_side_->run([] {
    return ip({"addr", "add", "169.254.11.1/24", "dev", "hv0"}) == 0 &&
           ip({"addr", "del", "169.254.10.1/24", "dev", "hv0"}) == 0;
  }));
  const std::string host = without_dot(a.host_name);
  // The old address has to be taken back with a TTL of 0 as well; with the new record alone, a
  // phone could go on using the cached old address for up to 120 s.
  EXPECT_TRUE(peer_->wait_for(
      [&](auto records) {
        return find(records, type_a, host, [](const DnsRecord& r) { return r.ttl > 0 && r.address == "169.254.11.1"; }) &&
               find(records, type_a, host, [](const DnsRecord& r) { return r.ttl == 0 && r.address == "169.254.10.1"; });
      },
      10s, mark))
      << "the A record did not move to the new address";

  // The service itself stays as it was; a query for the host now gives the new address only.
  const size_t mark2 = peer_->heard.size();
  ASSERT_TRUE(peer_->ask({{host, type_a}}, [&](auto records) { return find(records, type_a, host) != nullptr; }, 5s));
  // Goodbyes of the old address may still be heard after the mark, so only live A records of this
  // host are compared.
  for (const DnsRecord& r : std::span<const DnsRecord>(peer_->heard).subspan(mark2)) {
    if (r.type == type_a && iequal(r.name, host) && r.ttl > 0) {
      EXPECT_EQ(r.address, "169.254.11.1");
    }
  }
}

TEST_F(MdnsAdapterTest, RefusedRecordsLeaveNoResponderRunning) {
  const ServiceAnnouncement good = new_announcement(48230, fingerprint_);
  // Each copy differs from the valid record in one place, so a refusal can only come from that
  // field: a service type or a host name outside ".local.", or a TXT key containing "=", the sign
  // that ends a key.
  ServiceAnnouncement bad_type = good;
  bad_type.service_type = "_holvane._tcp.example.";
  ServiceAnnouncement bad_host = good;
  bad_host.host_name = "holvane-1.example.";
  ServiceAnnouncement bad_key = good;
  bad_key.txt.emplace_back("a=b", "c");

  for (const ServiceAnnouncement* bad : {&bad_type, &bad_host, &bad_key}) {
    const auto refused = announce(*bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
    // The refused call must not leave a thread behind, whichever step of the registration turned
    // the record down.
    EXPECT_TRUE(threads_back_to(baseline_threads_)) << refused.error();
  }
  // The two errors with a fixed text are compared word for word; for the bad key only a non-empty
  // message was asked above.
  EXPECT_EQ(announce(bad_type).error(), "Invalid service type");
  EXPECT_EQ(announce(bad_host).error(), "Invalid host name");

  // A failed reannouncement stops the responder; the next one starts a new responder.
  ASSERT_TRUE(announce(good).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, good, "169.254.10.1"); }, 10s));
  // Failure is not a way back to the old record: the thread count below shows that the responder
  // of the good announcement has stopped too.
  ASSERT_FALSE(reannounce(bad_host).has_value());
  EXPECT_TRUE(threads_back_to(baseline_threads_));
  const ServiceAnnouncement next = new_announcement(48230, fingerprint_);
  const size_t mark = peer_->heard.size();
  ASSERT_TRUE(reannounce(next).has_value());
  EXPECT_EQ(thread_count(), baseline_threads_ + 1);
  EXPECT_TRUE(peer_->wait_for([&](auto records) { return published(records, next, "169.254.10.1"); }, 10s, mark));

  // Dropping the adapter with a registration stops its responder before the destructor returns.
  responder_side_->run([&] { discovery_.reset(); });
  // Checked from the test's thread after run has returned, and so after the destructor has
  // finished.
  EXPECT_TRUE(threads_back_to(baseline_threads_));
}

TEST_F(MdnsAdapterTest, AnotherComputerWithTheSameInstanceNameMakesOneOfThemRename) {
  const ServiceAnnouncement ours = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(ours).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, ours, "169.254.10.1"); }, 10s));

  // A second computer on the link, announcing under the same instance name.
  const ServiceAnnouncement theirs = new_announcement(48231, test_fingerprint(0x90));
  // A second adapter in the same process acts as another computer, because its sockets are made in
  // the peer's namespace.
  auto other = std::make_unique<MdnsDiscovery>();
  ASSERT_TRUE(peer_side_->run([&] { return other->announce(theirs); }).has_value());
  const std::string their_host = without_dot(theirs.host_name);
  const bool renamed = peer_->wait_for(
      [&](auto records) {
        // The SRV record must carry their host and port under the new name, which shows that the
        // newcomer gave way and not the computer that already held the name.
        return find(records, type_srv, "Holvane #2._holvane._tcp.local",
                    [&](const DnsRecord& r) { return r.ttl > 0 && iequal(r.target, their_host) && r.port == 48231; });
      },
      10s);
  EXPECT_TRUE(renamed) << "heard:" << describe(peer_->heard);

  // Ours keeps its name and answers for it.
  const size_t mark = peer_->heard.size();
  // Asks anew after the mark, since the SRV record heard at the start would not show that our name
  // survived the conflict.
  EXPECT_TRUE(peer_->ask(
      {{std::string(service_name), type_srv}},
      [&](auto records) {
        return find(records, type_srv, service_name,
                    [&](const DnsRecord& r) { return iequal(r.target, without_dot(ours.host_name)); });
      },
      5s))
      << "heard:" << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
  // Ended in the namespace it was started in, before TearDown takes the peer's thread away.
  peer_side_->run([&] { other.reset(); });
}


// Counts, for the test thread, the times a responder held a renamed service's next name back.
struct RenameHolds {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};
RenameHolds rename_holds;

// The lock is released before the notification, so the woken test thread does not run straight
// into a mutex that is still held.
void count_rename_hold() {
  {
    std::lock_guard lock(rename_holds.mutex);
    ++rename_holds.count;
  }
  rename_holds.cv.notify_all();
}

// Whether a live SRV or TXT record of `a` was heard under any instance name.
bool service_heard_live(std::span<const DnsRecord> records, const ServiceAnnouncement& a) {
  // Matches by SRV target and TXT content whatever the instance name, so the record would be found
  // under "Holvane" as well as "Holvane #2". A records are not looked at: they belong to the host
  // name, which the conflict does not concern.
  std::vector<std::string> txt;
  for (const auto& [k, v] : a.txt) txt.push_back(k + "=" + v);
  for (const DnsRecord& r : records) {
    if (r.ttl > 0 && ((r.type == type_srv && iequal(r.target, without_dot(a.host_name))) || (r.type == type_txt && r.txt == txt))) {
      return true;
    }
  }
  return false;
}

// A conflict holds the next name back for a while (at most 2 s); a withdrawal, a reannouncement or
// the adapter's end meanwhile drops it: the held name never goes out, and the responder stops.
TEST_F(MdnsAdapterTest, ANameHeldBackAfterAConflictIsDroppedByWhatComesNext) {
  // Set while no responder runs; TearDown clears it once the fixture's own responder has stopped.
  responder::rename_held_hook = count_rename_hold;
  {
    std::lock_guard lock(rename_holds.mutex);
    rename_holds.count = 0;
  }
  const ServiceAnnouncement ours = new_announcement(48230, fingerprint_);
  ASSERT_TRUE(announce(ours).has_value());
  ASSERT_TRUE(peer_->wait_for([&](auto records) { return published(records, ours, "169.254.10.1"); }, 10s));

  // The other computer is on the peer's side; each of its announcements meets ours under "Holvane".
  enum class Next { Withdrawal, Reannouncement, End };
  for (const Next next : {Next::Withdrawal, Next::Reannouncement, Next::End}) {
    SCOPED_TRACE(testing::Message() << "next step " << static_cast<int>(next));
    const size_t mark = peer_->heard.size();
    const ServiceAnnouncement theirs = new_announcement(48231, test_fingerprint(0x90));
    auto other = std::make_unique<MdnsDiscovery>();
    int holds = 0;
    {
      // Read before the other computer announces, so the wait below cannot be satisfied by a
      // conflict from an earlier round.
      std::lock_guard lock(rename_holds.mutex);
      holds = rename_holds.count;
    }
    ASSERT_TRUE(peer_side_->run([&] { return other->announce(theirs); }).has_value());
    {
      std::unique_lock lock(rename_holds.mutex);
      ASSERT_TRUE(rename_holds.cv.wait_for(lock, 10s, [&] { return rename_holds.count > holds; }))
          << "the other computer met no conflict";
    }
    // Taken when the hold has already begun, so 3 s from here lie safely beyond the longest hold
    // of 2 s.
    const auto held = std::chrono::steady_clock::now();
    const ServiceAnnouncement replacement = new_announcement(48231, test_fingerprint(0x90));
    switch (next) {
      case Next::Withdrawal:
        // The adapter object stays alive in this case and is destroyed only after the switch; the
        // withdrawal alone must have dropped the held name.
        peer_side_->run([&] { other->withdraw(); });
        break;
      case Next::Reannouncement:
        // The replacement has the same instance name, so it runs into our record again and has to
        // be renamed itself. It has a host name of its own, which keeps it apart from the dropped
        // one in the checks.
        ASSERT_TRUE(peer_side_->run([&] { return other->reannounce(replacement); }).has_value());
        // The replacement goes through the same conflict and ends as "Holvane #2".
        EXPECT_TRUE(peer_->wait_for(
            [&](auto records) {
              return find(records, type_srv, "Holvane #2._holvane._tcp.local", [&](const DnsRecord& r) {
                return r.ttl > 0 && iequal(r.target, without_dot(replacement.host_name));
              });
            },
            10s, mark))
            << "heard:" << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
        break;
      case Next::End:
        // Destroys the adapter while the name is held, so its thread must break off the hold
        // instead of sending the name later.
        peer_side_->run([&] { other.reset(); });
        break;
    }
    // Does nothing after the End case, where the adapter is gone already.
    if (other) peer_side_->run([&] { other.reset(); });
    // One more than the baseline, because our own responder keeps running through all three
    // rounds.
    EXPECT_TRUE(threads_back_to(baseline_threads_ + 1)) << "the other computer's responder is still running";
    // Past the longest hold, nothing of the dropped record was heard.
    peer_->wait_for([](auto) { return false; }, held + 3s, mark);
    // The wait above has a condition that is never true, so it just goes on collecting records
    // until its time is up. Only then does the absence of the dropped record mean anything.
    EXPECT_FALSE(service_heard_live(std::span<const DnsRecord>(peer_->heard).subspan(mark), theirs))
        << "heard:" << describe(std::span<const DnsRecord>(peer_->heard).subspan(mark));
  }
}

// --- Two computers on one link ------------------------------------------------------------------

// One instance of the service as a phone resolves it: the SRV, TXT and A records that answered.
struct Resolved {
  std::string instance;
  std::string host;
  std::vector<std::string> txt;
  std::string address;
};

// Browses the service type and resolves every instance that answers, the way a phone does: PTR,
// then SRV and TXT of each instance, then the A record of each host. Only live answers heard after
// the first question count.
std::vector<Resolved> browse_and_resolve(Peer& phone) {
  const size_t mark = phone.heard.size();
  // Evaluated anew at each use, because heard can grow and move its records during a wait, which
  // would leave a stored span pointing at old memory.
  const auto since = [&] { return std::span<const DnsRecord>(phone.heard).subspan(mark); };
  const auto live = [](const DnsRecord& r) { return r.ttl > 0; };
  phone.query("_holvane._tcp.local", type_ptr, true);
  // Uses its whole 400 ms on purpose: stopping at the first PTR answer would miss the second
  // computer.
  phone.wait_for([](auto) { return false; }, 400ms, mark);
  std::vector<std::string> instances;
  for (const DnsRecord& r : since()) {
    // Both an answer and an unasked announcement can name the same instance, so each target is
    // taken once.
    if (r.type == type_ptr && r.ttl > 0 && iequal(r.name, "_holvane._tcp.local") &&
        std::find(instances.begin(), instances.end(), r.target) == instances.end()) {
      instances.push_back(r.target);
    }
  }
  std::vector<Resolved> out;
  for (const std::string& instance : instances) {
    // Follows the chain a phone needs: the SRV record gives the host, and the address has to
    // belong to that very host. An address of another computer does not complete the instance.
    const auto answered = [&](auto records) {
      const DnsRecord* srv = find(records, type_srv, instance, live);
      return srv && find(records, type_txt, instance, live) && find(records, type_a, srv->target, live);
    };
    // Responders often send SRV, TXT and A along with the PTR answer, and then there is nothing
    // left to ask.
    if (!answered(since())) {
      phone.query(instance, type_srv, true);
      phone.query(instance, type_txt, true);
      phone.wait_for([&](auto records) { return find(records, type_srv, instance, live) && find(records, type_txt, instance, live); },
                     400ms, mark);
      // The host is known only once the SRV record is in, so the address question has to come
      // second, and only if the address did not arrive with it.
      if (const DnsRecord* srv = find(since(), type_srv, instance, live); srv && !answered(since())) {
        phone.query(srv->target, type_a, true);
        phone.wait_for(answered, 400ms, mark);
      }
    }
    // An instance that stays incomplete is left out rather than reported as an error; the caller
    // browses again until its time is up.
    if (!answered(since())) continue;
    // Looked up again after the last wait, as pointers from before it may no longer be valid.
    const DnsRecord* srv = find(since(), type_srv, instance, live);
    out.push_back({instance, srv->target, find(since(), type_txt, instance, live)->txt,
                   find(since(), type_a, srv->target, live)->address});
  }
  return out;
}

// Two computers, each in a network namespace of its own, and a phone whose namespace holds the
// bridge that joins them: one veth pair from each computer, enslaved to the bridge.
class TwoComputersTest : public ::testing::Test {
 protected:
  // The fixture is written for two: SetUp and both_found name the entries 0 and 1 directly, so
  // raising this number alone is not enough.
  static constexpr int computers = 2;

  void SetUp() override {
    phone_side_ = std::make_unique<NetnsThread>();
    for (auto& side : computer_sides_) side = std::make_unique<NetnsThread>();
    for (const auto* side : {phone_side_.get(), computer_sides_[0].get(), computer_sides_[1].get()}) {
      if (side->error() != 0) {
        GTEST_SKIP() << "cannot make a network namespace for the mDNS responder (needs root or CAP_SYS_ADMIN): "
                     << std::strerror(side->error());
      }
    }
    const std::string phone_tid = std::to_string(phone_side_->tid());
    for (int i = 0; i < computers; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(computer_sides_[i]->run([&] {
        // Each computer calls its end hv0, which is no clash in separate namespaces. The far ends
        // meet in the phone's namespace and need names of their own, port0 and port1.
        return ip({"link", "set", "lo", "up"}) == 0 &&
               ip({"link", "add", "hv0", "type", "veth", "peer", "name", "port" + n, "netns", phone_tid}) == 0 &&
               ip({"addr", "add", address(i) + "/24", "dev", "hv0"}) == 0 && ip({"link", "set", "hv0", "up"}) == 0;
      })) << "the veth pair of computer " << i << " could not be made with ip(8)";
    }
    const int fd = phone_side_->run([&] {
      // With the spanning tree protocol off, the ports forward at once instead of after a learning
      // delay, and without multicast snooping the bridge passes mDNS packets to every port.
      if (ip({"link", "set", "lo", "up"}) != 0 ||
          ip({"link", "add", "br0", "type", "bridge", "stp_state", "0", "mcast_snooping", "0"}) != 0) {
        return -1;
      }
      for (int i = 0; i < computers; ++i) {
        const std::string port = "port" + std::to_string(i);
        // A port joins the bridge before it is brought up, so it carries no traffic outside it.
        if (ip({"link", "set", port, "master", "br0"}) != 0 || ip({"link", "set", port, "up"}) != 0) return -1;
      }
      if (ip({"addr", "add", "169.254.20.100/24", "dev", "br0"}) != 0 || ip({"link", "set", "br0", "up"}) != 0) return -1;
      // Opened on the bridge itself, where the phone hears both computers.
      return Peer::open_socket("br0");
    });
    ASSERT_GE(fd, 0) << "the bridge or the phone's mDNS socket could not be made";
    phone_ = std::make_unique<Peer>(fd);
  }

  void TearDown() override {
    for (int i = 0; i < computers; ++i) {
      // Each adapter ends in its own namespace and before the thread that holds it. The checks
      // cover a SetUp that stopped halfway, after which TearDown still runs.
      if (computer_sides_[i] && computer_sides_[i]->error() == 0) computer_sides_[i]->run([&] { discovery_[i].reset(); });
    }
    phone_.reset();
    for (auto& side : computer_sides_) side.reset();
    phone_side_.reset();
  }

  static std::string address(int computer) { return "169.254.20." + std::to_string(computer + 1); }

  std::unique_ptr<NetnsThread> phone_side_;
  std::array<std::unique_ptr<NetnsThread>, computers> computer_sides_;
  std::array<std::unique_ptr<MdnsDiscovery>, computers> discovery_;
  std::unique_ptr<Peer> phone_;
};

// Computers that start at the same moment probe the same name together; whatever the tie-breaks
// give, they end under two names that a phone resolves, each to its own computer.
TEST_F(TwoComputersTest, StartingTogetherBothEndResolvableUnderTwoNames) {
  // The outcome depends on timing and on random host names, so one start would show only one of
  // the possible courses.
  constexpr int starts = 20;
  std::vector<long> times;
  for (int start = 0; start < starts; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    std::array<ServiceAnnouncement, computers> ours;
    // The fingerprints begin at 0x10 and 0x20, so the tags differ, while port and instance name
    // are the same for both and force the conflict.
    for (int i = 0; i < computers; ++i) ours[i] = new_announcement(48230, test_fingerprint(static_cast<uint8_t>(0x10 * (i + 1))));
    const size_t mark = phone_->heard.size();

    // Holds both computers back until each is about to announce, so that their probes overlap.
    std::latch together(computers);
    std::array<std::future<std::expected<void, std::string>>, computers> announced;
    for (int i = 0; i < computers; ++i) {
      discovery_[i] = std::make_unique<MdnsDiscovery>();
      // Each start needs a thread of its own here: run returns only when its function is done, and
      // that function waits at the latch for the other computer. Started one after the other from
      // the test thread, the first would never return.
      announced[i] = std::async(std::launch::async, [&, i] {
        return computer_sides_[i]->run([&] {
          together.arrive_and_wait();
          return discovery_[i]->announce(ours[i]);
        });
      });
    }
    const auto started = std::chrono::steady_clock::now();
    // Success here means only that the record was accepted; which names the two end up with is
    // settled on the link afterwards.
    for (auto& a : announced) ASSERT_TRUE(a.get().has_value());

    // Each computer found under a name of its own, with its own host, address and tag.
    const auto both_found = [&](const std::vector<Resolved>& found) {
      // An entry is matched by host, address and TXT together, so an instance that mixes the
      // records of both computers counts for neither. Both must be found, and under names that
      // differ even when case is ignored.
      std::array<const Resolved*, computers> which{};
      for (const Resolved& r : found) {
        for (int i = 0; i < computers; ++i) {
          std::vector<std::string> txt;
          for (const auto& [k, v] : ours[i].txt) txt.push_back(k + "=" + v);
          if (iequal(r.host, without_dot(ours[i].host_name)) && r.address == address(i) && r.txt == txt) which[i] = &r;
        }
      }
      return which[0] && which[1] && !iequal(which[0]->instance, which[1]->instance);
    };
    bool found = false;
    std::string last;
    // The limit is looked at between rounds, so a round that has begun is finished and may succeed
    // slightly after the 10 s.
    while (!found && std::chrono::steady_clock::now() < started + 10s) {
      const auto resolved = browse_and_resolve(*phone_);
      found = both_found(resolved);
      // Keeps just the latest round, which is the one that explains a failure.
      last.clear();
      for (const Resolved& r : resolved) last += "\n  " + r.instance + " -> " + r.host + " " + r.address;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(found) << "not both resolvable under two names within 10 s; last resolved:" << last << "\nheard:"
                       << describe(std::span<const DnsRecord>(phone_->heard).subspan(mark));
    // A start that never settled is left out of the times, so the printed count also tells how
    // many succeeded.
    if (found) times.push_back(took.count());

    // Both adapters end at the same time, and all of that is waited for before the next start
    // makes new ones.
    std::array<std::future<void>, computers> withdrawn;
    for (int i = 0; i < computers; ++i) {
      withdrawn[i] = std::async(std::launch::async, [&, i] { computer_sides_[i]->run([&] { discovery_[i].reset(); }); });
    }
    for (auto& w : withdrawn) w.get();
  }
  // Sorted so that the median and the slowest start can be read off the line; the figures are only
  // printed, and no check depends on them.
  std::sort(times.begin(), times.end());
  std::cout << "[ settled  ] " << times.size() << " of " << starts << " starts, resolved after (ms):";
  for (const long t : times) std::cout << ' ' << t;
  std::cout << '\n';
}

}  // namespace

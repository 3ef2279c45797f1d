/*
 * Drives a running server through real TLS clients over loopback and checks what comes back on the
 * wire, how the connection counts move, and what is logged. Each test gets a fixture that prepares
 * the gate's answers, starts the server and stops it afterwards; tests that need a paired phone
 * register its certificate fingerprint with the gate before connecting. Counts change on the
 * server's side, so tests wait for them with counts_become before relying on them. Connecting,
 * writing and reading report errors as values, and a read that ends in timed_out means the server
 * left the connection open.
 */
#include "server/serve.hpp"

#include <dirent.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "core/protocol.hpp"
#include "server/identity.hpp"
#include "server/runtime.hpp"
#include "serve_fixture.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ascii = holvane_base::ascii;
namespace gate = holvane_server::gate;
using namespace std::chrono_literals;
using holvane_core::protocol::Fingerprint;

// One response: its head and a body of Content-Length bytes; nothing when the stream ends or a
// read runs out of time first.
std::optional<std::string> read_response(TlsClient& c) {
  // Reading one byte at a time stops exactly at the blank line, so the body read below starts at
  // the first body byte and a later response on the same connection stays unread.
  std::string response;
  while (!response.ends_with("\r\n\r\n")) {
    auto [byte, ec] = c.read(1);
    if (ec) return std::nullopt;
    response += byte;
  }
  size_t length = 0;
  // The search runs on a lowered copy, but its position also fits the original, since lowering
  // ASCII keeps the length. The pattern is 18 characters long: 2 for the line break, 14 for the
  // name, 2 for the colon and space. stoul then stops at the carriage return. Without the header
  // the length stays 0.
  const size_t at = ascii::to_lower(response).find("\r\ncontent-length: ");
  if (at != std::string::npos) length = std::stoul(response.substr(at + 18));
  auto [body, ec] = c.read(length);
  if (ec) return std::nullopt;
  return response + body;
}

// A TCP connection from `source` whose every step ends within `limit`, not yet speaking TLS.
std::unique_ptr<TlsClient> connected_from(uint16_t port, const std::string& source, std::chrono::milliseconds limit = 5000ms) {
  // The result of connect_tcp is dropped, so a connection that failed or was turned away shows up
  // only in the caller's later reads or counts.
  auto c = std::make_unique<TlsClient>(TlsClientOptions{.timeout = limit, .source = source});
  c->connect_tcp(port);
  return c;
}

// Counts directory entries, which include "." and ".." and the descriptor opendir itself holds.
// Those extras are the same in each call, so only the difference between two results means
// anything. An unreadable directory gives 0.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

struct Server : ::testing::Test, ServedApi {
  void SetUp() override {
    // Both answers are set before serve(), so no request can reach the gate while it has none.
    gate->answer_pairs_with(holvane_core::protocol::device::PairOutcome{holvane_core::protocol::device::PairOutcome::Unavailable{}});
    gate->answer_unpairs_with(holvane_server::gate::UnpairOutcome::Failed);
    serve();
  }
  void TearDown() override { stop(); }
};

TEST_F(Server, AClientThatOffersOnlyTls12IsRefused) {
  TlsClient old({.max_version = TLS1_2_VERSION});
  // connect returns an error, so true here means the handshake failed. The second client, without
  // the version cap, shows that the version made the difference.
  EXPECT_TRUE(old.connect(port));
  TlsClient current;
  EXPECT_FALSE(current.connect(port));
}

TEST_F(Server, AnUnpairedConnectionServesOneRequestAndCloses) {
  const TestCert cert = make_test_cert();
  // The cast gives both list elements the same pointer type; a bare nullptr beside &cert would not
  // let the list's type be deduced. The two rounds cover no certificate and one the gate does not
  // know.
  for (const TestCert* presented : {static_cast<const TestCert*>(nullptr), &cert}) {
    TlsClient c({.cert = presented});
    ASSERT_FALSE(c.connect(port));
    // Both requests go out in one write, so the second is already on its way when the first is
    // answered and closing must discard it.
    ASSERT_FALSE(c.write("POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto [all, ended] = c.read_to_end();
    EXPECT_NE(ended, asio::error::timed_out);
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(all.rfind("HTTP/1.1 401 ", 0), 0u) << all;
    EXPECT_NE(ascii::to_lower(all).find("\r\nconnection: close\r\n"), std::string::npos) << all;
    EXPECT_NE(ascii::to_lower(all).find("\r\ndate: "), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n\r\n{\"error\":\"not_paired\"}"), std::string::npos) << all;
    // Starting at 5 skips the "HTTP/1.1" that opens the first response at 0; any further match
    // would be a second status line.
    EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "a second request was served: " << all;
  }
  EXPECT_EQ(gate->seen_count(), 0);
}

TEST_F(Server, APairedConnectionIsKeptAliveAndAnswersUnknownPathsAndMethods) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  TlsClient c({.cert = &cert});
  ASSERT_FALSE(c.connect(port));
  // Once recognised as paired, the connection counts towards the total but holds neither an
  // unpaired slot nor a per-address entry.
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0 && s.per_ip.empty(); }));

  ASSERT_FALSE(c.write("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = read_response(c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("HTTP/1.1 404 ", 0), 0u) << *first;
  EXPECT_NE(ascii::to_lower(*first).find("\r\ncontent-length: 0\r\n"), std::string::npos) << *first;
  // HTTP/1.1 connections persist by default, so a kept connection needs no Connection header.
  EXPECT_EQ(ascii::to_lower(*first).find("\r\nconnection:"), std::string::npos) << *first;

  ASSERT_FALSE(c.write("GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = read_response(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind("HTTP/1.1 405 ", 0), 0u) << *second;
  EXPECT_NE(ascii::to_lower(*second).find("\r\nallow: post\r\n"), std::string::npos) << *second;
  EXPECT_NE(ascii::to_lower(*second).find("\r\ndate: "), std::string::npos) << *second;

  // An absolute-form target is routed by its path.
  ASSERT_FALSE(c.write("GET https://holvane.local/v1/nothing?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto third = read_response(c);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rfind("HTTP/1.1 404 ", 0), 0u) << *third;
  // Three requests on one connection give three, so the gate is told of each request, not of each
  // connection, and unknown paths and wrong methods count too.
  EXPECT_EQ(gate->seen_count(), 3);

  // Asking to close is honoured with Connection: close.
  ASSERT_FALSE(c.write("GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto [last, ended] = c.read_to_end();
  EXPECT_NE(ended, asio::error::timed_out);
  EXPECT_NE(ascii::to_lower(last).find("\r\nconnection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
}

// A Transfer-Encoding the server does not read is refused before any route sees the request: its
// body, here a whole heartbeat, must never be parsed as a request of its own.
TEST_F(Server, ATransferEncodingOtherThanChunkedIsRefusedAndItsBodyNeverServed) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  // A complete request in its own right: if the server left these bytes unread on a kept
  // connection, they would parse cleanly and be answered.
  const std::string hidden = "POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // The last head names an unknown path. It must get 400 like the others, not 404, which shows the
  // framing check comes before routing.
  const std::vector<std::string> heads = {
      "POST /v1/heartbeat", "GET /v1/info", "POST /v1/pair", "POST /v1/unpair", "POST /v1/sync/manifest",
      "PUT /v1/sync/files/" + std::string(32, 'a') + "/a.bin?offset=0", "POST /v1/sync/commit", "GET /v1/nothing"};
  // The hidden request is 59 bytes long, so this header describes the body correctly. The request
  // must be refused even though its length could be known from it.
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::vector<std::string> framings = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: gzip\r\n" + length,
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\n",
  };
  // Two pairing states, eight heads and six framings make 96 fresh connections. The unpaired ones
  // must also get 400 rather than 401, so the framing is judged before the pairing.
  for (const bool paired : {true, false}) {
    for (const auto& head : heads) {
      for (const auto& framing : framings) {
        SCOPED_TRACE(testing::Message() << (paired ? "paired " : "unpaired ") << head << " | " << framing);
        TlsClient c({.cert = paired ? &cert : nullptr});
        ASSERT_FALSE(c.connect(port));
        ASSERT_FALSE(c.write(head + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + hidden));
        const auto [all, ended] = c.read_to_end();
        EXPECT_NE(ended, asio::error::timed_out);
        EXPECT_EQ(all.rfind("HTTP/1.1 400 ", 0), 0u) << all;
        EXPECT_NE(ascii::to_lower(all).find("\r\nconnection: close\r\n"), std::string::npos) << all;
        EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "the body was served as a request: " << all;
      }
    }
  }
  // A chunked body is still taken to its route.
  TlsClient c({.cert = &cert});
  ASSERT_FALSE(c.connect(port));
  // The capital letter checks that the coding name is matched without regard to case. The body is
  // just the zero-size chunk that ends a chunked message, so it is empty.
  ASSERT_FALSE(c.write("POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"));
  const auto reply = read_response(c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 204 ", 0), 0u) << *reply;
}

TEST_F(Server, AHeadOver16KiBEndsTheConnectionWithAnError) {
  holvane_base::log::ScopedCapture capture;
  TlsClient c;
  ASSERT_FALSE(c.connect(port));
  // The filler alone is 17 * 1024 = 17,408 bytes, already past the 16,384 that make 16 KiB.
  std::string head = "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  // The result is ignored because the server may answer and close before it has taken the whole
  // head.
  c.write(head);
  const auto [all, ended] = c.read_to_end();
  EXPECT_NE(ended, asio::error::timed_out);
  EXPECT_EQ(all.rfind("HTTP/1.1 431 ", 0), 0u) << all.substr(0, 200);
  // Waiting for the total to reach zero lets the server finish with the connection before the log
  // is read.
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
  EXPECT_EQ(capture.with_message("connection ended with an error").size(), 1u);
}

TEST_F(Server, SilentPeersLoseTheirSlotAfterTheHandshakeAndHeadLimits) {
  holvane_base::log::ScopedCapture capture;
  // One peer stays silent before TLS, the other after its handshake, so each runs into a different
  // limit. The clients' own 15 s must outlast both limits, or a client timeout would hide the
  // server's close.
  const auto raw = connected_from(port, "127.0.0.1", 15000ms);
  const auto tls = connected_from(port, "127.0.0.1", 15000ms);
  ASSERT_FALSE(tls->handshake());
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 2 && s.unpaired == 2; }, 2000ms));
  const auto start = std::chrono::steady_clock::now();
  // The reads run one after the other, but both clocks are already ticking on the server, so the
  // time measured is that of the later close, not the sum of the two.
  const auto raw_ended = raw->read_to_end().second;
  const auto tls_ended = tls->read_to_end().second;
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(raw_ended, asio::error::timed_out);
  EXPECT_NE(tls_ended, asio::error::timed_out);
  EXPECT_GE(waited, 9s);
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 0 && s.unpaired == 0 && s.per_ip.empty(); }));
  const auto timed_out = capture.with_message("TLS handshake timed out");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_TRUE(timed_out[0].field("peer").value_or("").starts_with("127.0.0.1:"));
  EXPECT_EQ(capture.with_message("connection ended with an error").size(), 1u);
}

TEST_F(Server, AdmissionRefusesPastTheLimitsBeforeAnyTls) {
  holvane_base::log::ScopedCapture capture;
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  // A paired connection takes no unpaired slot.
  TlsClient paired({.cert = &cert, .source = "127.0.0.2"});
  ASSERT_FALSE(paired.connect(port));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0; }));

  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connected_from(port, "127.0.0.2"));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 4; }));
  {
    // An empty read that ends without a timeout means the server closed the socket without sending
    // a byte, not even a TLS alert.
    const auto [got, ended] = connected_from(port, "127.0.0.2", 2000ms)->read_to_end();
    EXPECT_EQ(got, "");
    EXPECT_NE(ended, asio::error::timed_out) << "a fifth unpaired connection from one address was kept";
  }
  // Three more addresses with four connections each add 12 to the 4 already open, reaching 16
  // without any address passing its own limit.
  for (int host = 3; host <= 5; ++host) {
    for (int i = 0; i < 4; ++i) idle.push_back(connected_from(port, "127.0.0." + std::to_string(host)));
  }
  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 16; }));
  {
    // This address has no other connection, so only the overall unpaired limit can refuse it.
    const auto [got, ended] = connected_from(port, "127.0.0.6", 2000ms)->read_to_end();
    EXPECT_EQ(got, "");
    EXPECT_NE(ended, asio::error::timed_out) << "a seventeenth unpaired connection was kept";
  }
  std::vector<std::string> reasons;
  for (const auto& e : capture.with_message("refused a connection: limit reached")) reasons.push_back(e.field("reason").value_or(""));
  EXPECT_EQ(reasons, (std::vector<std::string>{"PerIp", "Unpaired"}));

  // Destroying the clients closes their sockets, and the server must then give back their slots
  // while the paired connection stays counted.
  idle.clear();
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0 && s.per_ip.empty(); }));
}

TEST_F(Server, AtSixtyFourConnectionsEvenAPairedPhoneIsRefused) {
  holvane_base::log::ScopedCapture capture;
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  std::vector<std::unique_ptr<TlsClient>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<TlsClient>(TlsClientOptions{.cert = &cert, .source = "127.0.1." + std::to_string(i + 1)}));
    ASSERT_FALSE(open.back()->connect(port)) << i;
  }
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 64 && s.unpaired == 0; }));
  TlsClient extra({.cert = &cert, .timeout = 2000ms, .source = "127.0.2.1"});
  EXPECT_TRUE(extra.connect(port));
  const auto refused = capture.with_message("refused a connection: limit reached");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("reason"), "Total");
}

// Bounded in count and time: 1,000 connection attempts from loopback, most of them idle or
// half-finished handshakes. The server must keep serving paired phones and give back every
// descriptor.
TEST_F(Server, AFloodOfIdleAndHalfFinishedConnectionsLeavesNothingBehind) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  // Made before counting: its event loop's descriptors are not the server's.
  TlsClient phone({.cert = &cert, .source = "127.0.0.9"});
  const size_t descriptors_before = open_descriptors();

  const auto flood_start = std::chrono::steady_clock::now();
  size_t attempts = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<TlsClient>> wave;
    for (int i = 0; i < 50; ++i, ++attempts) {
      auto c = connected_from(port, "127.0." + std::to_string(3 + round) + "." + std::to_string(1 + i), 200ms);
      // The length is given because the bytes include zeros; without it the string would end after
      // the fourth byte. In each wave 10 clients send this and 8 send garbage, two of them (0 and
      // 35) both, which leaves 34 silent.
      if (i % 5 == 0) c->write(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello cut short
      if (i % 7 == 0) c->write("garbage that is not TLS");
      wave.push_back(std::move(c));
    }
    // The wave stays open during this pause and is dropped all at once when the round ends.
    std::this_thread::sleep_for(20ms);
  }
  const auto flood_time = std::chrono::steady_clock::now() - flood_start;

  // The phone connects only after the flood's slots are free, so the time below measures a
  // recovered server, not one still full.
  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 0; }));
  const auto served_start = std::chrono::steady_clock::now();
  ASSERT_FALSE(phone.connect(port));
  ASSERT_FALSE(phone.write("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = read_response(phone);
  const auto served_in = std::chrono::steady_clock::now() - served_start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_LT(served_in, 1s);
  std::printf("flood: %zu attempts in %lld ms; a paired phone served %lld ms after the slots freed\n", attempts,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served_in).count()));

  phone.write("GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  phone.read_to_end();
  // The server must be done with the phone's connection before descriptors are counted, or its end
  // would be counted as well. The one extra allowed below is the phone's socket, which was not yet
  // open at the first count.
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
  // The phone's own socket is still open here.
  EXPECT_LE(open_descriptors(), descriptors_before + 1);
}

TEST_F(Server, DroppingTheHandleStopsAcceptingButKeepsOpenConnections) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  TlsClient c({.cert = &cert});
  ASSERT_FALSE(c.connect(port));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1; }));
  handle.reset();
  bool refused = false;
  // The listener may take a moment to close after the handle is dropped, so an early attempt can
  // still get through. Up to 100 attempts, 20 ms apart, are made until one fails.
  for (int i = 0; i < 100 && !refused; ++i) {
    TlsClient late({.timeout = 500ms, .source = "127.0.0.1"});
    refused = static_cast<bool>(late.connect_tcp(port));
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  // The connection opened before the reset must still carry a full request and response, not
  // merely stay open.
  ASSERT_FALSE(c.write("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = read_response(c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 404 ", 0), 0u);
}

}  // namespace

/*
 * Sends requests for the info, heartbeat and unpair endpoints through the API router with a test
 * gate, and checks the reply, the calls the gate received and whether the body was read. InfoTest
 * owns the gate and the router; its send overloads build a request, attach a body and run the
 * handler to its end. The info and unpair tests walk tables of cases. The gate's counters add up
 * over the requests of one test, so expected totals grow with the number of sends.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/api.hpp"
#include "http_fixture.hpp"

namespace {

namespace api = holvane_server::api;
namespace http = holvane_server::http;
namespace log = holvane_base::log;
using holvane_server::gate::PeerDevice;
using holvane_server::gate::UnpairOutcome;
using Kind = holvane_server::http::Frame::Kind;

const auto kPaired = test_fingerprint(1);
const auto kStranger = test_fingerprint(100);

class InfoTest : public testing::Test {
 protected:
  InfoTest() { gate->add_paired(kPaired); }

  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  // Members are initialised in the order they are declared, so gate must stay above router, which
  // is built from it. The constructor body runs last and pairs kPaired once both exist.
  std::shared_ptr<const api::Router> router = api::router({gate, {}});

  http::Response send(std::string method, std::string target, http::Body& body, std::optional<PeerDevice> peer) {
    http::Request request = make_request(std::move(method), std::move(target), std::move(peer));
    // The request holds just a pointer, so the body must outlive run_coro; callers keep it as a
    // local and can inspect it afterwards.
    request.body = &body;
    return run_coro(router->handle(request));
  }
  http::Response send(std::string method, std::string target, std::optional<PeerDevice> peer) {
    MemoryBody body(std::vector<std::string>{});
    return send(std::move(method), std::move(target), body, std::move(peer));
  }
};

// The handlers of these three endpoints write no log line of their own.
void expect_no_api_lines(const log::ScopedCapture& capture) {
  for (const auto& e : capture.events()) EXPECT_NE(e.target, "holvane_server::api") << e.message;
}

// asked holds the fingerprints the gate should be asked about for one request; it is empty where
// the peer brings no certificate, as there is nothing to look up.
struct InfoCase {
  std::string name;
  std::optional<PeerDevice> peer;
  std::string body;
  std::vector<holvane_core::protocol::Fingerprint> asked;
};

const std::vector<InfoCase> kInfo = {
    {"NoPeer", std::nullopt, R"({"v":1})", {}},
    {"NoCertificate", loopback_peer(std::nullopt), R"({"v":1})", {}},
    {"Unpaired", loopback_peer(kStranger), R"({"v":1})", {kStranger}},
    {"Paired", loopback_peer(kPaired), R"({"v":1,"name":"test desktop"})", {kPaired}},
};

class InfoAnswerTest : public InfoTest, public testing::WithParamInterface<InfoCase> {};

TEST_P(InfoAnswerTest, TellsTheVersionToAllAndTheNameOnlyToAPairedPhone) {
  const InfoCase& c = GetParam();
  for (const std::string method : {"GET", "HEAD"}) {
    log::ScopedCapture capture;
    MemoryBody body({"ignored"});
    const http::Response r = send(method, "/v1/info?x=1", body, c.peer);
    EXPECT_EQ(r.status, 200u) << method;
    // At this level a HEAD reply still carries the body, so the expectation is the same as for
    // GET.
    EXPECT_EQ(r.body, c.body) << method;
    EXPECT_EQ(r.header("content-type"), "application/json") << method;
    EXPECT_EQ(r.header("connection"), "close") << method;
    EXPECT_EQ(body.calls(), 0) << method;
    expect_no_api_lines(capture);
  }
  // Two methods were sent, so the expected lookups appear twice. For Paired that is two lookups
  // and 1 * 2 = 2 reads of the desktop name; for Unpaired it is two lookups and 0 reads.
  std::vector<holvane_core::protocol::Fingerprint> twice = c.asked;
  twice.insert(twice.end(), c.asked.begin(), c.asked.end());
  EXPECT_EQ(gate->is_paired_calls(), twice);
  EXPECT_EQ(gate->desktop_name_calls(), static_cast<int>(c.asked.size() == 1 && c.asked[0] == kPaired) * 2);
  EXPECT_EQ(gate->seen_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Info, InfoAnswerTest, testing::ValuesIn(kInfo), [](const testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

TEST_F(InfoTest, TheNameIsWrittenAsAJsonString) {
  gate->set_desktop_name("Bea's \"desk\"\\\x01\xC3\xA9");
  EXPECT_EQ(send("GET", "/v1/info", loopback_peer(kPaired)).body, "{\"v\":1,\"name\":\"Bea's \\\"desk\\\"\\\\\\u0001\xC3\xA9\"}");
}

TEST_F(InfoTest, HeartbeatAnswers204WithNothingWhateverItIsSent) {
  for (const std::string sent : {"", "{\"x\":1}"}) {
    log::ScopedCapture capture;
    MemoryBody body({sent});
    const http::Response r = send("POST", "/v1/heartbeat", body, loopback_peer(kPaired));
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(body.calls(), 0);
    expect_no_api_lines(capture);
  }
  // Its only effect is the middleware's, once per request.
  EXPECT_EQ(gate->seen_count(), 2);
}

struct UnpairCase {
  std::string name;
  std::vector<std::string> chunks;
  Kind last;
  bool chunked;
  std::optional<UnpairOutcome> outcome;
  unsigned status;
  std::string code;  // empty for 204
  bool reaches_gate;
  bool read_anything;
};

// The refused bodies come with an Acknowledged outcome, so a request that wrongly got through
// would show as 204 and as an unpair call. A declared length of one byte is refused unread; a
// chunked body has to be read before its byte is known.
const std::vector<UnpairCase> kUnpair = {
    {"Acknowledged", {}, Kind::End, false, UnpairOutcome::Acknowledged, 204, "", true, true},
    {"AcknowledgedChunkedEmpty", {}, Kind::End, true, UnpairOutcome::Acknowledged, 204, "", true, true},
    {"NotAcknowledged", {}, Kind::End, false, UnpairOutcome::Failed, 503, "unavailable", true, true},
    {"DeclaredOneByte", {"x"}, Kind::End, false, UnpairOutcome::Acknowledged, 413, "too_large", false, false},
    {"ChunkedOneByte", {"x"}, Kind::End, true, UnpairOutcome::Acknowledged, 413, "too_large", false, true},
    {"Stalled", {}, Kind::TimedOut, true, UnpairOutcome::Acknowledged, 408, "timeout", false, true},
    {"Broken", {}, Kind::Broken, true, UnpairOutcome::Acknowledged, 400, "invalid_request", false, true},
};

class UnpairTest : public InfoTest, public testing::WithParamInterface<UnpairCase> {};

TEST_P(UnpairTest, TakesOnlyAnEmptyBodyAndReportsTheDesktopsAnswer) {
  const UnpairCase& c = GetParam();
  gate->answer_unpairs_with(c.outcome);
  log::ScopedCapture capture;
  MemoryBody body(c.chunks, c.last);
  if (c.chunked) body.announce(std::nullopt, true);
  const http::Response r = send("POST", "/v1/unpair", body, loopback_peer(kPaired));
  EXPECT_EQ(r.status, c.status);
  if (c.code.empty()) {
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.headers.empty());
  } else {
    EXPECT_EQ(r.body, R"({"error":")" + c.code + R"("})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Unlike the info reply, neither success nor refusal here asks to close the connection.
  EXPECT_FALSE(r.header("connection"));
  EXPECT_EQ(gate->unpair_calls(), c.reaches_gate ? std::vector{kPaired} : std::vector<holvane_core::protocol::Fingerprint>{});
  EXPECT_EQ(body.calls() > 0, c.read_anything);
  expect_no_api_lines(capture);
}

INSTANTIATE_TEST_SUITE_P(Unpair, UnpairTest, testing::ValuesIn(kUnpair), [](const testing::TestParamInfo<UnpairCase>& info) { return info.param.name; });

TEST_F(InfoTest, UnpairWithoutAClientFingerprintIsNotPaired) {
  gate->answer_unpairs_with(UnpairOutcome::Acknowledged);
  const api::SyncState state{gate, {}};
  // Covers both ways to lack a fingerprint: no peer at all, and a peer without a certificate. The
  // handler is called directly, not through the router, so the 401 comes from its own check.
  for (const auto& peer : {std::optional<PeerDevice>{}, std::optional<PeerDevice>(loopback_peer(std::nullopt))}) {
    MemoryBody body(std::vector<std::string>{});
    http::Request request = make_request("POST", "/v1/unpair", peer);
    request.body = &body;
    const http::Response r = run_coro(api::unpair(request, state));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"not_paired"})");
    EXPECT_EQ(body.calls(), 0);
  }
  EXPECT_TRUE(gate->unpair_calls().empty());
}

}  // namespace

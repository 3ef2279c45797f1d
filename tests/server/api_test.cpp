/*
 * Checks the server's request routing in one process, without a socket: hand-built requests run to
 * completion through the router and are judged by the answer, the calls a recording gate saw and
 * the captured log. On a guarded path the gate is asked about the peer's fingerprint and a paired
 * device is marked seen, even when the answer is then 404 or 405; the two open paths skip both
 * steps and close the connection. RouterTest sends through the real route table, while
 * CustomRouter takes handlers written inside a test. A log capture has to exist before the request
 * is sent, or the refusal line is missed.
 */
#include "server/api.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "http_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace api = holvane_server::api;
namespace http = holvane_server::http;
namespace log = holvane_base::log;
using holvane_server::gate::PeerDevice;
using namespace std::string_literals;

// Has to match the router's message exactly. The open-path test expects no such line, which would
// hold for any wrong text, so the guarded tests that expect exactly one line are what keep this
// constant honest.
constexpr std::string_view kRefusedLine = "refused a request from an unpaired peer";

// The fingerprint the routers' gates are told about; kStranger is never added to a gate, so a
// request carrying it is one whose certificate is known but not paired.
const auto kPaired = test_fingerprint(1);
const auto kStranger = test_fingerprint(100);

// The states a request can arrive in, from no peer information at all, through an address without
// a fingerprint, to a fingerprint the gate knows or does not know.
enum class Peer { None, NoCertificate, Unpaired, Paired };

std::optional<PeerDevice> peer_of(Peer peer) {
  switch (peer) {
    case Peer::None:
      return std::nullopt;
    case Peer::NoCertificate:
      return loopback_peer(std::nullopt);
    case Peer::Unpaired:
      return loopback_peer(kStranger);
    case Peer::Paired:
      return loopback_peer(kPaired);
  }
  // Reached only by a value outside the enumerators. Without a default label a compiler can still
  // warn when a new enumerator is missing from the switch.
  return std::nullopt;
}

// The result becomes part of a test name, where googletest accepts only letters, digits and
// underscores. The fallback "?" is not a valid name, so an enumerator forgotten here shows up when
// the suite is registered.
std::string peer_name(Peer peer) {
  switch (peer) {
    case Peer::None:
      return "NoPeer";
    case Peer::NoCertificate:
      return "NoCertificate";
    case Peer::Unpaired:
      return "Unpaired";
    case Peer::Paired:
      return "Paired";
  }
  return "?";
}

// The real route table over a recording gate.
class RouterTest {
 public:
  // gate_ is declared before router_ and so is ready when the router takes its share of it. The
  // empty second member leaves the router without sync state, which is why the sync routes in
  // kRoutes answer 501.
  RouterTest() : gate_(std::make_shared<TestGate>()), router_(api::router({gate_, {}})) { gate_->add_paired(kPaired, {.device_id = std::string(32, 'a')}); }

  http::Response send(std::string method, std::string target, Peer peer, std::string body = {}) {
    return send(std::move(method), std::move(target), peer_of(peer), std::move(body));
  }
  // An empty body becomes a body with no chunks at all, any other text a single chunk. The request
  // is driven to its end before the function returns, so the caller gets a finished response.
  http::Response send(std::string method, std::string target, std::optional<PeerDevice> peer, std::string body = {}) {
    http::Request request = make_request(std::move(method), std::move(target), std::move(peer));
    MemoryBody sent(body.empty() ? std::vector<std::string>{} : std::vector<std::string>{body});
    // The request holds a plain pointer to a local. That works because run_coro finishes the
    // handler before `sent` goes out of scope.
    request.body = &sent;
    return run_coro(router_->handle(request));
  }

  TestGate& gate() { return *gate_; }

 private:
  std::shared_ptr<TestGate> gate_;
  std::shared_ptr<const api::Router> router_;
};

// Compares the exact bytes of the body, not parsed JSON. The checks are EXPECTs, so a caller goes
// on with its own checks after a mismatch.
void expect_not_paired(const http::Response& r) {
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"not_paired"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

struct Sent {
  std::string method;
  std::string target;
};

// Requests to guarded paths, known or not, with right and wrong methods.
const std::vector<Sent> kGuarded = {
    {"POST", "/v1/heartbeat"},
    {"GET", "/v1/heartbeat"},
    {"POST", "/v1/unpair"},
    {"POST", "/v1/sync/manifest"},
    {"POST", "/v1/sync/commit"},
    {"PUT", "/v1/sync/files/0123456789abcdef0123456789abcdef/DCIM/a.jpg?offset=0"},
    {"GET", "/no/such/path"},
    {"GET", "/"},
    {"GET", "/v1/info/"},
    {"POST", "/v1/pair/"},
    {"GET", "/V1/INFO"},
};

// Each of the 3 peer states without a pairing meets each of the 11 guarded requests, which gives
// 33 cases.
class UnpairedGuardTest : public testing::TestWithParam<std::tuple<Peer, Sent>> {};

TEST_P(UnpairedGuardTest, AnswersNotPairedWithoutRunningTheRoute) {
  const auto& [peer, sent] = GetParam();
  RouterTest t;
  log::ScopedCapture capture;
  const http::Response r = t.send(sent.method, sent.target, peer);
  expect_not_paired(r);
  EXPECT_FALSE(r.header("connection"));
  // A GET of /v1/heartbeat has the wrong method, yet an unpaired peer gets the same 401 as for an
  // unknown path. An Allow header would tell it that the route exists.
  EXPECT_FALSE(r.header("allow"));
  EXPECT_TRUE(t.gate().seen_calls().empty());
  // Without a fingerprint there is nothing to look up, so the peer is refused with no gate call; a
  // stranger's fingerprint costs exactly one.
  EXPECT_EQ(t.gate().is_paired_calls().size(), peer == Peer::Unpaired ? 1u : 0u);

  const auto lines = capture.with_message(kRefusedLine);
  // Has to be an ASSERT, because the lines below read lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "holvane_server::gate");
  // The log holds the path without its query: "/v1/unpair" stays whole because find gives npos,
  // while a target ending in "a.jpg?offset=0" is cut after "a.jpg".
  const std::string path = sent.target.substr(0, sent.target.find('?'));
  EXPECT_EQ(lines[0].field("path"), path);
  // A missing certificate does not hide the address: both peers made by loopback_peer are logged
  // with it, and only a request with no peer at all is logged as None.
  EXPECT_EQ(lines[0].field("peer"), peer == Peer::None ? "None" : "Some(127.0.0.1:50000)");
}

INSTANTIATE_TEST_SUITE_P(Router, UnpairedGuardTest, testing::Combine(testing::Values(Peer::None, Peer::NoCertificate, Peer::Unpaired), testing::ValuesIn(kGuarded)),
                         [](const testing::TestParamInfo<std::tuple<Peer, Sent>>& info) {
                           // Targets hold slashes and other characters a test name may not have,
                           // so the running index tells the cases apart: the first target is
                           // NoPeer_0, NoCertificate_11 and Unpaired_22.
                           return peer_name(std::get<0>(info.param)) + "_" + std::to_string(info.index);
                         });

// One request and the answer a paired device gets for it. The rows serve two suites: all of them
// run as a paired peer, and the ones with `close` set run again for the other peer states.
struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  unsigned status;
  // The Allow header expected with a 405; nullopt means the header has to be absent, not empty.
  std::optional<std::string> allow;
  // Doubles as the mark of an open path, because open_cases picks its rows by it. A new open route
  // with this left false would not be tested for unpaired peers.
  bool close;
  // 1 on a guarded path whatever the status, 0 on an open one. The middleware's own `is_paired`
  // call is counted by the same number.
  size_t seen;  // for a paired peer
  std::string body = {};  // the answer's; a JSON one comes with its content type
  std::string sent = {};  // the request's body
  bool handler_asks = false;  // the handler asks `is_paired` itself (info, given a fingerprint)
};

// 501 is the answer of a sync route on a router without sync state: the request reached it.
const std::vector<RouteCase> kRoutes = {
    {"UnknownPath", "GET", "/no/such/path", 404, std::nullopt, false, 1},
    {"WrongMethodOnHeartbeat", "GET", "/v1/heartbeat", 405, "POST", false, 1},
    {"Heartbeat", "POST", "/v1/heartbeat", 204, std::nullopt, false, 1},
    // One body byte is refused before the desktop is asked.
    {"Unpair", "POST", "/v1/unpair", 413, std::nullopt, false, 1, R"({"error":"too_large"})", "x"},
    {"Manifest", "POST", "/v1/sync/manifest", 501, std::nullopt, false, 1},
    {"Commit", "POST", "/v1/sync/commit", 501, std::nullopt, false, 1},
    {"Upload", "PUT", "/v1/sync/files/0123456789abcdef0123456789abcdef/DCIM/Camera/a.jpg?offset=0", 501, std::nullopt, false, 1},
    {"UploadWrongMethod", "POST", "/v1/sync/files/s/a.jpg", 405, "PUT", false, 1},
    {"UploadWithoutPath", "PUT", "/v1/sync/files/s", 404, std::nullopt, false, 1},
    {"UploadWithEmptyPath", "PUT", "/v1/sync/files/s/", 404, std::nullopt, false, 1},
    {"UploadWithEmptySession", "PUT", "/v1/sync/files//a.jpg", 404, std::nullopt, false, 1},
    {"QueryIgnoredOnGuardedPath", "POST", "/v1/heartbeat?x=1", 204, std::nullopt, false, 1},
    {"TrailingSlashIsAnotherPath", "POST", "/v1/heartbeat/", 404, std::nullopt, false, 1},
    {"PathsAreCaseSensitive", "POST", "/V1/heartbeat", 404, std::nullopt, false, 1},
    {"PathsAreNotDecoded", "POST", "/v1/%68eartbeat", 404, std::nullopt, false, 1},
    {"MethodsAreCaseSensitive", "post", "/v1/heartbeat", 405, "POST", false, 1},
    {"Info", "GET", "/v1/info", 200, std::nullopt, true, 0, R"({"v":1,"name":"test desktop"})", "", true},
    {"InfoHead", "HEAD", "/v1/info", 200, std::nullopt, true, 0, R"({"v":1,"name":"test desktop"})", "", true},
    {"InfoWithQuery", "GET", "/v1/info?lang=de", 200, std::nullopt, true, 0, R"({"v":1,"name":"test desktop"})", "", true},
    {"InfoWrongMethod", "POST", "/v1/info", 405, "GET, HEAD", true, 0},
    {"InfoWithTrailingSlashIsGuarded", "GET", "/v1/info/", 404, std::nullopt, false, 1},
    // An empty body is no pair request, and a request without a certificate is refused before it.
    {"Pair", "POST", "/v1/pair", 400, std::nullopt, true, 0, R"({"error":"invalid_request"})"},
    {"PairWrongMethod", "GET", "/v1/pair", 405, "POST", true, 0},
    {"EncodedInfoIsGuarded", "GET", "/v1/%69nfo", 404, std::nullopt, false, 1},
};

class PairedRouteTest : public testing::TestWithParam<RouteCase> {};

// Even a 404 or a 405 counts as a sign of life from the device, so the expected gate calls depend
// on the path being guarded and not on the route being found.
TEST_P(PairedRouteTest, RoutesAndMarksTheDeviceSeenOncePerGuardedRequest) {
  const RouteCase& c = GetParam();
  RouterTest t;
  const http::Response r = t.send(c.method, c.target, Peer::Paired, c.sent);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("allow"), c.allow);
  if (c.close) {
    EXPECT_EQ(r.header("connection"), "close");
  } else {
    EXPECT_FALSE(r.header("connection"));
  }
  if (!c.body.empty()) {
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Adds up the headers the row expects, so an extra one fails the test: Heartbeat 0 + 0 + 0 = 0,
  // Unpair 0 + 0 + 1 = 1, InfoWrongMethod 1 + 1 + 0 = 2.
  EXPECT_EQ(r.headers.size(), size_t{c.allow.has_value()} + size_t{c.close} + size_t{!c.body.empty()});
  EXPECT_EQ(t.gate().seen_calls(), std::vector(c.seen, kPaired));
  // The middleware asks once on a guarded path and the info handler once on its own account:
  // Heartbeat 1 + 0 = 1, Info 0 + 1 = 1, InfoWrongMethod 0 + 0 = 0 because its handler does not
  // run.
  EXPECT_EQ(t.gate().is_paired_calls(), std::vector(c.seen + size_t{c.handler_asks}, kPaired));
}

INSTANTIATE_TEST_SUITE_P(Router, PairedRouteTest, testing::ValuesIn(kRoutes), [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

class UnpairedOpenPathTest : public testing::TestWithParam<std::tuple<Peer, RouteCase>> {};

// The open paths pass every peer through the middleware without a gate call; only the info handler
// asks about a fingerprint it was given.
TEST_P(UnpairedOpenPathTest, PassesWithoutAGateCallAndCloses) {
  const auto& [peer, c] = GetParam();
  RouterTest t;
  log::ScopedCapture capture;
  const http::Response r = t.send(c.method, c.target, peer, c.sent);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("allow"), c.allow);
  EXPECT_EQ(r.header("connection"), "close");
  // The vector holds one kStranger or nothing. Info sent by a stranger gives one call; the same
  // row without a certificate gives none, and neither does PairWrongMethod for any peer.
  EXPECT_EQ(t.gate().is_paired_calls(), std::vector(size_t{c.handler_asks && peer == Peer::Unpaired}, kStranger));
  EXPECT_TRUE(t.gate().seen_calls().empty());
  EXPECT_TRUE(capture.with_message(kRefusedLine).empty());
}

// Selecting from kRoutes means a row added there with `close` set is tested for unpaired peers as
// well, without a second table to keep in step.
std::vector<RouteCase> open_cases() {
  std::vector<RouteCase> out;
  for (const auto& c : kRoutes) {
    if (c.close) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Router, UnpairedOpenPathTest,
                         testing::Combine(testing::Values(Peer::None, Peer::NoCertificate, Peer::Unpaired), testing::ValuesIn(open_cases())),
                         [](const testing::TestParamInfo<std::tuple<Peer, RouteCase>>& info) {
                           return peer_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// The pairing answer must not be remembered between requests. The second request asks the gate
// again, which makes two `is_paired` calls, and it is refused before the device is marked seen,
// which leaves that count at 1.
TEST(Router, ADeviceRemovedOnTheDesktopIsRefusedOnItsNextRequest) {
  RouterTest t;
  EXPECT_EQ(t.send("POST", "/v1/heartbeat", Peer::Paired).status, 204u);
  t.gate().remove_paired(kPaired);
  expect_not_paired(t.send("POST", "/v1/heartbeat", Peer::Paired));
  EXPECT_EQ(t.gate().seen_calls().size(), 1u);
  EXPECT_EQ(t.gate().is_paired_calls().size(), 2u);
}

struct LoggedPeerCase {
  std::string name;
  std::optional<PeerDevice> peer;
  std::string shown;
};

class LoggedPeerTest : public testing::TestWithParam<LoggedPeerCase> {};

// Pins the order, names and kinds of the fields as well as the peer's text, where the guarded test
// above looks fields up by name only.
TEST_P(LoggedPeerTest, WritesThePeerInDebugForm) {
  RouterTest t;
  log::ScopedCapture capture;
  expect_not_paired(t.send("POST", "/v1/heartbeat", GetParam().peer));
  const auto lines = capture.with_message(kRefusedLine);
  ASSERT_EQ(lines.size(), 1u);
  // Both the count and the lines before it are ASSERTs, since the checks below index fields 0 and
  // 1.
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name, "peer");
  EXPECT_EQ(lines[0].fields[0].kind, log::ValueKind::Display);
  EXPECT_EQ(lines[0].fields[0].text, GetParam().shown);
  EXPECT_EQ(lines[0].fields[1].name, "path");
  EXPECT_EQ(lines[0].fields[1].kind, log::ValueKind::Str);
}

// An IPv6 address stands in brackets so that the port's colon can be told from the address's own,
// and a scope stays inside them as a number: scope 1 and port 5 give [fe80::1%1]:5. The
// fingerprint of the IPv4 case does not appear in the text.
INSTANTIATE_TEST_SUITE_P(
    Router, LoggedPeerTest,
    testing::Values(LoggedPeerCase{"NoPeer", std::nullopt, "None"},
                    LoggedPeerCase{"IPv4", PeerDevice{{asio::ip::make_address("192.168.1.7"), 41000}, kStranger}, "Some(192.168.1.7:41000)"},
                    LoggedPeerCase{"IPv6", PeerDevice{{asio::ip::make_address("::1"), 8443}, std::nullopt}, "Some([::1]:8443)"},
                    LoggedPeerCase{"IPv6WithScope", PeerDevice{{asio::ip::make_address("fe80::1%1"), 5}, std::nullopt}, "Some([fe80::1%1]:5)"}),
    [](const testing::TestParamInfo<LoggedPeerCase>& info) { return info.param.name; });

struct CapCase {
  std::string name;
  std::string path;
  size_t logged;  // bytes of the path in the log line
};

class LoggedPathCapTest : public testing::TestWithParam<CapCase> {};

// The expected text is a plain prefix of the path, so a marker such as an ellipsis after the cut
// would fail the test too.
TEST_P(LoggedPathCapTest, KeepsAboutTheFirst512BytesOnACharacterBoundary) {
  RouterTest t;
  log::ScopedCapture capture;
  expect_not_paired(t.send("GET", GetParam().path, Peer::None));
  const auto lines = capture.with_message(kRefusedLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("path"), GetParam().path.substr(0, GetParam().logged));
}

// Short is 1 + 511 = 512 bytes and is kept whole; Long is 4001 and is cut to 512. In
// SplitCharacter the two-byte character occupies offsets 511 and 512, so a cut at 512 would keep
// only its first byte, and the line ends at 511 instead.
INSTANTIATE_TEST_SUITE_P(Router, LoggedPathCapTest,
                         testing::Values(CapCase{"Short", "/" + std::string(511, 'a'), 512}, CapCase{"Long", "/" + std::string(4000, 'a'), 512},
                                         CapCase{"SplitCharacter", "/" + std::string(510, 'a') + "\xC3\xA9" + "tail", 511}),
                         [](const testing::TestParamInfo<CapCase>& info) { return info.param.name; });

// A router over hand-written handlers, for what the stubs cannot show.
struct CustomRouter {
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::unique_ptr<api::Router> router;

  // Pairs kPaired before the router exists. The struct keeps its own share of the gate, so a test
  // can read the recorded calls after a request.
  explicit CustomRouter(std::vector<api::Router::Route> routes) {
    gate->add_paired(kPaired);
    router = std::make_unique<api::Router>(api::SyncState{gate, {}}, std::move(routes));
  }
  http::Response send(http::Request request) { return run_coro(router->handle(request)); }
};

// The lambda is a coroutine and reads `response` from its closure while it runs, so the handler
// has to outlive the call. The router holds it, and CustomRouter::send finishes each call before
// returning. Every call hands out a fresh copy.
api::Handler answering(http::Response response) {
  return [response](http::Request&, const api::SyncState&) -> asio::awaitable<http::Response> { co_return response; };
}

struct OpenAnswerCase {
  std::string name;
  http::Response given;
};

class OpenPathCloseTest : public testing::TestWithParam<OpenAnswerCase> {};

// Each path gets a router with a single route that accepts POST. The peer has no certificate, so
// an answer coming through at all also shows that the path is open.
TEST_P(OpenPathCloseTest, ReplacesAnyConnectionHeaderWithCloseWhateverTheStatus) {
  for (const std::string path : {"/v1/info", "/v1/pair"}) {
    CustomRouter r({{path, {"GET", "POST"}, answering(GetParam().given)}});
    const http::Response got = r.send(make_request("POST", path, loopback_peer(std::nullopt)));
    EXPECT_EQ(got.status, GetParam().given.status) << path;
    EXPECT_EQ(got.body, GetParam().given.body) << path;
    // Counted by hand because header() reports just the first match. In KeepAliveReplaced the
    // handler gives two connection headers in different case, and exactly one may be left, saying
    // close.
    size_t connection_headers = 0;
    for (const auto& [name, value] : got.headers) {
      if (name == "connection" || name == "Connection") {
        ++connection_headers;
        EXPECT_EQ(value, "close") << path;
      }
    }
    EXPECT_EQ(connection_headers, 1u) << path;
  }
}

http::Response with_headers(http::Response r, http::Headers extra) {
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

INSTANTIATE_TEST_SUITE_P(Router, OpenPathCloseTest,
                         testing::Values(OpenAnswerCase{"Ok", http::Response{.status = 200, .body = "{}"}},
                                         OpenAnswerCase{"TooManyAttempts", with_headers(api::error_response(429, "too_many_attempts"), {{"retry-after", "30"}})},
                                         OpenAnswerCase{"KeepAliveReplaced", http::Response{.status = 200, .headers = {{"Connection", "keep-alive"}, {"connection", "upgrade"}}}},
                                         OpenAnswerCase{"ServerError", http::Response{.status = 503}}),
                         [](const testing::TestParamInfo<OpenAnswerCase>& info) { return info.param.name; });

TEST(Router, SeenComesBeforeTheHandlerAndOnceEvenWhenTheHandlerRefuses) {
  std::vector<size_t> seen_at_entry;
  // The handler keeps a reference to seen_at_entry, which is therefore declared before the router.
  CustomRouter r({{"/v1/heartbeat", {"POST"}, [&](http::Request&, const api::SyncState& state) -> asio::awaitable<http::Response> {
                     // The state shows the gate by its general type. The cast holds because
                     // CustomRouter puts a TestGate there.
                     seen_at_entry.push_back(static_cast<TestGate&>(*state.gate).seen_calls().size());
                     co_return api::error_response(400, "invalid_request");
                   }}});
  const http::Response got = r.send(make_request("POST", "/v1/heartbeat", loopback_peer(kPaired)));
  EXPECT_EQ(got.status, 400u);
  EXPECT_EQ(got.body, R"({"error":"invalid_request"})");
  EXPECT_FALSE(got.header("connection"));
  EXPECT_EQ(seen_at_entry, std::vector<size_t>{1});
  EXPECT_EQ(r.gate->seen_calls().size(), 1u);
}

// The router does not turn an exception into a 500 answer; whoever awaits handle() has to deal
// with it.
TEST(Router, AHandlersFailureIsLeftToTheCaller) {
  CustomRouter r({{"/v1/heartbeat", {"POST"}, [](http::Request&, const api::SyncState&) -> asio::awaitable<http::Response> {
                     throw std::runtime_error("handler failed");
                     // Not reached, but its co_return makes the lambda a coroutine. Without it the
                     // lambda would be a plain function that throws when called and not when
                     // awaited.
                     co_return http::Response{};
                   }}});
  EXPECT_THROW(r.send(make_request("POST", "/v1/heartbeat", loopback_peer(kPaired))), std::runtime_error);
}

struct ParamCase {
  std::string name;
  std::string target;
  // Parameters in the order of the route pattern, still percent-encoded. `session` and `path`
  // below are what param() returns after decoding.
  std::vector<std::pair<std::string, std::string>> raw;
  std::optional<std::string> session;
  std::optional<std::string> path;
};

class RouteParamTest : public testing::TestWithParam<ParamCase> {};

TEST_P(RouteParamTest, TakesOneSegmentAndTheRestAsSentAndDecodesOnRequest) {
  const ParamCase& c = GetParam();
  std::optional<http::Request> seen;
  CustomRouter r({{"/v1/sync/files/{session}/{*path}", {"PUT"}, [&](http::Request& req, const api::SyncState&) -> asio::awaitable<http::Response> {
                     // Copies the request, since the handler has only a reference to one that is
                     // gone once send returns.
                     seen = req;
                     co_return http::Response{.status = 204};
                   }}});
  EXPECT_EQ(r.send(make_request("PUT", c.target, loopback_peer(kPaired))).status, 204u);
  // Guards the dereferences below in case the handler did not run.
  if (!seen) return;
  EXPECT_EQ(seen->params, c.raw);
  EXPECT_EQ(seen->param("session"), c.session);
  EXPECT_EQ(seen->param("path"), c.path);
  EXPECT_EQ(seen->param("other"), std::nullopt);
}

// The path is split before it is decoded, so %2F turns into a slash inside the value and does not
// start a segment. Escapes that are cut short or have bad digits stay as sent. A lone byte FF is
// not valid UTF-8, so param() gives nullopt there while the raw value is kept.
INSTANTIATE_TEST_SUITE_P(
    Router, RouteParamTest,
    testing::Values(ParamCase{"Plain", "/v1/sync/files/abc/DCIM/Camera/a.jpg?offset=12", {{"session", "abc"}, {"path", "DCIM/Camera/a.jpg"}}, "abc", "DCIM/Camera/a.jpg"},
                    ParamCase{"Encoded", "/v1/sync/files/a%62c/DCIM/a%20b%2Fc.jpg", {{"session", "a%62c"}, {"path", "DCIM/a%20b%2Fc.jpg"}}, "abc", "DCIM/a b/c.jpg"},
                    ParamCase{"StrayPercentKept", "/v1/sync/files/s/100%/x%4", {{"session", "s"}, {"path", "100%/x%4"}}, "s", "100%/x%4"},
                    ParamCase{"BadHexKept", "/v1/sync/files/s/%zz%4g", {{"session", "s"}, {"path", "%zz%4g"}}, "s", "%zz%4g"},
                    ParamCase{"Utf8", "/v1/sync/files/s/%E2%82%AC%c3%a9", {{"session", "s"}, {"path", "%E2%82%AC%c3%a9"}}, "s", "\xE2\x82\xAC\xC3\xA9"},
                    ParamCase{"NotUtf8", "/v1/sync/files/s/a%FF", {{"session", "s"}, {"path", "a%FF"}}, "s", std::nullopt},
                    ParamCase{"EmptySegmentsInTheRest", "/v1/sync/files/s//a//", {{"session", "s"}, {"path", "/a//"}}, "s", "/a//"}),
    [](const testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

TEST(ErrorResponse, IsTheOneMemberObjectAsJson) {
  const std::vector<std::tuple<uint16_t, std::string, std::string>> cases = {
      {409, "busy", R"({"error":"busy"})"},
      {401, "not_paired", R"({"error":"not_paired"})"},
      {507, "disk_full", R"({"error":"disk_full"})"},
      {422, "hash_mismatch", R"({"error":"hash_mismatch"})"},
  };
  for (const auto& [status, code, body] : cases) {
    const http::Response r = api::error_response(status, code);
    EXPECT_EQ(r.status, status) << code;
    EXPECT_EQ(r.body, body) << code;
    ASSERT_EQ(r.headers.size(), 1u) << code;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << code;
  }
}

// The match is on the exact bytes, with no query allowed: "/v1/pair?" is not open. The last case
// needs the s suffix, because as a plain C string it would end at the zero byte and equal
// "/v1/info".
TEST(OpenPaths, AreExactlyTheTwoEightBytePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/v1/info", true}, {"/v1/pair", true},        {"/v1/info/", false}, {"/v1/pair?", false},
      {"/v1/inf", false}, {"/V1/INFO", false},       {"", false},          {"/v1/heartbeat", false},
      {"v1/info", false}, {"/v1/info\0"s, false},
  };
  for (const auto& [path, open] : cases) EXPECT_EQ(api::is_open_path(path), open) << path;
}

TEST(Headers, AreFoundSetAndErasedWithoutRegardToAsciiCase) {
  http::Response r;
  r.headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}, {"Retry-After", "5"}};
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // Of two headers with the same name, the first one is returned.
  EXPECT_EQ(r.header("X-a"), "1");
  EXPECT_FALSE(r.header("x-b"));

  // Replaces the value at the place of the first match and drops the later "x-a", so one header is
  // left and the order of the others stays. A name that is absent, as in the next call, is
  // appended.
  r.set("X-A", "3");
  EXPECT_EQ(r.headers, (http::Headers{{"Content-Type", "text/plain"}, {"X-A", "3"}, {"Retry-After", "5"}}));
  r.set("connection", "close");
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"connection", "close"}));
  r.erase("RETRY-after");
  r.erase("absent");
  EXPECT_EQ(r.headers, (http::Headers{{"Content-Type", "text/plain"}, {"X-A", "3"}, {"connection", "close"}}));
  // Non-ASCII bytes are compared as they are.
  r.headers.push_back({"\xC3\x84", "u"});
  // The two names are a capital and a small letter whose last bytes, 84 and A4, differ by 20 hex
  // just as ASCII cases do. A fold that did not check for A to Z would match them.
  EXPECT_FALSE(r.header("\xC3\xA4"));
}

}  // namespace

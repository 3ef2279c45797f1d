/*
 * Tests the pairing endpoint, from its JSON reader up to full exchanges over TLS. PairTest posts
 * through the router with a test gate and a limiter whose clock the test moves, and tables of
 * cases cover reading, validation, body failures and the gate's answers. A request that passes the
 * limiter, the body read and validation reaches the gate, which either answers as told or holds
 * the attempt until the test completes it or the peer leaves. The TLS fixtures use a served API
 * and a real client, so they wait in real time and poll the gate's counters.
 */
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "core/protocol.hpp"
#include "desktop/support.hpp"
#include "server/admission.hpp"
#include "server/api.hpp"
#include "server/identity.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"
#include "http_fixture.hpp"
#include "serve_fixture.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ascii = holvane_base::ascii;
namespace api = holvane_server::api;
namespace http = holvane_server::http;
namespace log = holvane_base::log;
namespace device = holvane_core::protocol::device;
using holvane_server::gate::PeerDevice;
using holvane_server::pair_limit::Clock;
using holvane_server::pair_limit::PairLimiter;
using Kind = holvane_server::http::Frame::Kind;
using namespace std::chrono_literals;

const auto kPhone = test_fingerprint(7);
const Clock::time_point kStart = Clock::time_point(1000h);
constexpr std::string_view kTarget = "holvane_server::api";
// The address and port that loopback_peer gives when no port is passed; the peer field of the log
// is compared with it.
constexpr std::string_view kPeerText = "127.0.0.1:50000";

// A valid request; the token decodes to the bytes 0 to 5.
const std::string kBody = R"({"token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone","android_version":"14"})";

// The id must parse as a device id, as the 32 hex digits used here do, because the parse result is
// dereferenced directly.
device::PairOutcome accepted(std::string id = std::string(32, 'c')) { return {device::PairOutcome::Accepted{*holvane_core::registry::DeviceId::parse(id)}}; }

// The router with a gate that answers as told and a limiter on a clock the test moves.
class PairTest : public testing::Test {
 protected:
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  Clock::time_point now = kStart;
  // The lambda reads now through this, so a test that changes now between posts moves the
  // limiter's time. Initialisers run in declaration order, so gate, now and limiter must stay
  // above router, which takes the gate and the limiter.
  std::shared_ptr<PairLimiter> limiter = std::make_shared<PairLimiter>([this] { return now; });
  std::shared_ptr<const api::Router> router = api::router({gate, {}, limiter});

  http::Request request_with(http::Body& body, std::optional<PeerDevice> peer) {
    http::Request request = make_request("POST", "/v1/pair", std::move(peer));
    // Just a pointer is stored: the body must live until the handler has finished.
    request.body = &body;
    return request;
  }
  // Posts of one test share the fixture's limiter, so a test that sends more than five from one
  // address must move now or expect 429.
  http::Response post(http::Body& body, std::optional<PeerDevice> peer = loopback_peer(kPhone)) {
    http::Request request = request_with(body, std::move(peer));
    return run_coro(router->handle(request));
  }
  http::Response post(const std::string& text, std::optional<PeerDevice> peer = loopback_peer(kPhone)) {
    MemoryBody body({text});
    return post(body, std::move(peer));
  }
};

void expect_error(const http::Response& r, unsigned status, std::string_view code) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, R"({"error":")" + std::string(code) + R"("})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("connection"), "close");
}

std::vector<log::CapturedEvent> api_lines(const log::ScopedCapture& capture) {
  std::vector<log::CapturedEvent> out;
  // Keeps the order in which the lines were logged and drops those of other targets, so the counts
  // in the tests concern the API module alone.
  for (auto& e : capture.events()) {
    if (e.target == kTarget) out.push_back(std::move(e));
  }
  return out;
}

// Exactly one line of this module: DEBUG `message` with the one field `peer`.
void expect_peer_line(const log::ScopedCapture& capture, std::string_view message, std::string_view peer = kPeerText) {
  const auto lines = api_lines(capture);
  // The size is checked first because the lines below index the vector. A failed ASSERT leaves
  // this helper, not the calling test, which goes on.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].message, message);
  ASSERT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].fields[0].name, "peer");
  EXPECT_EQ(lines[0].fields[0].kind, log::ValueKind::Display);
  EXPECT_EQ(lines[0].fields[0].text, peer);
}

// None of `secrets` in any log field or in the reply.
void expect_nothing_of(const log::ScopedCapture& capture, const http::Response& r, const std::vector<std::string>& secrets) {
  // This is a plain substring search, so a secret must not be empty: an empty one is found in any
  // text. Captured events of every target are searched, not just those of the API.
  for (const auto& secret : secrets) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << secret;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << secret;
      for (const auto& f : e.fields) EXPECT_EQ(f.text.find(secret), std::string::npos) << e.message << ": " << secret;
    }
  }
}

// --- The reader --------------------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string body;
  // With nullopt the reader must refuse the body.
  std::optional<device::PairRequest> read;
};

device::PairRequest request_of(std::string token, std::string name, std::string model, std::string version, device::DeviceKind kind) {
  // The order token, name, model, version, kind is also that of the positional form in the cases
  // below. The first four are strings, so swapped arguments would still compile.
  return {std::move(token), std::move(name), std::move(model), std::move(version), kind};
}

const device::PairRequest kRead = request_of("AAECAwQF", "Ann's phone", "Pixel 8", "14", device::DeviceKind::Phone);
// Has no braces and no kind, so a case can wrap it and add the member under test, such as a wrong
// kind or a second token.
const std::string kFields = R"("token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","android_version":"14")";

// The reader checks form, not the meaning of texts. Unknown members are skipped, even when
// repeated like x or holding a nested token, while a known member given twice is refused. An array
// must have exactly five entries in the fixed order. Token "?" and an empty model are read and
// left to the validator, but kind must already be a known word in lower case. White space may
// surround the value; a trailing NUL byte or a byte order mark may not. The entries use kBody,
// kRead and kFields, which must stay defined above.
const std::vector<ReadCase> kReadCases = {
    {"Object", kBody, kRead},
    {"MembersInAnyOrder", R"({"kind":"tablet","android_version":"14","model":"Pixel 8","name":"Ann's phone","token":"AAECAwQF"})",
     request_of("AAECAwQF", "Ann's phone", "Pixel 8", "14", device::DeviceKind::Tablet)},
    {"UnknownMembersOfAnyKindSkipped",
     "{\"x\":1.5e300,\"y\":[1,{\"token\":2},[]],\"z\":{\"kind\":\"no\",\"a\":{}},\"n\":null,\"b\":true,\"i\":-3," + kFields +
         R"(,"kind":"phone","w":"x","x":2})",
     kRead},
    {"WhiteSpaceAround", " \t\r\n" + kBody + " \n", kRead},
    {"EscapesResolved", R"({"\u0074oken":"AAECAwQF","name":"Ann\u2019s \"phone\"","model":"Pixel 8","kind":"phone","android_version":"14"})",
     request_of("AAECAwQF", "Ann\u2019s \"phone\"", "Pixel 8", "14", device::DeviceKind::Phone)},
    {"Positional", R"(["AAECAwQF","Ann's phone","Pixel 8","14","tablet"])", request_of("AAECAwQF", "Ann's phone", "Pixel 8", "14", device::DeviceKind::Tablet)},
    {"TextsKeptForTheValidator", R"({"token":"?","name":"  ","model":"","kind":"phone","android_version":"\u0000"})",
     request_of("?", "  ", "", std::string(1, '\0'), device::DeviceKind::Phone)},
    {"Empty", "", std::nullopt},
    {"WhiteSpaceOnly", "  ", std::nullopt},
    {"NotJson", "token=AAECAwQF", std::nullopt},
    {"EmptyObject", "{}", std::nullopt},
    {"MissingMember", R"({"token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone"})", std::nullopt},
    {"RepeatedMember", "{" + kFields + R"(,"kind":"phone","token":"AAECAwQF"})", std::nullopt},
    {"RepeatedKind", "{" + kFields + R"(,"kind":"phone","kind":"phone"})", std::nullopt},
    {"NumberForAText", R"({"token":"AAECAwQF","name":5,"model":"Pixel 8","kind":"phone","android_version":"14"})", std::nullopt},
    {"FloatForAText", R"({"token":"AAECAwQF","name":"Ann's phone","model":1.5,"kind":"phone","android_version":"14"})", std::nullopt},
    {"NullForAText", R"({"token":null,"name":"Ann's phone","model":"Pixel 8","kind":"phone","android_version":"14"})", std::nullopt},
    {"ObjectForAText", R"({"token":"AAECAwQF","name":{},"model":"Pixel 8","kind":"phone","android_version":"14"})", std::nullopt},
    {"ArrayForAText", R"({"token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone","android_version":["14"]})", std::nullopt},
    {"KindInCapitals", "{" + kFields + R"(,"kind":"Phone"})", std::nullopt},
    {"KindUnknown", "{" + kFields + R"(,"kind":"laptop"})", std::nullopt},
    {"KindNumber", "{" + kFields + R"(,"kind":0})", std::nullopt},
    {"TrailingText", kBody + "x", std::nullopt},
    {"SecondValue", kBody + "{}", std::nullopt},
    {"TrailingNul", kBody + std::string(1, '\0'), std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF" + kBody, std::nullopt},
    {"Unterminated", kBody.substr(0, kBody.size() - 1), std::nullopt},
    {"NotUtf8", R"({"token":"AAECAwQF","name":"Ann)" "\xFF" R"(","model":"Pixel 8","kind":"phone","android_version":"14"})", std::nullopt},
    {"LoneSurrogate", R"({"token":"AAECAwQF","name":"\ud800","model":"Pixel 8","kind":"phone","android_version":"14"})", std::nullopt},
    {"TopLevelText", R"("AAECAwQF")", std::nullopt},
    {"PositionalTooShort", R"(["AAECAwQF","Ann's phone","Pixel 8","14"])", std::nullopt},
    {"PositionalTooLong", R"(["AAECAwQF","Ann's phone","Pixel 8","14","phone","x"])", std::nullopt},
    {"PositionalWrongType", R"(["AAECAwQF","Ann's phone","Pixel 8",14,"phone"])", std::nullopt},
};

class ReadPairRequestTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadPairRequestTest, ReadsStrictJson) { EXPECT_EQ(api::read_pair_request(GetParam().body), GetParam().read); }

// The lambda names each test after its case. GoogleTest needs these names to be unique within the
// suite and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(PairRequest, ReadPairRequestTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// --- Refusals before the gate ------------------------------------------------------------

struct InvalidCase {
  std::string name;
  std::string body;
};

std::string with_field(std::string_view key, std::string_view value) {
  std::string out = kBody;
  const std::string prefix = "\"" + std::string(key) + "\":\"";
  // For token the prefix is 9 characters long and starts at 1, so at is 10; the closing quote is
  // at 18 and 18 - 10 = 8 characters are replaced. The key must occur in kBody, as the result of
  // find is used unchecked.
  const size_t at = out.find(prefix) + prefix.size();
  out.replace(at, out.find('"', at) - at, value);
  return out;
}

// Bodies the reader refuses and requests the validator refuses give the same answer.
const std::vector<InvalidCase> kInvalid = {
    {"Empty", ""},
    {"MissingKey", R"({"token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone"})"},
    {"KeyTwice", R"({"token":"AAECAwQF","token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone","android_version":"14"})"},
    {"NumberForAText", R"({"token":"AAECAwQF","name":"Ann's phone","model":8,"kind":"phone","android_version":"14"})"},
    {"Float", R"({"token":"AAECAwQF","name":"Ann's phone","model":"Pixel 8","kind":"phone","android_version":14.0})"},
    {"KindWithACapital", with_field("kind", "Tablet")},
    {"TextAfterTheObject", kBody + " ]"},
    {"TokenOfFiveBytes", with_field("token", "AAECAwQ")},
    {"TokenOfSevenBytes", with_field("token", "AAECAwQFBg")},
    {"TokenWithPlus", with_field("token", "AAECAw+F")},
    {"TokenWithSlash", with_field("token", "AAECAw/F")},
    {"TokenPadded", with_field("token", "AAECAwQF==")},
    {"NameOf65", with_field("name", std::string(65, 'n'))},
    {"NameOfSpacesOnly", with_field("name", "    ")},
    {"NameWithAControl", with_field("name", "Ann\\u0007")},
    {"ModelOf65AfterTrimming", with_field("model", " " + std::string(65, 'm') + " ")},
    {"VersionOf17", with_field("android_version", std::string(17, '1'))},
    {"VersionWithAZeroWidthSpace", with_field("android_version", "1\u200B4")},
};

// The token cases turn on a length of 6 bytes. AAECAwQF is 8 characters of 6 bits, 48 bits or 6
// bytes; 7 characters give 42 bits, which is 5 whole bytes, and 10 give 60 bits, which is 7.
// Padding and the + and / of standard base64 are refused too.
class PairInvalidTest : public PairTest, public testing::WithParamInterface<InvalidCase> {};

TEST_P(PairInvalidTest, Answers400WithoutDetailAndNeverAsksTheGate) {
  log::ScopedCapture capture;
  const http::Response r = post(GetParam().body);
  expect_error(r, 400, "invalid_request");
  expect_peer_line(capture, "pair request is invalid");
  EXPECT_TRUE(gate->pair_calls().empty());
  // The member names are searched for as well, so neither the reply nor the log may tell which
  // field was at fault.
  expect_nothing_of(capture, r, {"AAECAw", "Ann", "Pixel", "token", "name", "model", "kind", "android_version"});
}

INSTANTIATE_TEST_SUITE_P(Pair, PairInvalidTest, testing::ValuesIn(kInvalid), [](const testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

struct BodyCase {
  std::string name;
  std::vector<std::string> chunks;
  Kind last;
  bool chunked;  // no declared length
  unsigned status;
  std::string code;
  // The message expected in the log; it says more than the code in the reply does.
  std::string line;
  bool read_anything;
};

// The cap is 4096 bytes. A declared 4097 is refused before any read; without a declared length,
// 4000 + 97 = 4097 can be noticed only by reading. Stalled and Broken begin with the token, so the
// search for secrets has something to find.
const std::vector<BodyCase> kBodyFailures = {
    {"DeclaredLengthOverTheCap", {std::string(4097, ' ')}, Kind::End, false, 413, "too_large", "pair request body too large", false},
    {"ChunkedOneByteOverTheCap", {std::string(4000, ' '), std::string(97, ' ')}, Kind::End, true, 413, "too_large", "pair request body too large", true},
    {"ChunkedFarOverTheCap", {std::string(5000, ' '), std::string(5000, ' ')}, Kind::End, true, 413, "too_large", "pair request body too large", true},
    {"Stalled", {R"({"token":"AAECAwQF")"}, Kind::TimedOut, false, 408, "timeout", "pair request body timed out", true},
    {"StalledBeforeAnyByte", {}, Kind::TimedOut, false, 408, "timeout", "pair request body timed out", true},
    {"Broken", {R"({"token":"AAECAwQF")"}, Kind::Broken, true, 400, "invalid_request", "pair request body could not be read", true},
};

class PairBodyTest : public PairTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(PairBodyTest, RefusesWithTheBodysCodeAndNeverAsksTheGate) {
  const BodyCase& c = GetParam();
  log::ScopedCapture capture;
  MemoryBody body(c.chunks, c.last);
  // Takes away the declared length, so the handler has to count what arrives.
  if (c.chunked) body.announce(std::nullopt, true);
  const http::Response r = post(body);
  expect_error(r, c.status, c.code);
  expect_peer_line(capture, c.line);
  EXPECT_EQ(body.calls() > 0, c.read_anything);
  EXPECT_TRUE(gate->pair_calls().empty());
  expect_nothing_of(capture, r, {"AAECAw"});
}

INSTANTIATE_TEST_SUITE_P(Pair, PairBodyTest, testing::ValuesIn(kBodyFailures), [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST_F(PairTest, ABodyOfExactly4096BytesIsRead) {
  gate->answer_pairs_with(device::PairOutcome{device::PairOutcome::Denied{}});
  // JSON allows trailing white space, so the padding changes the size and not the request. The 403
  // is the gate's Denied, which shows that the body was read, parsed and passed on: a body of
  // exactly the cap is still accepted.
  const std::string whole = kBody + std::string(4096 - kBody.size(), ' ');
  ASSERT_EQ(whole.size(), 4096u);
  for (const bool chunked : {false, true}) {
    MemoryBody body({whole.substr(0, 1000), whole.substr(1000)});
    if (chunked) body.announce(std::nullopt, true);
    EXPECT_EQ(post(body).status, 403u) << chunked;
  }
  EXPECT_EQ(gate->pair_calls().size(), 2u);
}

// The body read must end within 10 s of its start, whatever the frames.
class DeadlineBody final : public http::Body {
 public:
  // One entry for each call to next: the idle limit and the deadline that the reader passed.
  std::vector<std::pair<http::Clock::duration, http::Clock::time_point>> asked;
  asio::awaitable<http::Frame> next(http::Clock::duration idle, http::Clock::time_point deadline) override {
    asked.emplace_back(idle, deadline);
    // Gives ten bytes first and a timeout after that, so the reader has to come back a second
    // time. The span points into kBody, which lives as long as the program, and so stays valid
    // after this coroutine has returned.
    if (asked.size() == 1) co_return http::Frame{Kind::Data, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBody.data()), 10)};
    co_return http::Frame{Kind::TimedOut, {}};
  }
  asio::awaitable<std::string> peer_gone() override { co_return std::string(); }
  std::optional<uint64_t> content_length() const override { return std::nullopt; }
  bool chunked() const override { return true; }
  bool finished() const override { return false; }
};

TEST_F(PairTest, TheWholeBodyReadHasOneDeadlineTenSecondsFromItsStart) {
  DeadlineBody body;
  // The handler takes its deadline at some moment between before and after, so it must lie between
  // before + 10 s and after + 10 s. These are readings of the real http::Clock; the fixture's now
  // drives the limiter alone.
  const auto before = http::Clock::now();
  expect_error(post(body), 408, "timeout");
  const auto after = http::Clock::now();
  ASSERT_EQ(body.asked.size(), 2u);
  // The same deadline on both calls shows that an arriving frame does not start the 10 s again.
  EXPECT_EQ(body.asked[0].second, body.asked[1].second);
  EXPECT_GE(body.asked[0].second, before + 10s);
  EXPECT_LE(body.asked[0].second, after + 10s);
  EXPECT_LE(body.asked[0].first, 10s);
}

// --- Certificate and limiter -------------------------------------------------------------

TEST_F(PairTest, WithoutAClientCertificateAnswers400UnloggedButCounted) {
  log::ScopedCapture capture;
  // The ports run from 40000 to 40004 while the address stays the same, so the limiter must count
  // by address alone. now stands still, which keeps the five attempts inside the window.
  for (int i = 0; i < 5; ++i) {
    MemoryBody body({kBody});
    expect_error(post(body, loopback_peer(std::nullopt, static_cast<uint16_t>(40000 + i))), 400, "client_certificate_required");
    EXPECT_EQ(body.calls(), 0);
  }
  EXPECT_TRUE(api_lines(capture).empty());
  // The five counted against 127.0.0.1: the sixth is refused though it carries a certificate.
  expect_error(post(kBody), 429, "too_many_attempts");
  EXPECT_TRUE(gate->pair_calls().empty());
}

TEST_F(PairTest, ASixthAttemptIsRefusedWithAShrinkingRetryAfterAndNothingRead) {
  gate->answer_pairs_with(device::PairOutcome{device::PairOutcome::InvalidToken{}});
  for (int i = 0; i < 5; ++i) {
    now = kStart + std::chrono::seconds(i);
    EXPECT_EQ(post(kBody).status, 403u) << i;
  }
  std::vector<std::string> waits;
  // The oldest attempt, made at 0 s, leaves the window at 60 s, and the wait is rounded up to
  // whole seconds: 60 - 5 = 55; 60 - 30.5 = 29.5 gives 30; 60 - 59.001 = 0.999 gives 1.
  for (const Clock::duration at : {Clock::duration(5s), Clock::duration(30s + 500ms), Clock::duration(59s + 1ms)}) {
    now = kStart + at;
    log::ScopedCapture capture;
    MemoryBody body({kBody});
    const http::Response r = post(body);
    expect_error(r, 429, "too_many_attempts");
    waits.push_back(std::string(r.header("retry-after").value_or("")));
    EXPECT_EQ(body.calls(), 0);
    // This line names the address without the port, since the address is what is counted.
    expect_peer_line(capture, "refused a pair request: too many attempts", "127.0.0.1");
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"55", "30", "1"}));
  EXPECT_EQ(gate->pair_calls().size(), 5u);
  // Once the first of the five is 60 s old, the next attempt passes.
  now = kStart + 60s;
  // The attempts made at 1 to 4 s are still in the window, which leaves room for one. The refused
  // ones at 5, 30.5 and 59.001 s must not have been counted, or this post would be refused as
  // well.
  EXPECT_EQ(post(kBody).status, 403u);
}

TEST_F(PairTest, AttemptsAreCountedPerAddressWithRequestsWithoutAPeerUnder0000) {
  gate->answer_pairs_with(device::PairOutcome{device::PairOutcome::Denied{}});
  const PeerDevice mapped{{asio::ip::make_address("::ffff:127.0.0.1"), 50000}, kPhone};
  // The two sources take turns, so after the loop each has five attempts under its own address.
  // With one shared count the sixth post, in the third round, would already get 429.
  for (int i = 0; i < 5; ++i) {
    expect_error(post(kBody, std::nullopt), 400, "client_certificate_required");
    EXPECT_EQ(post(kBody).status, 403u);
  }
  log::ScopedCapture capture;
  // The limiter comes before the certificate check: the sixth request without a peer gets 429 and
  // no longer 400.
  expect_error(post(kBody, std::nullopt), 429, "too_many_attempts");
  expect_peer_line(capture, "refused a pair request: too many attempts", "0.0.0.0");
  EXPECT_EQ(post(kBody).status, 429u);
  // The IPv4-mapped form of the same address is another address.
  EXPECT_EQ(post(kBody, mapped).status, 403u);
}

// --- The gate's answer -------------------------------------------------------------------

struct OutcomeCase {
  std::string name;
  device::PairOutcome outcome;
  unsigned status;
  std::string code;
};

// InvalidToken and Denied share the status 403, so the code is what tells them apart. The same
// code is expected as the outcome field in the log.
const std::vector<OutcomeCase> kRefusals = {
    {"InvalidToken", {device::PairOutcome::InvalidToken{}}, 403, "invalid_token"},
    {"TooManyDevices", {device::PairOutcome::TooManyDevices{}}, 409, "too_many_devices"},
    {"Denied", {device::PairOutcome::Denied{}}, 403, "pair_denied"},
    {"Unavailable", {device::PairOutcome::Unavailable{}}, 503, "unavailable"},
};

class PairRefusedTest : public PairTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(PairRefusedTest, AnswersTheOutcomesCodeAndLogsIt) {
  const OutcomeCase& c = GetParam();
  gate->answer_pairs_with(c.outcome);
  log::ScopedCapture capture;
  const http::Response r = post(kBody);
  expect_error(r, c.status, c.code);
  // The desktop's name is part of the accepted reply, so a refusal has no reason to ask for it.
  EXPECT_EQ(gate->desktop_name_calls(), 0);
  const auto lines = api_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].message, "refused a pair request");
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name, "peer");
  EXPECT_EQ(lines[0].fields[0].text, kPeerText);
  EXPECT_EQ(lines[0].fields[1].name, "outcome");
  EXPECT_EQ(lines[0].fields[1].text, c.code);
  expect_nothing_of(capture, r, {"AAECAw", "Ann"});
}

INSTANTIATE_TEST_SUITE_P(Pair, PairRefusedTest, testing::ValuesIn(kRefusals), [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST_F(PairTest, AcceptedAnswersTheDeviceIdAndTheDesktopsNameInOrder) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  gate->answer_pairs_with(accepted(id));
  gate->set_desktop_name("Bea's \"desk\"\n");
  log::ScopedCapture capture;
  // The name arrives with two spaces in front and a space and an escaped tab behind. The gate must
  // receive it decoded and trimmed.
  const http::Response r = post(with_field("name", "  Ann's phone \\t"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"device_id":"0123456789abcdef0123456789abcdef","name":"Bea's \"desk\"\n"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(gate->desktop_name_calls(), 1);

  const auto calls = gate->pair_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fingerprint, kPhone);
  // Here the order is name, model, version, token, kind, unlike in PairRequest, and the token is
  // its decoded bytes instead of text.
  const device::ValidPairRequest expected{"Ann's phone", "Pixel 8", "14", {0, 1, 2, 3, 4, 5}, device::DeviceKind::Phone};
  EXPECT_EQ(calls[0].request, expected);

  const auto lines = api_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "paired a device");
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name, "device_id");
  EXPECT_EQ(lines[0].fields[0].text, id);
  EXPECT_EQ(lines[0].fields[1].name, "fingerprint");
  EXPECT_EQ(lines[0].fields[1].text, holvane_core::protocol::fingerprint_hex(kPhone));
  // 64 hex digits are 32 bytes, so the fingerprint is logged whole and not shortened.
  EXPECT_EQ(lines[0].fields[1].text.size(), 64u);
  expect_nothing_of(capture, r, {"AAECAw", "Ann"});
}

TEST_F(PairTest, AnAnswerThatComesWhileTheHandlerWaitsIsDelivered) {
  MemoryBody body({kBody});
  http::Request request = request_with(body, loopback_peer(kPhone));
  // The gate was given no answer, so it holds the attempt and the handler waits. Both coroutines
  // run on this thread inside io.run, which returns once both have ended; the future is then ready
  // and get does not block. The body and the request are declared above io, so they outlive the
  // handler.
  asio::io_context io;
  auto reply = asio::co_spawn(asio::make_strand(io), router->handle(request), asio::use_future);
  // The lambda is passed uncalled, so Asio keeps it, with its captured this, for as long as the
  // coroutine runs. Calling it here and passing the result would leave the coroutine using a
  // destroyed closure.
  asio::co_spawn(
      asio::make_strand(io),
      [this]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (gate->held_pair_answers().empty()) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Let the handler park its wait first.
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
        // A result of true means the attempt was still open and took the answer.
        EXPECT_TRUE(gate->held_pair_answers()[0].complete(accepted()));
      },
      asio::detached);
  io.run();
  const http::Response r = reply.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"device_id":"cccccccccccccccccccccccccccccccc","name":"test desktop"})");
  EXPECT_EQ(gate->pairs_withdrawn(), 0);
}

TEST_F(PairTest, APeerThatLeavesWhileTheDesktopIsAskedWithdrawsTheAttempt) {
  log::ScopedCapture capture;
  MemoryBody body({kBody});
  // Makes the body report that the peer has left. With no answer set at the gate, that report is
  // what ends the handler's wait.
  body.peer_already_gone();
  const http::Response r = post(body);
  // The handler still returns a reply although nobody is left to read it; the test sees it because
  // it runs the handler directly.
  expect_error(r, 503, "unavailable");
  ASSERT_EQ(gate->pair_calls().size(), 1u);
  EXPECT_EQ(gate->pairs_withdrawn(), 1);
  ASSERT_EQ(gate->held_pair_answers().size(), 1u);
  // Once withdrawn, the attempt takes no answer: a late acceptance by the desktop returns false.
  EXPECT_FALSE(gate->held_pair_answers()[0].complete(accepted()));
  const auto lines = api_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].message, "withdrew a pair request: the peer left");
  EXPECT_EQ(lines[0].field("peer"), kPeerText);
  EXPECT_EQ(lines[0].field("reason"), "closed the connection");
  EXPECT_EQ(gate->desktop_name_calls(), 0);
}

TEST_F(PairTest, AnAnswerReadyAtOnceWinsOverAPeerThatIsStillThere) {
  gate->answer_pairs_with(accepted());
  MemoryBody body({kBody});
  EXPECT_EQ(post(body).status, 200u);
  EXPECT_EQ(gate->pairs_withdrawn(), 0);
}

// --- End to end over TLS -----------------------------------------------------------------

class PairOverTls : public testing::Test, public ServedApi {
 protected:
  // The server must be up before a test uses port, so a derived SetUp has to call this one first.
  void SetUp() override { serve(); }
  void TearDown() override { stop(); }

  // Sends `bytes` on a new connection with `cert` and reads until the server closes.
  std::string exchange(const TestCert& cert, const std::string& bytes) {
    TlsClient client({.cert = &cert});
    // connect and write return an error that is false on success, hence EXPECT_FALSE for calls
    // that must work.
    EXPECT_FALSE(client.connect(port));
    EXPECT_FALSE(client.write(bytes));
    // Asks for 1 MiB, far more than the replies here hold, so the read ends with an error when the
    // server closes. A timeout is the one error that means it did not close.
    auto [got, ec] = client.read(1 << 20);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::timed_out) << "the connection stayed open";
    return got;
  }
};

// What a phone waiting for the desktop's answer sends after its request.
struct WhileWaiting {
  std::string name;
  std::function<void(TlsClient&)> send;
  std::string reason;  // logged when the attempt is withdrawn; empty when it must stand
};

// GoogleTest calls this to print the parameter, so a failure shows the case's name and not the raw
// bytes of the struct.
void PrintTo(const WhileWaiting& c, std::ostream* os) { *os << c.name; }

// The length is taken from kBody, so the header stays right when the body is edited. kBody must be
// defined above, as both strings are built in order at startup.
const std::string kPairRequest = "POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// Counts the CPU time of all threads in the process, so it covers the server's work as well as the
// client's.
std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A phone whose pair request waits for the desktop's answer.
class PairWhileWaiting : public PairOverTls, public testing::WithParamInterface<WhileWaiting> {
 protected:
  void SetUp() override {
    // The base has to serve first, since ask connects to its port. A failed ASSERT inside ask
    // returns from ask alone; the macro around it makes SetUp stop as well.
    PairOverTls::SetUp();
    ASSERT_NO_FATAL_FAILURE(ask());
  }

  // Whether the attempt is withdrawn within `limit`.
  bool withdrawn_within(std::chrono::milliseconds limit) {
    return test_support::eventually([&] { return gate->pairs_withdrawn() != 0; }, limit);
  }

  // client keeps a pointer to cert, so cert must be declared first, which also means that it is
  // destroyed last. capture starts with the fixture, before SetUp starts the server, and so covers
  // the whole test.
  const TestCert cert = make_test_cert();
  log::ScopedCapture capture;
  TlsClient client{{.cert = &cert}};

 private:
  // Sends the request and waits until the desktop is asked.
  void ask() {
    ASSERT_FALSE(client.connect(port));
    ASSERT_FALSE(client.write(kPairRequest));
    // The result can be dropped because the next line checks for exactly one call. No answer was
    // set, so the gate is holding the attempt when ask returns.
    test_support::eventually([&] { return !gate->pair_calls().empty(); }, 5s);
    ASSERT_EQ(gate->pair_calls().size(), 1u);
    ASSERT_EQ(gate->pairs_withdrawn(), 0);
  }
};

// Records that carry no application data wake the server's read with nothing to read; the phone
// is still there and gets the desktop's answer.
const std::vector<WhileWaiting> kStillThere = {
    {"KeyUpdate", [](TlsClient& c) { EXPECT_FALSE(c.key_update(false)); }, ""},
    {"KeyUpdateAskingForOneBack", [](TlsClient& c) { EXPECT_FALSE(c.key_update(true)); }, ""},
    {"HundredKeyUpdates",
     [](TlsClient& c) {
       // Takes turns between updates that ask for one back and updates that do not, 50 of each.
       for (int i = 0; i < 100; ++i) EXPECT_FALSE(c.key_update(i % 2 == 0));
     },
     ""},
    // The head of an application data record of 64 bytes, and 3 of them.
    {"PartOfARecord", [](TlsClient& c) { EXPECT_FALSE(c.write_raw(std::string("\x17\x03\x03\x00\x40" "abc", 8))); }, ""},
};

using PairStillThere = PairWhileWaiting;

// PairStillThere and PairLeaving are two names for one fixture class. The separate suite names let
// each have its own list of cases.
TEST_P(PairStillThere, GetsTheDesktopsAnswerAndCostsNoCoreMeanwhile) {
  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = process_cpu_time();
  GetParam().send(client);
  // A withdrawal would follow the record at once.
  EXPECT_FALSE(withdrawn_within(300ms));
  // Waiting again costs no core: a loop that looked again and again would use most of the time.
  const auto cpu = process_cpu_time() - cpu_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  // With a wall time of about 300 ms the limit is about 100 ms of CPU, while one thread in a busy
  // loop would use close to 300 ms. What the client spent on sending is included, so there is some
  // room above zero.
  EXPECT_LT(cpu, wall / 3) << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms of CPU";

  ASSERT_EQ(gate->held_pair_answers().size(), 1u);
  // The attempt outlived what the phone sent, so completing it succeeds and the reply goes out on
  // the same connection.
  EXPECT_TRUE(gate->held_pair_answers()[0].complete(accepted()));
  const auto [reply, ec] = client.read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_EQ(gate->pairs_withdrawn(), 0);
  EXPECT_TRUE(capture.with_message("withdrew a pair request: the peer left").empty());
}

INSTANTIATE_TEST_SUITE_P(Pair, PairStillThere, testing::ValuesIn(kStillThere),
                         [](const testing::TestParamInfo<WhileWaiting>& info) { return info.param.name; });

// A phone that really leaves withdraws its attempt, and the log says how.
const std::vector<WhileWaiting> kLeaving = {
    {"CloseNotify", [](TlsClient& c) { (void)c.close_notify(); }, "closed the connection"},
    {"Fin", [](TlsClient& c) { EXPECT_FALSE(c.shutdown_send()); }, "closed the connection without close_notify"},
    {"Reset", [](TlsClient& c) { EXPECT_FALSE(c.reset()); }, "reset the connection"},
    {"MoreBytes", [](TlsClient& c) { EXPECT_FALSE(c.write("GET")); }, "sent more after its request"},
    {"FinAfterAKeyUpdate",
     [](TlsClient& c) {
       EXPECT_FALSE(c.key_update(false));
       // Gives the server time to handle the key update as an event of its own, so that the end of
       // the stream meets a wait which has already been resumed once.
       std::this_thread::sleep_for(50ms);
       EXPECT_FALSE(c.shutdown_send());
     },
     "closed the connection without close_notify"},
    {"BytesAfterAKeyUpdate",
     [](TlsClient& c) {
       EXPECT_FALSE(c.key_update(true));
       // As above, the pause keeps the update and the data from arriving together and being
       // handled in one read.
       std::this_thread::sleep_for(50ms);
       EXPECT_FALSE(c.write("x"));
     },
     "sent more after its request"},
};

using PairLeaving = PairWhileWaiting;

// Bytes sent after the request count as leaving too, even though the connection is still open:
// they end the attempt and are not kept as the start of a next request.
TEST_P(PairLeaving, WithdrawsTheAttemptAndLogsHow) {
  GetParam().send(client);
  EXPECT_TRUE(withdrawn_within(5s));
  ASSERT_EQ(gate->held_pair_answers().size(), 1u);
  EXPECT_FALSE(gate->held_pair_answers()[0].complete(accepted()));
  const auto lines = capture.with_message("withdrew a pair request: the peer left");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].field("reason"), GetParam().reason);
  // The test does not know the client's port, so it checks that the field is there and not its
  // text.
  EXPECT_TRUE(lines[0].field("peer").has_value());
}

INSTANTIATE_TEST_SUITE_P(Pair, PairLeaving, testing::ValuesIn(kLeaving),
                         [](const testing::TestParamInfo<WhileWaiting>& info) { return info.param.name; });

TEST_F(PairOverTls, APairedCertificateIsKnownOnItsNextConnection) {
  const TestCert cert = make_test_cert();
  const std::string id = "00112233445566778899aabbccddeeff";
  // The test never calls add_paired: the gate has to remember the certificate from this accepted
  // attempt, and the second connection below depends on that.
  gate->answer_pairs_with(accepted(id));

  const std::string reply = exchange(cert, kPairRequest);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  // Header names are case-insensitive, so the reply is lower-cased before the search. The line
  // breaks on both sides make the text match a whole header line and not part of a longer one.
  EXPECT_NE(ascii::to_lower(reply).find("\r\nconnection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(ascii::to_lower(reply).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << reply;
  const std::string json = R"({"device_id":"00112233445566778899aabbccddeeff","name":"test desktop"})";
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + json)) << reply;
  const auto calls = gate->pair_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fingerprint, holvane_core::protocol::fingerprint(cert.der));

  // The next connection is paired: a heartbeat keeps it open for the info request after it.
  const std::string next = exchange(cert, "POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.rfind("HTTP/1.1 204 ", 0), 0u) << next;
  const size_t second = next.find("HTTP/1.1 200 ");
  ASSERT_NE(second, std::string::npos) << next;
  // The part before second is the heartbeat's reply alone; the info reply after it does carry a
  // connection header, so searching the whole text would fail.
  EXPECT_EQ(ascii::to_lower(next.substr(0, second)).find("connection:"), std::string::npos) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\n{\"v\":1,\"name\":\"test desktop\"}")) << next;
  // The heartbeat marks the device as seen and the info request does not, so two requests give a
  // count of 1.
  EXPECT_EQ(gate->seen_count(), 1);

  // Another certificate is still a stranger.
  const TestCert other = make_test_cert();
  const std::string stranger = exchange(other, "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(stranger.ends_with("\r\n\r\n{\"v\":1}")) << stranger;
}

TEST_F(PairOverTls, ClosingTheConnectionWhileTheDesktopIsAskedWithdrawsTheAttempt) {
  const TestCert cert = make_test_cert();
  {
    // The client lives in this inner scope, so leaving the scope closes the connection while the
    // gate still holds the attempt.
    TlsClient client({.cert = &cert});
    ASSERT_FALSE(client.connect(port));
    ASSERT_FALSE(client.write(kPairRequest));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (gate->pair_calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gate->pair_calls().size(), 1u);
    // Checked while the client is still connected, so that a withdrawal seen later can be put down
    // to the close.
    EXPECT_EQ(gate->pairs_withdrawn(), 0);
  }
  // The server notices the close in its own time, so the test polls for up to 5 s and lets the
  // check after the loop decide.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (gate->pairs_withdrawn() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate->pairs_withdrawn(), 1);
  ASSERT_EQ(gate->held_pair_answers().size(), 1u);
  EXPECT_FALSE(gate->held_pair_answers()[0].complete(accepted()));
}

}  // namespace

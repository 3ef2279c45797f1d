// Answers given before a body is read, over real TLS to the server in this process: a client that
// writes its whole body before it reads still gets the answer and a clean end, because the server
// reads and drops what keeps coming instead of closing into it; and that wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/protocol.hpp"
#include "serve_fixture.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ascii = holvane_base::ascii;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";
constexpr size_t kMiB = 1024 * 1024;
constexpr int kRepeats = 20;

std::string put_head(std::string_view session, uint64_t length, std::string_view path = "a.bin") {
  return "PUT /v1/sync/files/" + std::string(session) + "/" + std::string(path) + "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A body framed in 64 KiB chunks, `size` bytes in all (a multiple of 64 KiB).
std::string chunked_body(size_t size) {
  const std::string chunk = "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";
  std::string out;
  out.reserve(size / (64 * 1024) * chunk.size() + 5);
  for (size_t sent = 0; sent < size; sent += 64 * 1024) out += chunk;
  return out + "0\r\n\r\n";
}

// What a client saw that sent its whole request before reading anything.
struct Seen {
  boost::system::error_code wrote;  // the writes of the request
  std::string answer;               // everything read afterwards
  boost::system::error_code ended;  // how the reading ended
};

Seen send_all_then_read(uint16_t port, const TestCert* cert, const std::string& source, std::string_view request) {
  TlsClient client({.cert = cert, .timeout = 60s, .source = source});
  Seen seen;
  if (auto ec = client.connect(port)) {
    seen.wrote = ec;
    return seen;
  }
  seen.wrote = client.write(request);
  std::tie(seen.answer, seen.ended) = client.read_to_end();
  return seen;
}

// The answer read in full, with `status` and (when not empty) the error code `error`, then the
// TLS close and the end of the stream; no write of the request failed.
testing::AssertionResult answered(const Seen& seen, int status, std::string_view error) {
  if (seen.wrote) return testing::AssertionFailure() << "writing the request failed: " << seen.wrote.message();
  if (!seen.answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) {
    return testing::AssertionFailure() << "answer: \"" << seen.answer.substr(0, 200) << "\", reading ended with " << seen.ended.message();
  }
  if (ascii::to_lower(seen.answer).find("\r\nconnection: close\r\n") == std::string::npos) {
    return testing::AssertionFailure() << "no Connection: close in " << seen.answer;
  }
  if (!error.empty() && !seen.answer.ends_with("\r\n\r\n{\"error\":\"" + std::string(error) + "\"}")) {
    return testing::AssertionFailure() << "answer: " << seen.answer;
  }
  if (seen.ended != asio::error::eof) return testing::AssertionFailure() << "reading ended with " << seen.ended.message();
  return testing::AssertionSuccess();
}

struct Linger : ::testing::Test {
  void SetUp() override {
    fs::create_directories(folder);
    served.sizes = {.workers = 2, .short_io = 2, .long_work = 2};
    served.with_sync = true;
  }
  void start() {
    served.gate->add_paired(holvane_core::protocol::fingerprint(phone.der), {.device_id = std::string(kDeviceId), .folder = folder});
    ASSERT_NO_FATAL_FAILURE(served.serve());
  }
  void TearDown() override { served.stop(); }

  // A session planning a file of each of `sizes`, named by its size; its id.
  std::string session_for(const std::vector<size_t>& sizes) {
    TlsClient client({.cert = &phone, .timeout = 60s});
    EXPECT_FALSE(client.connect(served.port));
    EXPECT_FALSE(client.write(manifest_request(sizes)));
    const auto [reply, ended] = client.read_to_end();
    const size_t at = reply.find("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && at != std::string::npos) << reply;
    if (at == std::string::npos) return {};
    return json::parse(reply.substr(at + 4), nullptr, false).value("session", "");
  }
  static std::string file_of(size_t size) { return std::to_string(size) + ".bin"; }
  // A manifest planning a file of each of `sizes`, asking to close after its answer.
  static std::string manifest_request(const std::vector<size_t>& sizes) {
    json files = json::array();
    for (const size_t size : sizes) {
      const std::string content(size, 'a');
      holvane_base::Sha256 hash;
      hash.update({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
      files.push_back({{"path", file_of(size)}, {"size", size}, {"mtime", 1'700'000'000}, {"sha256", holvane_base::hex_lower(hash.finish())}});
    }
    const std::string body = json{{"files", files}, {"remaining", 0}}.dump();
    return "POST /v1/sync/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // An upload refused for want of a session, sent in part: the client then neither sends, reads
  // nor closes.
  std::unique_ptr<TlsClient> half_sent_upload() {
    auto client = std::make_unique<TlsClient>(TlsClientOptions{.cert = &phone, .timeout = 30s});
    EXPECT_FALSE(client->connect(served.port));
    EXPECT_FALSE(client->write(put_head(std::string(32, 'e'), 3 * kMiB) + std::string(kMiB + 7, 's')));
    return client;
  }

  ServedApi served;
  TempFolder downloads;
  fs::path folder = downloads / "Phone";
  TestCert phone = make_test_cert();
  TestCert stranger = make_test_cert();
};

TEST_F(Linger, AnswersGivenBeforeTheBodyReachAClientThatWritesItAllFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string no_session(32, 'e');
  struct Case {
    std::string name;
    const TestCert* cert;
    std::string request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3 MiB, no session", &phone, put_head(no_session, 3 * kMiB) + std::string(3 * kMiB, 'b'), 409, "no_session"},
      {"64 MiB, no session", &phone, put_head(no_session, 64 * kMiB) + std::string(64 * kMiB, 'b'), 409, "no_session"},
      {"3 MiB chunked, no session", &phone,
       "PUT /v1/sync/files/" + no_session + "/a.bin?offset=0 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body(3 * kMiB),
       409, "no_session"},
      {"3 MiB gzip-coded", &phone,
       "PUT /v1/sync/files/" + no_session + "/a.bin?offset=0 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" +
           std::string(3 * kMiB, 'g'),
       400, ""},
      {"3 MiB from an unpaired phone", &stranger, put_head(no_session, 3 * kMiB) + std::string(3 * kMiB, 'b'), 401, "not_paired"},
      {"3 MiB pairing body", &stranger,
       "POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(3 * kMiB) + "\r\n\r\n" + std::string(3 * kMiB, '{'), 413,
       "too_large"},
      {"a head over 16 KiB, then 3 MiB", &phone,
       "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(17 * 1024, 'f') + "\r\n\r\n" + std::string(3 * kMiB, 'h'), 431, ""},
  };
  for (size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    int read = 0;
    for (int i = 0; i < kRepeats; ++i) {
      // Each from an address of its own: unpaired connections from one address are limited.
      const Seen seen = send_all_then_read(served.port, c.cert, "127.0." + std::to_string(10 + row) + "." + std::to_string(1 + i), c.request);
      const auto ok = answered(seen, c.status, c.error);
      if (ok) {
        ++read;
      } else if (read == i) {
        ADD_FAILURE() << "attempt " << i << ": " << ok.message();
      }
    }
    EXPECT_EQ(read, kRepeats);
    std::printf("%s: the answer read %d times of %d\n", c.name.c_str(), read, kRepeats);
  }
  EXPECT_TRUE(served.counts_become([](const auto& s) { return s.total == 0; }));
}

TEST_F(Linger, BusyAndNoFolderRefusalsReachAClientThatWritesItAllFirst) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<size_t> sizes = {3 * kMiB, 64 * kMiB};
  const std::string session = session_for(sizes);
  ASSERT_FALSE(session.empty());
  std::vector<std::string> uploads;
  for (const size_t size : sizes) uploads.push_back(put_head(session, size, file_of(size)) + std::string(size, 'a'));

  // A first upload of each file holds its lock while the others wait their five seconds for it,
  // all at once.
  std::vector<std::unique_ptr<TlsClient>> holders;
  for (size_t f = 0; f < sizes.size(); ++f) {
    holders.push_back(std::make_unique<TlsClient>(TlsClientOptions{.cert = &phone, .timeout = 60s}));
    ASSERT_FALSE(holders.back()->connect(served.port));
    ASSERT_FALSE(holders.back()->write(uploads[f].substr(0, uploads[f].size() - kMiB)));
    const fs::path part = folder / (file_of(sizes[f]) + "." + std::string(kDeviceId.substr(0, 8)) + ".holvane.part");
    for (int i = 0; i < 1000 && !fs::exists(part); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(part));
  }
  std::vector<std::vector<Seen>> busy(sizes.size(), std::vector<Seen>(kRepeats));
  {
    std::vector<std::jthread> clients;
    for (size_t f = 0; f < sizes.size(); ++f) {
      for (int i = 0; i < kRepeats; ++i) {
        clients.emplace_back([&, f, i] {
          busy[f][i] = send_all_then_read(served.port, &phone, "127.0." + std::to_string(20 + f) + "." + std::to_string(1 + i), uploads[f]);
        });
      }
    }
  }
  // The phone's folder is now another one than the session's.
  served.gate->add_paired(holvane_core::protocol::fingerprint(phone.der), {.device_id = std::string(kDeviceId), .folder = downloads / "Other"});
  for (size_t f = 0; f < sizes.size(); ++f) {
    SCOPED_TRACE(file_of(sizes[f]));
    int busy_read = 0;
    for (int i = 0; i < kRepeats; ++i) {
      const auto ok = answered(busy[f][i], 409, "busy");
      if (ok) ++busy_read;
      if (!ok && busy_read == i) ADD_FAILURE() << "busy, attempt " << i << ": " << ok.message();
    }
    EXPECT_EQ(busy_read, kRepeats);
    int no_folder_read = 0;
    for (int i = 0; i < kRepeats; ++i) {
      const auto ok = answered(send_all_then_read(served.port, &phone, "127.0." + std::to_string(22 + f) + "." + std::to_string(1 + i), uploads[f]), 409,
                               "no_folder");
      if (ok) ++no_folder_read;
      if (!ok && no_folder_read == i) ADD_FAILURE() << "no folder, attempt " << i << ": " << ok.message();
    }
    EXPECT_EQ(no_folder_read, kRepeats);
    std::printf("%s: busy read %d times of %d, no folder %d of %d\n", file_of(sizes[f]).c_str(), busy_read, kRepeats, no_folder_read, kRepeats);
  }
}

// Only the bound in all can end this wait: the silence allowed is longer.
TEST_F(Linger, AClientThatNeverStopsSendingIsClosedAtTheBound) {
  served.linger = {.idle = 60s, .total = 4s};
  ASSERT_NO_FATAL_FAILURE(start());
  TlsClient client({.cert = &phone, .timeout = 30s});
  ASSERT_FALSE(client.connect(served.port));
  const auto started = std::chrono::steady_clock::now();
  boost::system::error_code ended = client.write(put_head(std::string(32, 'e'), uint64_t{1} << 40));
  const std::string piece(256 * 1024, 'n');
  uint64_t sent = 0;
  while (!ended && std::chrono::steady_clock::now() - started < 60s) {
    ended = client.write(piece);
    if (!ended) sent += piece.size();
  }
  const auto lasted = std::chrono::steady_clock::now() - started;
  std::printf("sent %llu MiB in %lld ms before the server closed\n", static_cast<unsigned long long>(sent / kMiB),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()));
  EXPECT_TRUE(ended) << "still open after a minute";
  EXPECT_NE(ended, asio::error::timed_out) << "the server stopped reading without closing";
  EXPECT_GE(lasted, 4s) << "closed before the bound";
  EXPECT_TRUE(served.counts_become([](const auto& s) { return s.total == 0; }));
}

TEST_F(Linger, AClientThatFallsSilentIsClosedAfterTheIdleBoundAndStillFindsTheAnswer) {
  served.linger = {.idle = 2s, .total = 300s};
  ASSERT_NO_FATAL_FAILURE(start());
  const auto client = half_sent_upload();
  EXPECT_TRUE(served.counts_become([](const auto& s) { return s.total == 0; }, 60s));
  const auto [answer, ended] = client->read_to_end();
  EXPECT_TRUE(answered({{}, answer, ended}, 409, "no_session"));
}

// A lingering connection keeps its slot, and stopping the server ends it without waiting out the
// bounds.
TEST_F(Linger, StoppingTheServerEndsALingeringConnection) {
  served.linger = {.idle = 300s, .total = 300s};
  ASSERT_NO_FATAL_FAILURE(start());
  const auto client = half_sent_upload();
  const auto [answer, ended] = client->read_to_end();
  EXPECT_TRUE(answered({{}, answer, ended}, 409, "no_session"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(served.admission->counts().total, 1u) << "the slot was given back while the body still came";
  served.handle.reset();
  EXPECT_TRUE(served.counts_become([](const auto& s) { return s.total == 0; }, 60s));
}

// Sixteen unpaired clients from four addresses, each answered 401 at its upload's head, that go on
// sending the body; each thread ends when the test does. A paired phone must still get in.
class AnsweredFlood {
 public:
  enum class After { Trickle, SendFast, SendFastAndReconnect };

  AnsweredFlood(uint16_t port, After after) : port_(port), after_(after) {
    for (int n = 0; n < 16; ++n) {
      const std::string source = "127.0.30." + std::to_string(1 + n / 4);
      auto first = answered(source);
      EXPECT_TRUE(first) << "client " << n << " was not answered";
      threads_.emplace_back([this, source, client = std::move(first)]() mutable { run(source, std::move(client)); });
    }
  }
  ~AnsweredFlood() {
    stop_ = true;
    threads_.clear();
  }
  int reconnects() const { return reconnects_; }

 private:
  // A client whose upload was answered and who has read that answer, or none.
  std::unique_ptr<TlsClient> answered(const std::string& source) const {
    auto client = std::make_unique<TlsClient>(TlsClientOptions{.timeout = 10s, .source = source});
    if (client->connect(port_) || client->write(put_head(std::string(32, 'e'), uint64_t{1} << 40))) return nullptr;
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      auto [byte, ec] = client->read(1);
      if (ec) return nullptr;
      head += byte;
    }
    if (!head.starts_with("HTTP/1.1 401 ")) return nullptr;
    const size_t at = ascii::to_lower(head).find("\r\ncontent-length: ");
    if (at == std::string::npos || client->read(std::stoul(head.substr(at + 18))).second) return nullptr;
    return client;
  }

  void run(const std::string& source, std::unique_ptr<TlsClient> client) {
    const std::string piece(64 * 1024, 'f');
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (!client) {
        if (after_ != After::SendFastAndReconnect) return;
        client = answered(source);
        if (!client) std::this_thread::sleep_for(5ms);
        if (client) ++reconnects_;
        continue;
      }
      if (after_ == After::Trickle) {
        if (std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        next += 4s;
        if (client->write("t")) client.reset();
        continue;
      }
      // Steady, far inside the idle bound, and paced so sixteen of them leave the machine's cores
      // to the rest.
      if (client->write(piece)) client.reset();
      std::this_thread::sleep_for(5ms);
    }
  }

  uint16_t port_;
  After after_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> reconnects_ = 0;
  std::vector<std::jthread> threads_;
};

struct LingerUnderAFlood : Linger {
  // The paired phone connected from an address of its own, retried while it is refused, or none by
  // `until`.
  std::unique_ptr<TlsClient> phone_within(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      auto client = std::make_unique<TlsClient>(TlsClientOptions{.cert = &phone, .timeout = 2s, .source = "127.0.31.1"});
      if (!client->connect(served.port)) return client;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  // How long the phone waited for its manifest's 200, or none when it had none within 2 s.
  std::optional<std::chrono::milliseconds> manifest_waited() {
    const auto started = std::chrono::steady_clock::now();
    const auto client = phone_within(started + 2s);
    if (!client || client->write(manifest_request({1}))) return std::nullopt;
    const auto [reply, ended] = client->read_to_end();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!reply.starts_with("HTTP/1.1 200 ") || waited > 2s) return std::nullopt;
    return waited;
  }
  // The phone's upload refused at its head, written whole before reading: the answer must reach it
  // however many unpaired clients press for slots meanwhile.
  testing::AssertionResult phone_reads_an_early_answer() {
    const auto client = phone_within(std::chrono::steady_clock::now() + 2s);
    if (!client) return testing::AssertionFailure() << "the phone was not admitted within 2 s";
    Seen seen;
    seen.wrote = client->write(put_head(std::string(32, 'e'), 3 * kMiB) + std::string(3 * kMiB, 'b'));
    std::tie(seen.answer, seen.ended) = client->read_to_end();
    return answered(seen, 409, "no_session");
  }
};

TEST_F(LingerUnderAFlood, APairedPhoneGetsInPastSixteenAnsweredClientsThatKeepSending) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto after : {AnsweredFlood::After::Trickle, AnsweredFlood::After::SendFast}) {
    SCOPED_TRACE(after == AnsweredFlood::After::Trickle ? "trickling a byte every 4 s" : "sending fast");
    holvane_base::log::ScopedCapture capture;
    {
      AnsweredFlood flood(served.port, after);
      ASSERT_TRUE(served.counts_become([](const auto& s) { return s.unpaired == 16; }, 5s));
      std::this_thread::sleep_for(500ms);  // the clients have begun to send after their answers
      const auto waited = manifest_waited();
      EXPECT_TRUE(waited) << "no manifest answered within 2 s";
      if (waited) std::printf("the phone's manifest answered after %lld ms\n", static_cast<long long>(waited->count()));
      EXPECT_TRUE(phone_reads_an_early_answer());
    }
    EXPECT_FALSE(capture.with_message("ended a lingering connection for a newcomer").empty());
    EXPECT_TRUE(served.counts_become([](const auto& s) { return s.total == 0; }));
  }
}

TEST_F(LingerUnderAFlood, APairedPhoneGetsInPastSixteenAnsweredClientsThatKeepSendingAndReconnect) {
  ASSERT_NO_FATAL_FAILURE(start());
  AnsweredFlood flood(served.port, AnsweredFlood::After::SendFastAndReconnect);
  ASSERT_TRUE(served.counts_become([](const auto& s) { return s.unpaired == 16; }, 5s));
  int in_time = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_until(started + round * 3s);
    const auto waited = manifest_waited();
    if (waited) ++in_time;
    std::printf("manifest %d: %s\n", round + 1, waited ? (std::to_string(waited->count()) + " ms").c_str() : "none within 2 s");
  }
  EXPECT_GE(in_time, 8);
  EXPECT_TRUE(phone_reads_an_early_answer());
  // The clients whose slots the phone took were closed, not left open without a slot.
  EXPECT_GT(flood.reconnects(), 0);
  std::printf("%d of 10 manifests answered within 2 s; the clients reconnected %d times\n", in_time, flood.reconnects());
}

}  // namespace

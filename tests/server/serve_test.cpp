#include "server/serve.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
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

// A blocking client on its own socket, optionally bound to a chosen loopback source address,
// with a receive and send limit on every step.
class Client {
 public:
  explicit Client(uint16_t port, const char* source = "127.0.0.1", std::chrono::milliseconds limit = 5000ms) {
    // OpenSSL writes with write(2): a server that closed first must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool handshake(const TestCert* cert = nullptr, int max_version = TLS1_3_VERSION) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (cert != nullptr) {
      BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      SSL_CTX_use_certificate(ctx_, x);
      SSL_CTX_use_PrivateKey(ctx_, k);
      X509_free(x);
      EVP_PKEY_free(k);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  bool send(std::string_view bytes) {
    if (ssl_ == nullptr) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Everything until the peer closes or the limit passes; `closed` tells which.
  std::string read_all(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    while (true) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      const bool timeout = ssl_ != nullptr ? (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
                                           : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      ERR_clear_error();
      if (closed != nullptr) *closed = !timeout;
      return out;
    }
  }

  // One response: its head and a body of Content-Length bytes (none for 204 or HEAD).
  std::optional<std::string> read_response(bool head_only = false) {
    while (true) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        size_t length = 0;
        if (!head_only) {
          const size_t at = ascii::to_lower(head).find("\r\ncontent-length: ");
          if (at != std::string::npos) length = std::stoul(head.substr(at + 18));
        }
        while (pending_.size() < end + 4 + length) {
          if (!fill()) return std::nullopt;
        }
        std::string whole = pending_.substr(0, end + 4 + length);
        pending_.erase(0, end + 4 + length);
        return whole;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    char buf[4096];
    const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    ERR_clear_error();
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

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
    gate->answer_pairs_with(holvane_core::protocol::device::PairOutcome{holvane_core::protocol::device::PairOutcome::Unavailable{}});
    gate->answer_unpairs_with(holvane_server::gate::UnpairOutcome::Failed);
    serve();
  }
  void TearDown() override { stop(); }

  // Waits until the admission counts satisfy `ok`, up to `limit`.
  template <class Pred>
  bool counts_become(Pred ok, std::chrono::milliseconds limit = 15000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(admission->counts())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ok(admission->counts());
  }
};

TEST_F(Server, AClientThatOffersOnlyTls12IsRefused) {
  Client old(port);
  EXPECT_FALSE(old.handshake(nullptr, TLS1_2_VERSION));
  Client current(port);
  EXPECT_TRUE(current.handshake());
}

TEST_F(Server, AnUnpairedConnectionServesOneRequestAndCloses) {
  const TestCert cert = make_test_cert();
  for (const TestCert* presented : {static_cast<const TestCert*>(nullptr), &cert}) {
    Client c(port);
    ASSERT_TRUE(c.handshake(presented));
    ASSERT_TRUE(c.send("POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    const std::string all = c.read_all(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(all.rfind("HTTP/1.1 401 ", 0), 0u) << all;
    EXPECT_NE(ascii::to_lower(all).find("\r\nconnection: close\r\n"), std::string::npos) << all;
    EXPECT_NE(ascii::to_lower(all).find("\r\ndate: "), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n\r\n{\"error\":\"not_paired\"}"), std::string::npos) << all;
    EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "a second request was served: " << all;
  }
  EXPECT_EQ(gate->seen_count(), 0);
}

TEST_F(Server, APairedConnectionIsKeptAliveAndAnswersUnknownPathsAndMethods) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  Client c(port);
  ASSERT_TRUE(c.handshake(&cert));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0 && s.per_ip.empty(); }));

  ASSERT_TRUE(c.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("HTTP/1.1 404 ", 0), 0u) << *first;
  EXPECT_NE(ascii::to_lower(*first).find("\r\ncontent-length: 0\r\n"), std::string::npos) << *first;
  EXPECT_EQ(ascii::to_lower(*first).find("\r\nconnection:"), std::string::npos) << *first;

  ASSERT_TRUE(c.send("GET /v1/heartbeat HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind("HTTP/1.1 405 ", 0), 0u) << *second;
  EXPECT_NE(ascii::to_lower(*second).find("\r\nallow: post\r\n"), std::string::npos) << *second;
  EXPECT_NE(ascii::to_lower(*second).find("\r\ndate: "), std::string::npos) << *second;

  // An absolute-form target is routed by its path.
  ASSERT_TRUE(c.send("GET https://holvane.local/v1/nothing?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto third = c.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rfind("HTTP/1.1 404 ", 0), 0u) << *third;
  EXPECT_EQ(gate->seen_count(), 3);

  // Asking to close is honoured with Connection: close.
  ASSERT_TRUE(c.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string last = c.read_all(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(ascii::to_lower(last).find("\r\nconnection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
}

// A Transfer-Encoding the server does not read is refused before any route sees the request: its
// body, here a whole heartbeat, must never be parsed as a request of its own.
TEST_F(Server, ATransferEncodingOtherThanChunkedIsRefusedAndItsBodyNeverServed) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  const std::string hidden = "POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::vector<std::string> heads = {
      "POST /v1/heartbeat", "GET /v1/info", "POST /v1/pair", "POST /v1/unpair", "POST /v1/sync/manifest",
      "PUT /v1/sync/files/" + std::string(32, 'a') + "/a.bin?offset=0", "POST /v1/sync/commit", "GET /v1/nothing"};
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::vector<std::string> framings = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: gzip\r\n" + length,
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\n",
  };
  for (const bool paired : {true, false}) {
    for (const auto& head : heads) {
      for (const auto& framing : framings) {
        SCOPED_TRACE(testing::Message() << (paired ? "paired " : "unpaired ") << head << " | " << framing);
        Client c(port);
        ASSERT_TRUE(c.handshake(paired ? &cert : nullptr));
        ASSERT_TRUE(c.send(head + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + hidden));
        bool closed = false;
        const std::string all = c.read_all(&closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(all.rfind("HTTP/1.1 400 ", 0), 0u) << all;
        EXPECT_NE(ascii::to_lower(all).find("\r\nconnection: close\r\n"), std::string::npos) << all;
        EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "the body was served as a request: " << all;
      }
    }
  }
  // A chunked body is still taken to its route.
  Client c(port);
  ASSERT_TRUE(c.handshake(&cert));
  ASSERT_TRUE(c.send("POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"));
  const auto reply = c.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 204 ", 0), 0u) << *reply;
}

TEST_F(Server, AHeadOver16KiBEndsTheConnectionWithAnError) {
  holvane_base::log::ScopedCapture capture;
  Client c(port);
  ASSERT_TRUE(c.handshake());
  std::string head = "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  c.send(head);
  bool closed = false;
  const std::string all = c.read_all(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(all.rfind("HTTP/1.1 431 ", 0), 0u) << all.substr(0, 200);
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
  EXPECT_EQ(capture.with_message("connection ended with an error").size(), 1u);
}

TEST_F(Server, SilentPeersLoseTheirSlotAfterTheHandshakeAndHeadLimits) {
  holvane_base::log::ScopedCapture capture;
  Client raw(port, "127.0.0.1", 15000ms);
  Client tls(port, "127.0.0.1", 15000ms);
  ASSERT_TRUE(tls.handshake());
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 2 && s.unpaired == 2; }, 2000ms));
  const auto start = std::chrono::steady_clock::now();
  bool raw_closed = false;
  bool tls_closed = false;
  raw.read_all(&raw_closed);
  tls.read_all(&tls_closed);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(raw_closed);
  EXPECT_TRUE(tls_closed);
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
  Client paired(port, "127.0.0.2");
  ASSERT_TRUE(paired.handshake(&cert));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0; }));

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(port, "127.0.0.2"));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 4; }));
  {
    Client fifth(port, "127.0.0.2", 2000ms);
    bool closed = false;
    EXPECT_EQ(fifth.read_all(&closed), "");
    EXPECT_TRUE(closed) << "a fifth unpaired connection from one address was kept";
  }
  for (int host = 3; host <= 5; ++host) {
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(port, ("127.0.0." + std::to_string(host)).c_str()));
  }
  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 16; }));
  {
    Client seventeenth(port, "127.0.0.6", 2000ms);
    bool closed = false;
    EXPECT_EQ(seventeenth.read_all(&closed), "");
    EXPECT_TRUE(closed) << "a seventeenth unpaired connection was kept";
  }
  std::vector<std::string> reasons;
  for (const auto& e : capture.with_message("refused a connection: limit reached")) reasons.push_back(e.field("reason").value_or(""));
  EXPECT_EQ(reasons, (std::vector<std::string>{"PerIp", "Unpaired"}));

  idle.clear();
  EXPECT_TRUE(counts_become([](const auto& s) { return s.total == 1 && s.unpaired == 0 && s.per_ip.empty(); }));
}

TEST_F(Server, AtSixtyFourConnectionsEvenAPairedPhoneIsRefused) {
  holvane_base::log::ScopedCapture capture;
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<Client>(port, ("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(open.back()->handshake(&cert)) << i;
  }
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 64 && s.unpaired == 0; }));
  Client extra(port, "127.0.2.1", 2000ms);
  EXPECT_FALSE(extra.handshake(&cert));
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
  const size_t descriptors_before = open_descriptors();

  const auto flood_start = std::chrono::steady_clock::now();
  size_t attempts = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<Client>> wave;
    for (int i = 0; i < 50; ++i, ++attempts) {
      const std::string source = "127.0." + std::to_string(3 + round) + "." + std::to_string(1 + i);
      auto c = std::make_unique<Client>(port, source.c_str(), 200ms);
      if (i % 5 == 0) c->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello cut short
      if (i % 7 == 0) c->send("garbage that is not TLS");
      wave.push_back(std::move(c));
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto flood_time = std::chrono::steady_clock::now() - flood_start;

  ASSERT_TRUE(counts_become([](const auto& s) { return s.unpaired == 0; }));
  const auto served_start = std::chrono::steady_clock::now();
  Client phone(port, "127.0.0.9");
  ASSERT_TRUE(phone.handshake(&cert));
  ASSERT_TRUE(phone.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = phone.read_response();
  const auto served_in = std::chrono::steady_clock::now() - served_start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_LT(served_in, 1s);
  std::printf("flood: %zu attempts in %lld ms; a paired phone served %lld ms after the slots freed\n", attempts,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served_in).count()));

  phone.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  phone.read_all();
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 0; }));
  // The phone's own socket is still open here.
  EXPECT_LE(open_descriptors(), descriptors_before + 1);
}

TEST_F(Server, DroppingTheHandleStopsAcceptingButKeepsOpenConnections) {
  const TestCert cert = make_test_cert();
  gate->add_paired(holvane_core::protocol::fingerprint(cert.der));
  Client c(port);
  ASSERT_TRUE(c.handshake(&cert));
  ASSERT_TRUE(counts_become([](const auto& s) { return s.total == 1; }));
  handle.reset();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    Client late(port, "127.0.0.1", 500ms);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(c.send("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto reply = c.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 404 ", 0), 0u);
}

}  // namespace

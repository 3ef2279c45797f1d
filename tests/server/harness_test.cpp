// The test harness program run as a child process over a real data folder: its first lines, its
// answers to command lines, the ways it ends, its identity across restarts, and a paired phone's
// request reaching the core through its gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "core/protocol.hpp"
#include "core/registry.hpp"
#include "process_fixture.hpp"
#include "server/store.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous next to the two seconds a start takes at most, for sanitizer builds on a busy machine.
constexpr std::chrono::milliseconds kLimit = 10s;
constexpr std::string_view kPayloadPrefix = "holvane://pair/v1?";

fs::path harness_program() {
  const char* dir = std::getenv("HOLVANE_BUILD_DIR");
  return fs::path(dir != nullptr ? dir : "build") / "holvane-harness";
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One run of the harness on a data folder, started with --port 0.
class Harness {
 public:
  Harness(const fs::path& data_dir, const fs::path& stderr_file)
      : child_(harness_program(), {"--data-dir", data_dir.native(), "--port", "0"}, stderr_file) {}

  ChildProcess& child() { return child_; }

  // The next stdout line, raw; empty at the end of output or at the limit.
  std::string raw(std::chrono::milliseconds limit = kLimit) { return child_.read_line(limit).value_or(""); }

  // The next stdout line parsed; a discarded value when none came or it is not JSON.
  json next(std::chrono::milliseconds limit = kLimit) { return json::parse(raw(limit), nullptr, false); }

  // Reads the first two lines, `listening` then `payload`, and keeps their fields.
  ::testing::AssertionResult start() {
    const json listening = next();
    if (listening.is_discarded() || listening.value("event", "") != "listening") {
      return ::testing::AssertionFailure() << "no listening line; stderr: " << child_.stderr_text();
    }
    port = listening.value("port", 0);
    fingerprint = listening.value("fingerprint", "");
    const json payload = next();
    if (payload.is_discarded() || payload.value("event", "") != "payload") {
      return ::testing::AssertionFailure() << "no payload line; stderr: " << child_.stderr_text();
    }
    payload_text = payload.value("text", "");
    return ::testing::AssertionSuccess();
  }

  // Sends quit and expects its ok line, then exit status 0 and the end of output.
  void quit() {
    ASSERT_TRUE(child_.send(R"({"cmd":"quit"})"));
    EXPECT_EQ(raw(), R"({"event":"ok","cmd":"quit"})") << child_.stderr_text();
    EXPECT_EQ(child_.wait(kLimit), 0) << child_.stderr_text();
    EXPECT_EQ(raw(), "");
    EXPECT_TRUE(child_.output_ended());
  }

  int port = 0;
  std::string fingerprint;
  std::string payload_text;

 private:
  ChildProcess child_;
};

std::string fingerprint_of(const std::vector<uint8_t>& der) {
  return holvane_core::protocol::fingerprint_hex(holvane_core::protocol::fingerprint(der));
}

// The fingerprint of the certificate the server at `port` presents.
std::string served_fingerprint(int port) {
  TlsClient client;
  if (client.connect(static_cast<uint16_t>(port))) return "no handshake";
  const auto der = client.server_cert_der();
  return der ? fingerprint_of(*der) : "no certificate";
}

TEST(Harness, PrintsListeningAndPayloadFirstAndQuitsOnCommand) {
  TempFolder tmp;
  const fs::path data = tmp / "nested" / "data";
  const auto began = std::chrono::steady_clock::now();
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.child().started());
  ASSERT_TRUE(h.start());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("start_ms", static_cast<int>(took.count()));

  EXPECT_GT(h.port, 0);
  EXPECT_LT(h.port, 65536);
  EXPECT_TRUE(std::regex_match(h.fingerprint, std::regex("[0-9a-f]{64}"))) << h.fingerprint;
  EXPECT_TRUE(h.payload_text.starts_with(kPayloadPrefix)) << h.payload_text;
  EXPECT_NE(h.payload_text.find("&p=" + std::to_string(h.port) + "&"), std::string::npos) << h.payload_text;

  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* name : {"server-cert.pem", "server-key.pem", "index.sqlite"}) EXPECT_TRUE(fs::exists(data / name)) << name;
  h.quit();
}

TEST(Harness, AnswersUnusableLinesWithAnErrorAndKeepsRunning) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"this is not JSON", R"({"event":"error","cmd":"","message":"bad JSON"})"},
      {R"({"cmd":"quit")", R"({"event":"error","cmd":"","message":"bad JSON"})"},
      {"[1,2]", R"({"event":"error","cmd":"","message":"a command needs a \"cmd\" text"})"},
      {R"({"cmd":7})", R"({"event":"error","cmd":"","message":"a command needs a \"cmd\" text"})"},
      {R"({"command":"quit"})", R"({"event":"error","cmd":"","message":"a command needs a \"cmd\" text"})"},
      {R"({"cmd":"dance"})", R"({"event":"error","cmd":"dance","message":"unknown command"})"},
      {R"({"cmd":"allow"})", R"({"event":"error","cmd":"allow","message":"unknown command"})"},
      {R"({"cmd":"deny"})", R"({"event":"error","cmd":"deny","message":"unknown command"})"},
      {R"({"cmd":"set_folder","device_id":"0123456789abcdef0123456789abcdef","folder":"/tmp"})",
       R"({"event":"error","cmd":"set_folder","message":"unknown command"})"},
      {R"({"cmd":"remove","device_id":"0123456789abcdef0123456789abcdef"})",
       R"({"event":"error","cmd":"remove","message":"unknown command"})"},
      {R"({"cmd":"free_bytes"})", R"({"event":"error","cmd":"free_bytes","message":"n must be a whole number of bytes"})"},
      {R"({"cmd":"free_bytes","n":-1})", R"({"event":"error","cmd":"free_bytes","message":"n must be a whole number of bytes"})"},
      {R"({"cmd":"free_bytes","n":"5"})", R"({"event":"error","cmd":"free_bytes","message":"n must be a whole number of bytes"})"},
  };
  TempFolder tmp;
  Harness h(tmp / "data", tmp / "stderr");
  ASSERT_TRUE(h.start());
  for (const Case& c : cases) {
    ASSERT_TRUE(h.child().send(c.line)) << c.line;
    EXPECT_EQ(h.raw(), c.answer) << c.line;
  }

  // Still running: renew rotates the code, and a probe check with no paused device is done at once.
  ASSERT_TRUE(h.child().send(R"({"cmd":"renew"})"));
  const json renewed = h.next();
  EXPECT_EQ(renewed.value("event", ""), "payload");
  const std::string text = renewed.value("text", "");
  EXPECT_TRUE(text.starts_with(kPayloadPrefix)) << text;
  EXPECT_NE(text, h.payload_text);
  EXPECT_EQ(h.raw(), R"({"event":"ok","cmd":"renew"})");
  ASSERT_TRUE(h.child().send(R"({"cmd":"free_bytes","n":5})"));
  EXPECT_EQ(h.raw(), R"({"event":"ok","cmd":"free_bytes"})");
  h.quit();
}

TEST(Harness, EndsWithStatusZeroOnEndOfInputAndTerminationSignals) {
  struct Case {
    const char* name;
    int signal;  // 0: stdin is closed instead
  };
  for (const Case& c : {Case{"end of input", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    Harness h(tmp / "data", tmp / "stderr");
    ASSERT_TRUE(h.start());
    // An open connection does not hold the shutdown up.
    TlsClient idle;
    ASSERT_FALSE(idle.connect(static_cast<uint16_t>(h.port)));
    if (c.signal == 0) {
      h.child().close_stdin();
    } else {
      h.child().signal(c.signal);
    }
    EXPECT_EQ(h.child().wait(kLimit), 0) << h.child().stderr_text();
    // No command was given, so nothing more is printed.
    EXPECT_EQ(h.raw(), "");
    EXPECT_TRUE(h.child().output_ended());
  }
}

TEST(Harness, ServesTheSameIdentityAfterARestart) {
  TempFolder tmp;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Harness h(tmp / "data", tmp / ("stderr-" + std::to_string(run)));
    ASSERT_TRUE(h.start());
    if (run == 0) first = h.fingerprint;
    EXPECT_EQ(h.fingerprint, first);
    EXPECT_EQ(served_fingerprint(h.port), first);
    EXPECT_NE(h.payload_text.find("&p=" + std::to_string(h.port) + "&"), std::string::npos) << h.payload_text;
    h.quit();
  }
}

TEST(Harness, ReportsAPairedPhoneAsSeenAndSavesItAtQuit) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  ASSERT_TRUE(fs::create_directory(data));
  fs::permissions(data, fs::perms::owner_all);

  const TestCert phone = make_test_cert();
  const std::string phone_fingerprint = fingerprint_of(phone.der);
  const std::string device_id = "0123456789abcdef0123456789abcdef";
  const int64_t paired_at = unix_now() - 86'400;
  holvane_core::registry::RegistrySnapshot snapshot;
  snapshot.devices.push_back({.id = device_id,
                              .name = "Test phone",
                              .model = "Pixel 8",
                              .android_version = "14",
                              .kind = holvane_core::registry::DeviceKind::Phone,
                              .paired_at = static_cast<uint64_t>(paired_at),
                              .fingerprint = phone_fingerprint});
  const holvane_server::store::JsonFileStore store(data / "devices.json");
  ASSERT_TRUE(store.save(snapshot).has_value());

  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  const int64_t before = unix_now();
  {
    TlsClient client(TlsClientOptions{.cert = &phone});
    ASSERT_FALSE(client.connect(static_cast<uint16_t>(h.port)));
    ASSERT_FALSE(client.write("POST /v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(h.raw(), R"({"event":"seen","device_id":")" + device_id + R"(","fingerprint":")" + phone_fingerprint + R"("})")
        << h.child().stderr_text();
  }
  h.quit();

  const auto stored = store.load();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  ASSERT_EQ((*stored)->devices.size(), 1u);
  const auto& saved = (*stored)->devices[0];
  EXPECT_EQ(saved.fingerprint, phone_fingerprint);
  ASSERT_TRUE(saved.last_seen.has_value());
  EXPECT_GE(static_cast<int64_t>(*saved.last_seen), before - 1);
  EXPECT_LE(static_cast<int64_t>(*saved.last_seen), unix_now() + 1);
}

TEST(Harness, RefusesUnusableCommandLinesWithStatusTwo) {
  TempFolder tmp;
  const std::string data = (tmp / "data").native();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--data-dir"},
      {"--data-dir", ""},
      {"--port", "0"},
      {"--data-dir", data, "--port", "65536"},
      {"--data-dir", data, "--port", "-1"},
      {"--data-dir", data, "--free-bytes", "lots"},
      {"--data-dir", data, "--verbose", "1"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    ChildProcess child(harness_program(), args, tmp / "stderr");
    child.close_stdin();
    EXPECT_EQ(child.wait(kLimit), 2);
    EXPECT_TRUE(child.stderr_text().starts_with("holvane-harness: ")) << child.stderr_text();
    EXPECT_FALSE(child.read_line(kLimit).has_value());
  }
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(Harness, AcceptsFreeSpaceFiguresUpToTheLargest) {
  TempFolder tmp;
  ChildProcess child(harness_program(), {"--data-dir", (tmp / "data").native(), "--port", "0", "--free-bytes", "1000"},
                     tmp / "stderr");
  const std::optional<std::string> first = child.read_line(kLimit);
  ASSERT_TRUE(first.has_value()) << child.stderr_text();
  EXPECT_TRUE(first->starts_with(R"({"event":"listening",)")) << *first;
  ASSERT_TRUE(child.send(R"({"cmd":"free_bytes","n":18446744073709551615})"));
  EXPECT_TRUE(child.read_line(kLimit).value_or("").starts_with(R"({"event":"payload",)"));
  EXPECT_EQ(child.read_line(kLimit), R"({"event":"ok","cmd":"free_bytes"})");
  child.close_stdin();
  EXPECT_EQ(child.wait(kLimit), 0) << child.stderr_text();
}

TEST(Harness, DoesNotStartOnADamagedDevicesFile) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  ASSERT_TRUE(fs::create_directory(data));
  const std::string damaged = R"({"version":1,"devices":[)";
  write_file(data / "devices.json", damaged);
  ChildProcess child(harness_program(), {"--data-dir", data.native(), "--port", "0"}, tmp / "stderr");
  EXPECT_EQ(child.wait(kLimit), 1);
  EXPECT_NE(child.stderr_text().find("holvane-harness: cannot load the paired devices: "), std::string::npos) << child.stderr_text();
  EXPECT_FALSE(child.read_line(kLimit).has_value());
  EXPECT_EQ(read_file(data / "devices.json"), damaged);
}

}  // namespace

// The test harness program run as a child process over a real data folder: its first lines, its
// answers to command lines, the ways it ends, its identity across restarts, and a phone paired,
// denied, withdrawn and unpaired through the core.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "core/protocol.hpp"
#include "core/protocol/pairing.hpp"
#include "core/registry.hpp"
#include "harness_fixture.hpp"
#include "index_fixture.hpp"
#include "process_fixture.hpp"
#include "server/fsutil.hpp"
#include "server/index.hpp"
#include "server/store.hpp"
#include "support/loop_volume.hpp"
#include "support/strace_log.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace harness_fixture;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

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
      {R"({"cmd":"Allow"})", R"({"event":"error","cmd":"Allow","message":"unknown command"})"},
      {R"({"cmd":"deny "})", R"({"event":"error","cmd":"deny ","message":"unknown command"})"},
      {R"({"cmd":"set_folder","device_id":"0123456789abcdef0123456789abcdef"})",
       R"({"event":"error","cmd":"set_folder","message":"set_folder needs a device_id and a folder"})"},
      {R"({"cmd":"remove","device_id":"not an id"})", R"({"event":"error","cmd":"remove","message":"remove needs a device_id"})"},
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
  const TestCert phone = make_test_cert();
  const std::string phone_fingerprint = fingerprint_of(phone.der);
  const std::string device_id = "0123456789abcdef0123456789abcdef";
  const int64_t paired_at = unix_now() - 86'400;
  const holvane_server::store::JsonFileStore store(data / "devices.json");
  ASSERT_NO_FATAL_FAILURE(store_one_phone(data, {.id = device_id,
                                                 .name = "Test phone",
                                                 .model = "Pixel 8",
                                                 .android_version = "14",
                                                 .kind = holvane_core::registry::DeviceKind::Phone,
                                                 .paired_at = static_cast<uint64_t>(paired_at),
                                                 .fingerprint = phone_fingerprint}));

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

// A paired phone stored before the harness starts, for the folder-choice tests.
void store_folder_phone(const fs::path& data, const std::string& device_id) {
  const TestCert phone = make_test_cert();
  ASSERT_NO_FATAL_FAILURE(store_one_phone(data, {.id = device_id,
                                                 .name = "Test phone",
                                                 .model = "Pixel 8",
                                                 .android_version = "14",
                                                 .kind = holvane_core::registry::DeviceKind::Phone,
                                                 .paired_at = static_cast<uint64_t>(unix_now() - 60),
                                                 .fingerprint = fingerprint_of(phone.der)}));
}

// The folder of the one device devices.json holds, or "" when it holds no single device.
std::string stored_folder(const fs::path& data) {
  const auto stored = holvane_server::store::JsonFileStore(data / "devices.json").load();
  if (!stored.has_value() || !stored->has_value() || (*stored)->devices.size() != 1) return {};
  return (*stored)->devices[0].folder.value_or("");
}

// set_folder goes through the device's folder button and the folder dialog: refused for a device
// that has no button, and the folder chosen for a paired one is stored.
TEST(Harness, ChoosesAFolderThroughTheDialogAndRefusesOneForAnUnknownDevice) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const std::string device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_NO_FATAL_FAILURE(store_folder_phone(data, device_id));
  const fs::path downloads = tmp / "Downloads";
  ASSERT_TRUE(fs::create_directory(downloads));
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.child().send(json{{"cmd", "set_folder"}, {"device_id", std::string(32, 'e')}, {"folder", (tmp / "elsewhere").native()}}.dump()));
  EXPECT_EQ(h.raw_event(), R"({"event":"error","cmd":"set_folder","message":"no folder dialog opened for the device"})");
  ASSERT_TRUE(h.child().send(json{{"cmd", "set_folder"}, {"device_id", device_id}, {"folder", downloads.native()}}.dump()));
  EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"set_folder"})");
  h.quit();
  EXPECT_EQ(stored_folder(data), downloads.native());
}

// A folder the folder-choice checks refuse is answered with the reason and changes nothing: the
// folder chosen before stays the device's.
TEST(Harness, RefusesAnUnusableFolderWithTheReasonAndKeepsTheOneBefore) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const std::string device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_NO_FATAL_FAILURE(store_folder_phone(data, device_id));
  const fs::path downloads = tmp / "Downloads";
  ASSERT_TRUE(fs::create_directory(downloads));
  ASSERT_TRUE(fs::create_directory(data / "inside"));
  { std::ofstream(tmp / "a-file") << "x"; }
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.child().send(json{{"cmd", "set_folder"}, {"device_id", device_id}, {"folder", downloads.native()}}.dump()));
  EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"set_folder"})");

  const struct {
    std::string folder;
    std::string reason;
  } cases[] = {
      {"relative/folder", "invalid_path"},
      {(tmp / "missing").native(), "not_a_folder"},
      {(tmp / "a-file").native(), "not_a_folder"},
      {(data / "inside").native(), "inside_data_dir"},
      {data.native(), "inside_data_dir"},
      {tmp.path().native(), "holds_app_files"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.child().send(json{{"cmd", "set_folder"}, {"device_id", device_id}, {"folder", c.folder}}.dump()));
    EXPECT_EQ(h.raw_event(), R"({"event":"error","cmd":"set_folder","message":")" + c.reason + R"("})") << c.folder;
  }
  h.quit();
  EXPECT_EQ(stored_folder(data), downloads.native());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads)) left.push_back(entry.path().filename().native());
  for (const auto& name : left) EXPECT_FALSE(name.starts_with(".holvane-write-test")) << name;
}

// --- pairing through the harness ---------------------------------------------------------------

// One HTTP response: the status, the head in lower case, the body of its Content-Length.
// The dialog's code as the phone computes it: "ddd ddd".
std::string code_text(const std::string& own_hex, const std::string& phone_hex) {
  auto digest = [](const std::string& hex) {
    holvane_core::protocol::Fingerprint fp{};
    for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return fp;
  };
  const uint32_t code = holvane_core::protocol::pairing::confirmation_code(digest(own_hex), digest(phone_hex));
  char text[16];  // room for any uint32_t, though the code has six digits
  std::snprintf(text, sizeof text, "%03u %03u", code / 1000, code % 1000);
  return text;
}

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
}

// Posts a pair request for `phone` and expects the dialog for it; the pending id, or 0.
uint64_t expect_dialog(Harness& h, TlsClient& client, const TestCert& phone, std::string_view name) {
  const std::string before = h.payload_text;
  if (client.connect(static_cast<uint16_t>(h.port)) || client.write(pair_request(h.token(), name))) {
    ADD_FAILURE() << "cannot send the pair request";
    return 0;
  }
  const json request = h.event();
  EXPECT_EQ(request.value("event", ""), "pair_request") << request << h.child().stderr_text();
  // A used token is replaced at once.
  EXPECT_NE(h.payload_text, before);
  const std::string phone_fingerprint = fingerprint_of(phone.der);
  EXPECT_EQ(request.value("name", ""), name);
  EXPECT_EQ(request.value("model", ""), "Pixel 8");
  EXPECT_EQ(request.value("kind", ""), "phone");
  EXPECT_EQ(request.value("android_version", ""), "14");
  EXPECT_EQ(request.value("fingerprint", ""), phone_fingerprint);
  const std::string code = request.value("code", "");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{3} [0-9]{3}"))) << code;
  EXPECT_EQ(code, code_text(h.fingerprint, phone_fingerprint));
  const auto id = request.find("pending_id");
  if (id == request.end() || !id->is_number_unsigned()) {
    ADD_FAILURE() << "no pending id: " << request;
    return 0;
  }
  return id->get<uint64_t>();
}

// Allows the open dialog and expects `paired` then `ok`; the device id from the `paired` line.
std::string allow(Harness& h, const TestCert& phone) {
  EXPECT_TRUE(h.child().send(R"({"cmd":"allow"})"));
  const json paired = h.event();
  EXPECT_EQ(paired.value("event", ""), "paired") << paired;
  EXPECT_EQ(paired.value("fingerprint", ""), fingerprint_of(phone.der));
  const std::string id = paired.value("device_id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"allow"})");
  return id;
}

void expect_accepted(TlsClient& client, const std::string& device_id) {
  const auto reply = read_reply(client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"device_id":")" + device_id + R"(","name":)" + json(this_host()).dump() + "}");
  EXPECT_TRUE(reply->has_header("connection: close")) << reply->head;
  EXPECT_TRUE(reply->has_header("content-type: application/json")) << reply->head;
  // Nothing follows on that connection.
  EXPECT_TRUE(client.read(1).first.empty());
}

// A heartbeat of `phone` answers 204 and the harness reports it as seen by `device_id`.
void expect_known(Harness& h, const TestCert& phone, const std::string& device_id) {
  const auto reply = ask(h.port, phone, kHeartbeat);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(h.raw_event(), R"({"event":"seen","device_id":")" + device_id + R"(","fingerprint":")" + fingerprint_of(phone.der) + R"("})");
}

void expect_not_paired(Harness& h, const TestCert& phone) {
  const auto reply = ask(h.port, phone, kHeartbeat);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"error":"not_paired"})");
}

TEST(Harness, PairsAPhoneThroughTheCoreThatStaysKnownAcrossConnectionsAndARestart) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const TestCert phone = make_test_cert();
  std::string device_id;
  {
    Harness h(data, tmp / "stderr-0", {"HOLVANE_LOG=debug"});
    ASSERT_TRUE(h.start());
    std::vector<std::string> tokens{h.token()};
    TlsClient first(TlsClientOptions{.cert = &phone});
    const uint64_t pending = expect_dialog(h, first, phone, "Ann's phone");
    EXPECT_GE(pending, 1u);
    device_id = allow(h, phone);
    expect_accepted(first, device_id);
    expect_known(h, phone, device_id);

    // Stored through the real store as soon as it was allowed.
    const auto stored = holvane_server::store::JsonFileStore(data / "devices.json").load();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    ASSERT_EQ((*stored)->devices.size(), 1u);
    const auto& saved = (*stored)->devices[0];
    EXPECT_EQ(saved.id, device_id);
    EXPECT_EQ(saved.name, "Ann's phone");
    EXPECT_EQ(saved.model, "Pixel 8");
    EXPECT_EQ(saved.android_version, "14");
    EXPECT_EQ(saved.kind, holvane_core::registry::DeviceKind::Phone);
    EXPECT_EQ(saved.fingerprint, fingerprint_of(phone.der));

    // The same certificate paired again keeps its id.
    tokens.push_back(h.token());
    TlsClient again(TlsClientOptions{.cert = &phone});
    EXPECT_GT(expect_dialog(h, again, phone, "Ann's new name"), pending);
    EXPECT_EQ(allow(h, phone), device_id);
    expect_accepted(again, device_id);
    h.quit();

    // The debug log tells of the pairing but keeps the tokens and the request bodies to itself.
    const std::string log = h.child().stderr_text();
    EXPECT_NE(log.find("paired a device"), std::string::npos) << log;
    for (const std::string& token : tokens) EXPECT_EQ(log.find(token), std::string::npos) << token << "\n" << log;
    for (const char* text : {"Ann's", "Pixel 8", "android_version", "\"token\""}) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
  Harness h(data, tmp / "stderr-1");
  ASSERT_TRUE(h.start());
  expect_known(h, phone, device_id);
  h.quit();
}

TEST(Harness, AnswersADenialAndReportsAPhoneThatLeavesWhileItsDialogIsOpen) {
  TempFolder tmp;
  Harness h(tmp / "data", tmp / "stderr");
  ASSERT_TRUE(h.start());
  const TestCert denied = make_test_cert();
  const TestCert leaving = make_test_cert();

  TlsClient client(TlsClientOptions{.cert = &denied});
  const std::string used = h.token();
  expect_dialog(h, client, denied, "Denied phone");
  ASSERT_TRUE(h.child().send(R"({"cmd":"deny"})"));
  EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"deny"})");
  auto reply = read_reply(client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, R"({"error":"pair_denied"})");
  EXPECT_TRUE(reply->has_header("connection: close")) << reply->head;
  expect_not_paired(h, denied);

  // The token that opened the dialog is used up: refused without a dialog.
  reply = ask(h.port, denied, pair_request(used, "Denied phone"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, R"({"error":"invalid_token"})");

  uint64_t pending = 0;
  {
    TlsClient gone(TlsClientOptions{.cert = &leaving});
    pending = expect_dialog(h, gone, leaving, "Leaving phone");
  }
  EXPECT_EQ(h.raw_event(), R"({"event":"pair_abandoned","pending_id":)" + std::to_string(pending) + "}");
  // Nothing is pending any more: allowing and denying change nothing.
  for (const char* cmd : {"allow", "deny"}) {
    ASSERT_TRUE(h.child().send(std::string(R"({"cmd":")") + cmd + R"("})"));
    EXPECT_EQ(h.raw_event(), std::string(R"({"event":"ok","cmd":")") + cmd + R"("})");
  }
  expect_not_paired(h, leaving);
  h.quit();
}

TEST(Harness, UnpairsAPhoneThroughTheCoreAndForgetsItInTheStore) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const TestCert phone = make_test_cert();
  const std::string device_id = "00112233445566778899aabbccddeeff";
  const holvane_server::store::JsonFileStore store(data / "devices.json");
  ASSERT_NO_FATAL_FAILURE(store_one_phone(data, {.id = device_id,
                                                 .name = "Old phone",
                                                 .model = "Pixel 6",
                                                 .android_version = "13",
                                                 .kind = holvane_core::registry::DeviceKind::Phone,
                                                 .paired_at = static_cast<uint64_t>(unix_now() - 3600),
                                                 .fingerprint = fingerprint_of(phone.der)}));

  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  const auto reply = ask(h.port, phone, kUnpair);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");
  const std::string fields = R"("device_id":")" + device_id + R"(","fingerprint":")" + fingerprint_of(phone.der) + R"("})";
  EXPECT_EQ(h.raw_event(), R"({"event":"seen",)" + fields);
  EXPECT_EQ(h.raw_event(), R"({"event":"unpaired",)" + fields);

  // Removed from the gate and the store before the phone heard 204.
  const auto stored = store.load();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE((*stored)->devices.empty());
  expect_not_paired(h, phone);
  h.quit();
}

// --- devices.json that cannot be written -------------------------------------------------------

holvane_core::registry::DeviceRecord phone_record(const std::string& id, const std::string& name, const TestCert& cert) {
  return {.id = id,
          .name = name,
          .model = "Pixel 8",
          .android_version = "14",
          .kind = holvane_core::registry::DeviceKind::Phone,
          .paired_at = static_cast<uint64_t>(unix_now() - 3600),
          .fingerprint = fingerprint_of(cert.der)};
}

// A phone to remove and one to keep, both stored before the harness starts, and one that pairs.
struct ThreePhones {
  TestCert removed = make_test_cert();
  TestCert kept = make_test_cert();
  TestCert refused = make_test_cert();
  std::string removed_id = std::string(32, 'a');
  std::string kept_id = std::string(32, 'b');

  void store(const fs::path& data) const {
    store_phones(data, {phone_record(removed_id, "Old phone", removed), phone_record(kept_id, "Tab", kept)});
  }
};

// The ids devices.json holds; none when it is missing.
std::vector<std::string> stored_ids(const fs::path& data) {
  const auto stored = holvane_server::store::JsonFileStore(data / "devices.json").load();
  EXPECT_TRUE(stored.has_value()) << stored.error().display();
  std::vector<std::string> ids;
  if (stored.has_value() && stored->has_value()) {
    for (const auto& d : (*stored)->devices) ids.push_back(d.id);
  }
  return ids;
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pairs `phone` as far as the user's Allow, which the store cannot hold: no "paired" line, and the
// phone is told the desktop is unavailable.
void expect_pairing_refused(Harness& h, const TestCert& phone, std::string_view first_line) {
  TlsClient client(TlsClientOptions{.cert = &phone});
  expect_dialog(h, client, phone, "New phone");
  ASSERT_TRUE(h.child().send(R"({"cmd":"allow"})"));
  if (!first_line.empty()) {
    EXPECT_EQ(h.raw_event(), first_line);
  }
  EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"allow"})");
  const auto reply = read_reply(client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, R"({"error":"unavailable"})");
  expect_not_paired(h, phone);
}

// While devices.json cannot be replaced (a directory stands at its temporary name), a removed phone
// stays out, the list that holds it stays beside the recorded removal, and a pairing is refused;
// once the file can be written again the list is saved without a restart, and after one only the
// kept phone is known.
TEST(Harness, KeepsARemovalAndRefusesAPairingWhileDevicesJsonCannotBeWritten) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const ThreePhones p;
  ASSERT_NO_FATAL_FAILURE(p.store(data));
  const auto& [removed, kept, refused, removed_id, kept_id] = p;
  {
    Harness h(data, tmp / "stderr-0");
    ASSERT_TRUE(h.start());
    const fs::path blocker = data / "devices.json.tmp";
    ASSERT_TRUE(fs::create_directory(blocker));
    ASSERT_TRUE(h.child().send(json{{"cmd", "remove"}, {"device_id", removed_id}}.dump()));
    EXPECT_EQ(h.raw_event(), R"({"event":"save_failed"})");
    EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"remove"})");
    expect_not_paired(h, removed);
    expect_known(h, kept, kept_id);
    EXPECT_EQ(stored_ids(data), std::vector<std::string>{kept_id});
    EXPECT_NE(read_file(data / "devices.json").find(removed_id), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, refused, ""));

    ASSERT_TRUE(fs::remove(blocker));
    EXPECT_EQ(h.raw_event(), R"({"event":"saved"})") << h.child().stderr_text();
    EXPECT_EQ(stored_ids(data), std::vector<std::string>{kept_id});
    EXPECT_FALSE(fs::exists(data / ("devices.json.removed-" + removed_id)));
    h.quit();
    // Tried every second, told once.
    const std::string log = h.child().stderr_text();
    EXPECT_EQ(count_of(log, "cannot save the paired devices; trying again every second"), 1u) << log;
    EXPECT_EQ(count_of(log, "recorded the removal of a device beside the stored devices"), 1u) << log;
    EXPECT_EQ(count_of(log, "saved the paired devices after failed attempts"), 1u) << log;
  }
  Harness h(data, tmp / "stderr-1");
  ASSERT_TRUE(h.start());
  expect_not_paired(h, removed);
  expect_not_paired(h, refused);
  expect_known(h, kept, kept_id);
  h.quit();
}

// A tmpfs of its own in a mount namespace of this test process, which its children share; nothing
// outside sees it. Needs root; `skip` says why there is none.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    if (::geteuid() != 0) {
      skip = "mounting a small filesystem needs root";
      return;
    }
    fs::create_directory(at_);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      skip = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const fs::path& path() const { return at_; }

  // Writes one file until the filesystem has no block left.
  ::testing::AssertionResult fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot create the filler: " << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    ssize_t n = 0;
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    const int error = errno;
    ::close(fd);
    if (n == 0 || error != ENOSPC) return ::testing::AssertionFailure() << "the filler stopped with " << std::strerror(error);
    return ::testing::AssertionSuccess();
  }
  void unfill() { fs::remove(at_ / "filler"); }

  std::string skip;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Two received files of each stored phone in the index.
void store_rows(const fs::path& data, const ThreePhones& p) {
  {
    auto index = holvane_server::index::Index::open(data);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    (*index)->close();
  }
  for (const std::string& id : {p.removed_id, p.kept_id}) {
    for (const char* name : {"DCIM/a.jpg", "DCIM/b.jpg"}) {
      sqlite_cli(data / "index.sqlite",
                 fmt::format("INSERT INTO files VALUES ('{}', '{}', '{}', 1, '{}')", id, name, name, std::string(64, '0')));
    }
  }
}

// After a restart: the kept phone is known and keeps its rows, and the removed one is refused
// (or, with `removed_may_return`, either) and has none. Whether the removed phone was known.
bool expect_kept_after_restart(const fs::path& data, const fs::path& stderr_file, const ThreePhones& p, bool removed_may_return = false) {
  bool returned = false;
  {
    Harness h(data, stderr_file);
    const auto started = h.start();
    EXPECT_TRUE(started) << "devices.json: " << read_file(data / "devices.json");
    if (!started) return false;
    expect_known(h, p.kept, p.kept_id);
    const auto reply = ask(h.port, p.removed, kHeartbeat);
    EXPECT_TRUE(reply.has_value());
    returned = reply && reply->status == 204;
    if (returned) h.raw_event();
    if (!removed_may_return) {
      EXPECT_FALSE(returned) << "the removed phone is paired again";
    }
    h.quit();
  }
  const std::string rows = sqlite_cli(data / "index.sqlite", "SELECT device_id, count(*) FROM files GROUP BY device_id ORDER BY device_id");
  EXPECT_EQ(rows, returned ? fmt::format("{}|2\n{}|2\n", p.removed_id, p.kept_id) : fmt::format("{}|2\n", p.kept_id));
  return returned;
}

// A removal whose save fails, and a way of ending after it. The stored list cannot be replaced
// because a directory stands at its temporary name, or because the disk is full and a second link
// keeps the old list's blocks, so deleting it would free nothing.
TEST(Harness, ARemovalThatCannotBeSavedOutlivesAKillAndAQuitAndKeepsTheOtherPhones) {
  enum class Block { Folder, FullDiskWithASecondLink };
  struct Case {
    const char* name;
    Block block;
    bool kill;
  };
  for (const Case& c : {Case{"folder, kill", Block::Folder, true}, Case{"folder, quit", Block::Folder, false},
                        Case{"full disk, kill", Block::FullDiskWithASecondLink, true},
                        Case{"full disk, quit", Block::FullDiskWithASecondLink, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    SmallDisk disk(tmp / "small");
    if (!disk.skip.empty()) GTEST_SKIP() << disk.skip;
    const fs::path data = disk.path() / "data";
    const ThreePhones p;
    ASSERT_NO_FATAL_FAILURE(p.store(data));
    ASSERT_NO_FATAL_FAILURE(store_rows(data, p));
    {
      Harness h(data, tmp / "stderr-0");
      ASSERT_TRUE(h.start());
      if (c.block == Block::Folder) {
        ASSERT_TRUE(fs::create_directory(data / "devices.json.tmp"));
      } else {
        fs::create_hard_link(data / "devices.json", disk.path() / "second-link");
        ASSERT_TRUE(disk.fill());
        ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, p.refused, R"({"event":"save_failed"})"));
      }
      ASSERT_TRUE(h.child().send(json{{"cmd", "remove"}, {"device_id", p.removed_id}}.dump()));
      // On the full disk the saves have been failing since the pairing.
      if (c.block == Block::Folder) {
        EXPECT_EQ(h.raw_event(), R"({"event":"save_failed"})");
      }
      EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"remove"})");
      expect_not_paired(h, p.removed);
      expect_known(h, p.kept, p.kept_id);
      EXPECT_EQ(stored_ids(data), std::vector<std::string>{p.kept_id});
      if (c.kill) {
        h.child().signal(SIGKILL);
        EXPECT_EQ(h.child().wait(kLimit), 128 + SIGKILL);
      } else {
        h.quit();
        EXPECT_NE(h.child().stderr_text().find("cannot save the paired devices at shutdown"), std::string::npos);
      }
    }
    disk.unfill();
    expect_kept_after_restart(data, tmp / "stderr-1", p);
    if (c.block == Block::FullDiskWithASecondLink) {
      Harness h(data, tmp / "stderr-2");
      ASSERT_TRUE(h.start());
      expect_not_paired(h, p.refused);
      h.quit();
    }
  }
}

// A start without devices.json knows no phone, and so cannot tell which rows of the index are of
// removed ones: it keeps them all.
TEST(Harness, AStartWithoutAStoredListKeepsTheIndexRows) {
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const ThreePhones p;
  ASSERT_NO_FATAL_FAILURE(p.store(data));
  ASSERT_NO_FATAL_FAILURE(store_rows(data, p));
  fs::remove(data / "devices.json");
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  expect_not_paired(h, p.kept);
  h.quit();
  EXPECT_EQ(sqlite_cli(data / "index.sqlite", "SELECT count(*) FROM files"), "4\n");
}

// Uses up, once the data blocks are gone, what a volume has left for metadata: extended
// attributes of the file "source" in `dir` (btrfs keeps its metadata apart from the data), then
// empty files, then hard links of "source", each until the volume takes no more. A file system
// without attributes or links passes over them.
::testing::AssertionResult fill_names(const fs::path& dir) {
  const fs::path source = dir / "source";
  const std::string value(16384, 'x');
  for (size_t n = 0, size = value.size(); size >= 64; ++n) {
    if (::setxattr(source.c_str(), fmt::format("user.fill-{}", n).c_str(), value.data(), size, XATTR_CREATE) == 0) continue;
    if (errno == ENOTSUP) break;
    if (errno != ENOSPC && errno != E2BIG && errno != ERANGE) {
      return ::testing::AssertionFailure() << "cannot set an attribute: " << std::strerror(errno);
    }
    size /= 2;
  }
  for (size_t n = 0;; ++n) {
    const int fd = ::open((dir / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno == ENOSPC) break;
    return ::testing::AssertionFailure() << "cannot create a file: " << std::strerror(errno);
  }
  for (size_t n = 0;; ++n) {
    if (::link(source.c_str(), (dir / ("link-" + std::to_string(n))).c_str()) == 0) continue;
    if (errno == ENOSPC || errno == EPERM || errno == EMLINK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot make a link: " << std::strerror(errno);
  }
}

// The data folder on a small volume of a file system people keep files on, filled to its last
// block and name once the harness runs: a pairing is refused, and a removal the user confirmed,
// which cannot be saved, is recorded all the same and lasts after a kill and after a quit, while
// the other phone keeps its place. On exFAT no hard link can be made at all, full or not.
class FullVolume : public ::testing::TestWithParam<test_support::VolumeKind> {};

TEST_P(FullVolume, KeepsARemovalThatCannotBeSavedAfterAKillAndAQuit) {
  const test_support::VolumeKind kind = GetParam();
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill" : "quit");
    test_support::LoopVolume volume(kind);
    if (!volume.mounted()) GTEST_SKIP() << volume.error();
    TempFolder tmp;
    const fs::path data = volume.path() / "data";
    const fs::path names = volume.path() / "names";
    const ThreePhones p;
    ASSERT_NO_FATAL_FAILURE(p.store(data));
    ASSERT_NO_FATAL_FAILURE(store_rows(data, p));
    ASSERT_TRUE(fs::create_directory(names));
    write_file(names / "source", "");
    {
      Harness h(data, tmp / "stderr-0");
      ASSERT_TRUE(h.start());
      ASSERT_TRUE(volume.fill());
      ASSERT_TRUE(fill_names(names));
      ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, p.refused, R"({"event":"save_failed"})"));
      ASSERT_TRUE(h.child().send(json{{"cmd", "remove"}, {"device_id", p.removed_id}}.dump()));
      EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"remove"})");
      expect_not_paired(h, p.removed);
      expect_known(h, p.kept, p.kept_id);
      EXPECT_EQ(stored_ids(data), std::vector<std::string>{p.kept_id});
      // Told once, though the saves were failing already.
      const std::string log = h.child().stderr_text();
      EXPECT_EQ(count_of(log, "recorded the removal of a device beside the stored devices"), 1u) << log;
      EXPECT_EQ(count_of(log, "cannot record the removal of a device"), 0u) << log;
      if (kill) {
        h.child().signal(SIGKILL);
        EXPECT_EQ(h.child().wait(kLimit), 128 + SIGKILL);
      } else {
        h.quit();
      }
    }
    fs::remove(volume.path() / "filler");
    fs::remove_all(names);
    expect_kept_after_restart(data, tmp / "stderr-1", p);
    Harness h(data, tmp / "stderr-2");
    ASSERT_TRUE(h.start());
    expect_not_paired(h, p.refused);
    h.quit();
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullVolume,
                         ::testing::Values(test_support::VolumeKind::Btrfs, test_support::VolumeKind::BtrfsMixed,
                                           test_support::VolumeKind::Xfs, test_support::VolumeKind::Exfat),
                         [](const auto& info) {
                           std::string name = test_support::volume_name(info.param);
                           std::erase(name, '-');
                           return name;
                         });

// The data folder bound read-only over itself in a mount namespace of this test process, which the
// harness shares; undone when it goes.
class ReadOnlyBinding {
 public:
  explicit ReadOnlyBinding(fs::path at) : at_(std::move(at)) {
    if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error = std::string("cannot bind the folder: ") + std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error = std::string("cannot make the folder read-only: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyBinding() {
    if (bound_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyBinding(const ReadOnlyBinding&) = delete;
  ReadOnlyBinding& operator=(const ReadOnlyBinding&) = delete;

  std::string error;

 private:
  fs::path at_;
  bool bound_ = false;
};

// A removal that cannot even be recorded is told at ERROR the first time, though the saves were
// failing already, and not again at the next one.
TEST(Harness, TellsTheFirstRemovalThatCannotBeRecordedThoughTheSavesWereFailing) {
  if (const std::string no = test_support::enter_private_mount_namespace(); !no.empty()) GTEST_SKIP() << no;
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const ThreePhones p;
  ASSERT_NO_FATAL_FAILURE(p.store(data));
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  {
    ReadOnlyBinding read_only(data);
    ASSERT_EQ(read_only.error, "");
    ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, p.refused, R"({"event":"save_failed"})"));
    for (const std::string& id : {p.removed_id, p.kept_id}) {
      ASSERT_TRUE(h.child().send(json{{"cmd", "remove"}, {"device_id", id}}.dump()));
      EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"remove"})");
    }
    const std::string log = h.child().stderr_text();
    EXPECT_EQ(count_of(log, "cannot record the removal of a device; it is paired again at the next start"), 1u) << log;
  }
  h.quit();
}

// A pairing whose save cannot sync the data folder is refused, and the list it leaves on disk
// agrees: the phone that heard 503 is not in it, and the phones before are.
TEST(Harness, APairingWhoseFolderCannotBeSyncedIsRefusedAndNotStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  TempFolder tmp;
  const fs::path data = tmp / "data";
  const ThreePhones p;
  ASSERT_NO_FATAL_FAILURE(p.store(data));
  Harness h(data, tmp / "stderr");
  ASSERT_TRUE(h.start());
  {
    Tracer tracer(h.child().pid(), {data}, tmp / "trace", {"fsync:error=EIO"});
    ASSERT_TRUE(tracer.attached());
    ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, p.refused, R"({"event":"save_failed"})"));
    EXPECT_EQ(stored_ids(data), (std::vector<std::string>{p.removed_id, p.kept_id}));
    EXPECT_FALSE(fs::exists(data / "devices.json.tmp"));
  }
  EXPECT_NE(read_file(tmp / "trace").find("fsync("), std::string::npos);
  h.quit();
}

// A pairing whose save may have taken: the folder cannot be synced and the old list cannot be put
// back, so the new list stays in place, and no later save can replace it. The phone that heard 503
// is not paired after a kill or a quit, and the phones before are.
TEST(Harness, APairingWhoseSaveMayHaveTakenIsNotPairedAfterAKillOrAQuit) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill" : "quit");
    TempFolder tmp;
    const fs::path data = tmp / "data";
    const ThreePhones p;
    ASSERT_NO_FATAL_FAILURE(p.store(data));
    {
      // Still traced when it quits.
      Harness h(data, tmp / "stderr-0", traced_env());
      ASSERT_TRUE(h.start());
      Tracer tracer(h.child().pid(), {data}, tmp / "trace", {"fsync:error=EIO:when=1", "renameat2:error=EIO:when=2+"});
      ASSERT_TRUE(tracer.attached());
      ASSERT_NO_FATAL_FAILURE(expect_pairing_refused(h, p.refused, R"({"event":"save_failed"})"));
      EXPECT_NE(read_file(data / "devices.json").find(fingerprint_of(p.refused.der)), std::string::npos);
      if (kill) {
        h.child().signal(SIGKILL);
        EXPECT_EQ(h.child().wait(kLimit), 128 + SIGKILL);
      } else {
        h.quit();
      }
    }
    Harness h(data, tmp / "stderr-1");
    ASSERT_TRUE(h.start());
    expect_not_paired(h, p.refused);
    expect_known(h, p.kept, p.kept_id);
    expect_known(h, p.removed, p.removed_id);
    h.quit();
  }
}

// A phone that only the stored list holds, without a marker: where an older version saved that
// list over this version's (no member "markers"), the phone is served and gets its marker at the
// next save; where this version's list holds it (a copy from another data folder), it is left out
// with a WARN that names it.
TEST(Harness, AListAnOlderVersionSavedKeepsEveryPhoneItHolds) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "saved by an older version" : "copied from another data folder");
    TempFolder tmp;
    const fs::path data = tmp / "data";
    const ThreePhones p;
    ASSERT_NO_FATAL_FAILURE(p.store(data));
    const std::string added_id(32, 'c');
    auto listed = holvane_server::store::read_snapshot(read_file(data / "devices.json"));
    ASSERT_TRUE(listed) << listed.error();
    listed->devices.push_back(phone_record(added_id, "New phone", p.refused));
    write_file(data / "devices.json", holvane_server::store::write_snapshot(*listed, !older));
    {
      Harness h(data, tmp / "stderr-0");
      ASSERT_TRUE(h.start());
      expect_known(h, p.kept, p.kept_id);
      const std::string warning = "WARN holvane_server::store: left out stored devices that have no marker of a paired device";
      if (older) {
        expect_known(h, p.refused, added_id);
        EXPECT_EQ(h.child().stderr_text().find(warning), std::string::npos) << h.child().stderr_text();
        // A removal saves the list, and the phone with it.
        ASSERT_TRUE(h.child().send(json{{"cmd", "remove"}, {"device_id", p.removed_id}}.dump()));
        EXPECT_EQ(h.raw_event(), R"({"event":"ok","cmd":"remove"})");
      } else {
        expect_not_paired(h, p.refused);
        const std::string err = h.child().stderr_text();
        EXPECT_EQ(count_of(err, warning), 1u) << err;
        EXPECT_NE(err.find("count=1 device_ids=" + added_id), std::string::npos) << err;
      }
      h.quit();
    }
    if (older) {
      EXPECT_TRUE(fs::exists(data / "paired" / added_id));
      Harness h(data, tmp / "stderr-1");
      ASSERT_TRUE(h.start());
      expect_known(h, p.refused, added_id);
      expect_not_paired(h, p.removed);
      h.quit();
    }
  }
}

// A call of an strace log, numbered among the calls of its name that its thread made.
struct TracedCall {
  std::string name;
  int nth = 0;
};

// The calls of an strace log, in order; a call split around another thread's counts once. strace
// counts the calls it injects into per tracee, that is per thread, so each call is numbered within
// its thread.
std::vector<TracedCall> traced_calls(const std::string& log) {
  std::vector<TracedCall> calls;
  std::map<std::pair<std::string, std::string>, int> seen;
  static const std::regex line("^(\\d+) +([a-z0-9_]+)\\(");
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) calls.push_back({m[2], ++seen[{m[1], m[2]}]});
  }
  return calls;
}

// A kill at each call of a traced run in turn: "<call>:signal=KILL:when=<n>" for the n-th time a
// thread makes it. Calls of two threads that give the same kill list it once: strace kills the
// first thread that gets there.
std::vector<std::string> kills_at_each_call(const std::string& trace) {
  std::vector<std::string> injects;
  for (const TracedCall& call : traced_calls(trace)) {
    std::string inject = fmt::format("{}:signal=KILL:when={}", call.name, call.nth);
    if (std::find(injects.begin(), injects.end(), inject) == injects.end()) injects.push_back(std::move(inject));
  }
  return injects;
}

// Whether a thread of a traced run made the call of `inject` as many times as it names.
bool reaches_kill(const std::string& trace, std::string_view inject) {
  const std::string_view call = inject.substr(0, inject.find(':'));
  const int when = std::stoi(std::string(inject.substr(inject.rfind('=') + 1)));
  const auto calls = traced_calls(trace);
  return std::any_of(calls.begin(), calls.end(), [&](const TracedCall& c) { return c.name == call && c.nth >= when; });
}

// Runs `round(i)` for the kill `injects[i]`, each in a run of its own, four at a time.
void run_each_kill(const std::vector<std::string>& injects, const std::function<void(size_t)>& round) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < injects.size();) {
        SCOPED_TRACE(fmt::format("killed at call {} of {} ({})", i + 1, injects.size(), injects[i]));
        round(i);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

// After a restart: both stored phones are known and keep their rows. Whether the phone that was
// pairing is known.
bool expect_both_kept_after_restart(const fs::path& data, const fs::path& stderr_file, const ThreePhones& p) {
  bool paired = false;
  {
    Harness h(data, stderr_file);
    const auto started = h.start();
    EXPECT_TRUE(started) << "devices.json: " << read_file(data / "devices.json");
    if (!started) return false;
    expect_known(h, p.kept, p.kept_id);
    expect_known(h, p.removed, p.removed_id);
    const auto reply = ask(h.port, p.refused, kHeartbeat);
    EXPECT_TRUE(reply.has_value());
    paired = reply && reply->status == 204;
    if (paired) h.raw_event();
    h.quit();
  }
  const std::string rows = sqlite_cli(data / "index.sqlite", "SELECT device_id, count(*) FROM files GROUP BY device_id ORDER BY device_id");
  EXPECT_EQ(rows, fmt::format("{}|2\n{}|2\n", p.removed_id, p.kept_id));
  return paired;
}

// What a kill sweep does, and to which data folder.
struct Sweep {
  bool pairing;         // a pairing that the user allows; otherwise a removal
  bool cannot_replace;  // a directory stands at the temporary name of devices.json
  bool old_folder;      // a data folder of the version before the markers
};

// The program is killed at each call on the data folder, devices.json and the markers of a removal
// or a pairing, in turn, and started again: it always starts, the phones it keeps are always known
// with their rows, and once a kill at one call leaves the removal or pairing in place, a kill at
// any later call does too. A removal with a save that takes and with one that cannot replace the
// file, and a pairing; each in a data folder with markers and in one of the version before them.
class KillDuring : public ::testing::TestWithParam<Sweep> {
 protected:
  struct Outcome {
    bool killed = false;
    bool done = false;  // the removal or pairing held after the restart
  };

  // One removal or pairing from a fresh copy of `model_`, traced with `inject`; run `n` names its
  // files.
  Outcome run_once(int n, const std::string& inject, std::string* trace = nullptr) {
    const Sweep sweep = GetParam();
    const std::string tag = std::to_string(n);
    const fs::path data = tmp_ / ("data-" + tag);
    fs::copy(model_, data, fs::copy_options::recursive);
    if (sweep.old_folder) fs::remove_all(data / "paired");
    if (sweep.cannot_replace) fs::create_directory(data / "devices.json.tmp");
    const fs::path log = tmp_ / ("trace-" + tag);
    const std::string cmd = sweep.pairing ? "allow" : "remove";
    Outcome out;
    {
      Harness h(data, tmp_ / ("stderr-" + tag));
      EXPECT_TRUE(h.start());
      std::optional<TlsClient> phone;
      if (sweep.pairing) {
        phone.emplace(TlsClientOptions{.cert = &p_.refused});
        expect_dialog(h, *phone, p_.refused, "New phone");
      }
      {
        const std::vector<fs::path> paths{data, data / "devices.json", data / "devices.json.tmp", data / "paired", data / "paired.tmp"};
        Tracer tracer(h.child().pid(), paths, log, inject.empty() ? std::vector<std::string>{} : std::vector<std::string>{inject});
        EXPECT_TRUE(tracer.attached());
        const json command = sweep.pairing ? json{{"cmd", cmd}} : json{{"cmd", cmd}, {"device_id", p_.removed_id}};
        EXPECT_TRUE(h.child().send(command.dump()));
        const std::string ok = R"({"event":"ok","cmd":")" + cmd + R"("})";
        // A kill ends the output at once; a traced save on a busy disk can take many seconds.
        std::string line;
        do {
          line = h.raw_event(kTracedLimit);
        } while (!line.empty() && line != ok);
        // A call the plain run saw may come after the answer: the index's own writes follow it, and
        // a save that cannot take is tried again every second. The kill ends this wait at once.
        out.killed = line.empty() || (!inject.empty() && h.child().wait(kTracedLimit).has_value());
      }
      if (out.killed) {
        EXPECT_EQ(h.child().wait(kLimit), 128 + SIGKILL);
      } else {
        h.quit();
      }
    }
    const fs::path after = tmp_ / ("stderr-after-" + tag);
    out.done = sweep.pairing ? expect_both_kept_after_restart(data, after, p_) : !expect_kept_after_restart(data, after, p_, true);
    if (trace != nullptr) *trace = read_file(log);
    std::error_code ec;
    fs::remove_all(data, ec);
    return out;
  }

  TempFolder tmp_;
  const ThreePhones p_;
  const fs::path model_ = tmp_ / "model";
};

TEST_P(KillDuring, NeverLosesTheOtherPhonesOrUndoesWhatWasDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  ASSERT_NO_FATAL_FAILURE(p_.store(model_));
  ASSERT_NO_FATAL_FAILURE(store_rows(model_, p_));
  std::string trace;
  const Outcome plain = run_once(0, "", &trace);
  ASSERT_FALSE(plain.killed);
  EXPECT_TRUE(plain.done);
  const std::vector<std::string> injects = kills_at_each_call(trace);
  ASSERT_FALSE(injects.empty()) << trace;

  std::vector<Outcome> outcomes(injects.size());
  std::vector<std::string> traces(injects.size());
  run_each_kill(injects, [&](size_t i) { outcomes[i] = run_once(static_cast<int>(i) + 1, injects[i], &traces[i]); });

  std::optional<size_t> done_from;
  for (size_t i = 0; i < injects.size(); ++i) {
    SCOPED_TRACE(fmt::format("killed at call {} of {} ({})", i + 1, injects.size(), injects[i]));
    // A call the plain run made after the answer need not come in every run (a save tried again,
    // a late flush): a run that made it fewer times than the kill names had nothing to kill.
    if (!outcomes[i].killed && !reaches_kill(traces[i], injects[i])) {
      EXPECT_TRUE(outcomes[i].done);
      continue;
    }
    EXPECT_TRUE(outcomes[i].killed);
    if (outcomes[i].done && !done_from) done_from = i;
    if (done_from) {
      EXPECT_TRUE(outcomes[i].done) << "undone after a kill at call " << *done_from + 1 << " had kept it";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, KillDuring,
                         ::testing::Values(Sweep{false, false, false}, Sweep{false, true, false}, Sweep{false, false, true},
                                           Sweep{false, true, true}, Sweep{true, false, false}, Sweep{true, false, true}),
                         [](const auto& info) {
                           const Sweep& s = info.param;
                           return std::string(s.pairing ? "Pairing" : "Removal") + (s.cannot_replace ? "ListCannotBeReplaced" : "SaveTakes") +
                                  (s.old_folder ? "InAnOldDataFolder" : "");
                         });

}  // namespace

namespace {

// A first start whose data folder lies two missing levels below a folder that is there, killed at
// each call on those folders in turn. The next start, which pairs a phone, flushes every level into
// the folder that holds it before it answers, whatever the killed run left: so a power cut after
// the pairing cannot take the data folder, with the certificate and the pairing in it, away. A
// third start knows the phone by the same certificate.
TEST(Harness, AFirstStartTwoLevelsDeepKilledAtAnyCallLosesNoPairing) {
  if (::geteuid() != 0) GTEST_SKIP() << "injecting kills with strace needs root";
  TempFolder tmp;
  const fs::path base = fs::canonical(tmp.path());
  struct Outcome {
    std::string first_trace;  // the calls of the killed start
    bool killed = false;
  };
  // One round in a folder of its own: the first start traced with `inject`, then the start that
  // pairs, traced, then a plain one.
  const auto round = [&](int n, const std::string& inject) {
    const fs::path root = base / ("round-" + std::to_string(n));
    fs::create_directory(root);
    const fs::path local = root / "local", share = local / "share", data = share / "holvane";
    const auto traced = [&](const fs::path& log, const std::string& injected) {
      std::vector<std::string> strace{"/usr/bin/strace", "-f", "-qq", "-o", log.native(), "-P", root.native(),
                                      "-P", local.native(), "-P", share.native(), "-P", data.native()};
      if (!injected.empty()) strace.insert(strace.end(), {"-e", "inject=" + injected});
      return strace;
    };
    Outcome out;
    {
      Harness first(data, root / "stderr-first", traced_env(), {}, traced(root / "trace-first", inject));
      if (first.start(kTracedLimit)) {
        // A call the plain run saw may come after the start; the kill ends the quit.
        EXPECT_TRUE(first.child().send(R"({"cmd":"quit"})"));
        const auto status = first.child().wait(kTracedLimit);
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << first.child().stderr_text();
        out.killed = status == 128 + SIGKILL;
      } else {
        EXPECT_EQ(first.child().wait(kTracedLimit), 128 + SIGKILL) << first.child().stderr_text();
        out.killed = true;
      }
    }
    out.first_trace = read_file(root / "trace-first");
    const TestCert phone = make_test_cert();
    std::string device_id, fingerprint;
    {
      Harness h(data, root / "stderr-pairing", traced_env(), {}, traced(root / "trace-pairing", ""));
      EXPECT_TRUE(h.start(kTracedLimit));
      TlsClient client(TlsClientOptions{.cert = &phone});
      expect_dialog(h, client, phone, "New phone");
      device_id = allow(h, phone);
      expect_accepted(client, device_id);
      fingerprint = h.fingerprint;
      h.quit();
    }
    const std::string log = read_file(root / "trace-pairing");
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, local, root));
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, share, local));
    EXPECT_TRUE(test_support::flushed_after_mkdir(log, data, share));
    {
      Harness h(data, root / "stderr-after");
      EXPECT_TRUE(h.start());
      EXPECT_EQ(h.fingerprint, fingerprint);
      expect_known(h, phone, device_id);
      h.quit();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return out;
  };

  const Outcome plain = round(0, "");
  ASSERT_FALSE(plain.killed);
  const std::vector<std::string> injects = kills_at_each_call(plain.first_trace);
  ASSERT_FALSE(injects.empty()) << plain.first_trace;
  run_each_kill(injects, [&](size_t i) { EXPECT_TRUE(round(static_cast<int>(i) + 1, injects[i]).killed); });
}

// A missing data folder is made and flushed into the folder that holds it before the harness
// starts, as the certificate and the pairings stored in it rest on it; a flush that fails ends the
// start with nothing left behind.
TEST(Harness, FlushesANewDataFolderIntoItsParentBeforeItStarts) {
  TempFolder tmp;
  const fs::path parent = fs::canonical(tmp.path());
  const fs::path data = parent / "data";
  const std::vector<std::string> env = traced_env();
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the flush fails" : "the flush takes");
    const fs::path trace = parent / (fails ? "trace-failed" : "trace");
    std::vector<std::string> strace{"/usr/bin/strace", "-f", "-qq", "-o", trace.native(), "-P", parent.native()};
    // Only the parent's flush fails; the mkdir is traced where it takes.
    strace.insert(strace.end(), fails ? std::initializer_list<std::string>{"-e", "inject=fsync:error=EIO"}
                                      : std::initializer_list<std::string>{"-P", data.native()});
    Harness h(data, parent / "stderr", env, {}, strace);
    if (fails) {
      EXPECT_EQ(h.child().wait(kLimit), 1);
      EXPECT_NE(h.child().stderr_text().find("holvane-harness: cannot create the data folder: Input/output error (os error 5)"),
                std::string::npos)
          << h.child().stderr_text();
      EXPECT_FALSE(fs::exists(data));
    } else {
      ASSERT_TRUE(h.start());
      h.quit();
      EXPECT_TRUE(test_support::flushed_after_mkdir(read_file(trace), data, parent));
    }
  }
}

// A data folder to be made in a folder this user may write into but not list (mode 1733, a drop
// folder) is made, and the harness starts on it and quits.
TEST(Harness, StartsOnANewDataFolderInAHolderItCanWriteIntoButNotList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempFolder tmp(TempFolder::Reach::EveryUser);
  if (!tmp.unreachable().empty()) GTEST_SKIP() << tmp.unreachable();
  const fs::path drop = tmp / "drop", data = drop / "data";
  fs::create_directory(drop);
  ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
  Harness h(data, tmp / "stderr", {}, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(h.start());
  h.quit();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::exists(data / "server-cert.pem"));
}

}  // namespace

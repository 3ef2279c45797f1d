// The test harness run as a child process, and plain HTTPS requests of a phone to it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "core/protocol.hpp"
#include "core/registry.hpp"
#include "process_fixture.hpp"
#include "server/fsutil.hpp"
#include "server/store.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

// Inside an unnamed namespace, like the process and TLS fixtures whose types it holds.
namespace {
namespace harness_fixture {

namespace ascii = holvane_base::ascii;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous next to the two seconds a start takes at most, for sanitizer builds on a busy machine.
inline constexpr std::chrono::milliseconds kLimit = 10s;
// For an event of a harness under strace, slowed by every traced call and by the disk's syncs.
inline constexpr std::chrono::milliseconds kTracedLimit = 60s;
inline constexpr std::string_view kPayloadPrefix = "holvane://pair/v1?";

inline fs::path harness_program() {
  const char* dir = std::getenv("HOLVANE_BUILD_DIR");
  return fs::path(dir != nullptr ? dir : "build") / "holvane-harness";
}

inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One run of the harness on a data folder, started with --port 0; with a `wrapper`, that program
// runs it (such as {"prlimit", "--fsize=…"}), under the same process id.
class Harness {
 public:
  Harness(const fs::path& data_dir, const fs::path& stderr_file, const std::vector<std::string>& env = {},
          std::vector<std::string> more_args = {}, const std::vector<std::string>& wrapper = {})
      : child_(wrapper.empty() ? harness_program() : fs::path(wrapper.front()),
               args(wrapper, data_dir, std::move(more_args)), stderr_file, env) {}

  ChildProcess& child() { return child_; }

  // The next stdout line, raw; empty at the end of output or at the limit.
  std::string raw(std::chrono::milliseconds limit = kLimit) { return child_.read_line(limit).value_or(""); }

  // The next stdout line parsed; a discarded value when none came or it is not JSON.
  json next(std::chrono::milliseconds limit = kLimit) { return json::parse(raw(limit), nullptr, false); }

  // Reads the first two lines, `listening` then `payload`, and keeps their fields.
  ::testing::AssertionResult start(std::chrono::milliseconds limit = kLimit) {
    const json listening = next(limit);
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

  // The next line that is not a `payload` line, parsed; a payload passed over becomes the current
  // one, since the code rotates on its own.
  std::string raw_event(std::chrono::milliseconds limit = kLimit) {
    while (true) {
      std::string text = raw(limit);
      const json line = json::parse(text, nullptr, false);
      if (line.is_discarded() || line.value("event", "") != "payload") return text;
      payload_text = line.value("text", "");
    }
  }
  json event(std::chrono::milliseconds limit = kLimit) { return json::parse(raw_event(limit), nullptr, false); }

  // The token `t` of the current payload.
  std::string token() const {
    const size_t at = payload_text.find("&t=");
    if (at == std::string::npos) return "";
    return payload_text.substr(at + 3, payload_text.find('&', at + 3) - (at + 3));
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
  static std::vector<std::string> args(const std::vector<std::string>& wrapper, const fs::path& data_dir,
                                       std::vector<std::string> more) {
    std::vector<std::string> all;
    if (!wrapper.empty()) {
      all.assign(wrapper.begin() + 1, wrapper.end());
      all.push_back(harness_program().native());
    }
    all.insert(all.end(), {"--data-dir", data_dir.native(), "--port", "0"});
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return all;
  }

  ChildProcess child_;
};

// The environment for a harness that strace will trace: LeakSanitizer cannot stop a traced
// process's threads to look for leaks, so its check is off there.
inline std::vector<std::string> traced_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"};
}

// strace attached to every thread of a running process, tracing only the calls on `paths` into
// `log`, with an -e inject= option for each of `injects`. Detaches when it goes.
class Tracer {
 public:
  Tracer(pid_t pid, const std::vector<fs::path>& paths, const fs::path& log, const std::vector<std::string>& injects)
      : pid_(pid),
        stderr_file_(holvane_server::fsutil::with_suffix(log, ".stderr")),
        strace_("/usr/bin/strace", args(pid, paths, log, injects), stderr_file_) {}
  ~Tracer() {
    strace_.signal(SIGINT);
    strace_.wait(kLimit);
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Waits until every thread of the process has a tracer.
  ::testing::AssertionResult attached() {
    const auto until = std::chrono::steady_clock::now() + kTracedLimit;
    std::string untraced;
    while (std::chrono::steady_clock::now() < until) {
      untraced.clear();
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec)) {
        const std::string status = read_file(task.path() / "status");
        const size_t at = status.find("TracerPid:\t");
        if (at == std::string::npos || status.compare(at + 11, 2, "0\n") == 0) {
          untraced += " " + task.path().filename().native() + " (" + status.substr(0, status.find('\n')) + ")";
        }
      }
      if (untraced.empty() && !ec) return ::testing::AssertionSuccess();
      if (ec) untraced = " (the process's tasks cannot be listed: " + ec.message() + ")";
      if (strace_.wait(0ms)) break;
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "strace did not attach; untraced:" << untraced << "; strace's output: "
                                         << read_file(stderr_file_);
  }

 private:
  static std::vector<std::string> args(pid_t pid, const std::vector<fs::path>& paths, const fs::path& log,
                                       const std::vector<std::string>& injects) {
    std::vector<std::string> all{"-f", "-qq", "-o", log.native(), "-p", std::to_string(pid)};
    for (const auto& path : paths) all.insert(all.end(), {"-P", path.native()});
    for (const auto& inject : injects) all.insert(all.end(), {"-e", "inject=" + inject});
    return all;
  }

  pid_t pid_;
  fs::path stderr_file_;
  ChildProcess strace_;
};

inline std::string fingerprint_of(const std::vector<uint8_t>& der) {
  return holvane_core::protocol::fingerprint_hex(holvane_core::protocol::fingerprint(der));
}

// The fingerprint of the certificate the server at `port` presents.
inline std::string served_fingerprint(int port) {
  TlsClient client;
  if (client.connect(static_cast<uint16_t>(port))) return "no handshake";
  const auto der = client.server_cert_der();
  return der ? fingerprint_of(*der) : "no certificate";
}

// Makes `data` a private data folder whose devices.json holds `devices`.
inline void store_phones(const fs::path& data, std::vector<holvane_core::registry::DeviceRecord> devices) {
  ASSERT_TRUE(fs::create_directory(data));
  fs::permissions(data, fs::perms::owner_all);
  holvane_core::registry::RegistrySnapshot snapshot;
  snapshot.devices = std::move(devices);
  ASSERT_TRUE(holvane_server::store::JsonFileStore(data / "devices.json").save(snapshot).has_value());
}

inline void store_one_phone(const fs::path& data, holvane_core::registry::DeviceRecord device) {
  store_phones(data, {std::move(device)});
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  bool has_header(std::string_view line) const { return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos; }
};

// Reads one response from `client`; nothing when the stream ends or stalls first.
inline std::optional<Reply> read_reply(TlsClient& client) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto [byte, ec] = client.read(1);
    if (ec || byte.empty()) return std::nullopt;
    head += byte;
  }
  Reply reply;
  reply.head = ascii::to_lower(head);
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return std::nullopt;
  reply.status = std::stoi(head.substr(9, 3));
  if (const size_t at = reply.head.find("\r\ncontent-length: "); at != std::string::npos) {
    const size_t length = std::stoul(reply.head.substr(at + 18));
    auto [body, ec] = client.read(length);
    if (ec) return std::nullopt;
    reply.body = std::move(body);
  }
  return reply;
}

inline std::string pair_request(std::string_view token, std::string_view name) {
  const std::string body = json{{"token", token}, {"name", name}, {"model", "Pixel 8"}, {"kind", "phone"}, {"android_version", "14"}}.dump();
  return "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline constexpr std::string_view kHeartbeat = "POST /v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kUnpair = "POST /v1/unpair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

// The answer to one request on a fresh connection of `phone`.
inline std::optional<Reply> ask(int port, const TestCert& phone, std::string_view request) {
  TlsClient client(TlsClientOptions{.cert = &phone});
  if (client.connect(static_cast<uint16_t>(port)) || client.write(request)) return std::nullopt;
  return read_reply(client);
}

}  // namespace harness_fixture
}  // namespace

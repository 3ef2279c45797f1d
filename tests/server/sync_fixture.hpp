// A harness whose data folder knows one paired phone, and the requests of a sync: the manifest,
// its entries and the content hashes the tests compare with.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "harness_fixture.hpp"
#include "temp_folder.hpp"

// Inside an unnamed namespace, like the TLS fixture whose types it holds.
namespace {
namespace sync_fixture {

using namespace harness_fixture;

inline constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";

inline std::string sha256_hex(std::string_view bytes) {
  holvane_base::Sha256 hash;
  hash.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const auto digest = hash.finish();
  return holvane_base::hex_lower(digest);
}

inline json entry(std::string_view path, std::string_view content) {
  return {{"path", path}, {"size", content.size()}, {"mtime", 1'700'000'000}, {"sha256", sha256_hex(content)}};
}

inline std::string manifest_request(std::string_view body) {
  return "POST /v1/sync/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A harness whose data folder knows one phone, with `folder` as its download folder when given;
// `wrapper` as for Harness, and the data folder at `data_at` instead of inside `tmp` when given.
struct Synced {
  explicit Synced(std::optional<std::string> folder, std::vector<std::string> args = {}, std::vector<std::string> wrapper = {},
                  std::optional<fs::path> data_at = std::nullopt) {
    if (data_at) data = std::move(*data_at);
    record.folder = std::move(folder);
    store_one_phone(data, record);
    h.emplace(data, tmp / "stderr", std::vector<std::string>{}, std::move(args), std::move(wrapper));
  }

  // A refusal may come while the body is still being sent; the answer is read all the same.
  std::optional<Reply> post(std::string_view body) {
    TlsClient client(TlsClientOptions{.cert = &phone, .timeout = std::chrono::milliseconds(60'000)});
    if (client.connect(static_cast<uint16_t>(h->port))) return std::nullopt;
    (void)client.write(manifest_request(body));
    return read_reply(client);
  }
  // Ends the harness, passing over the lines still unread.
  void quit() {
    ASSERT_TRUE(h->child().send(R"({"cmd":"quit"})"));
    while (true) {
      const json line = h->event();
      if (line.is_discarded() || line == json::parse(R"({"event":"ok","cmd":"quit"})")) break;
    }
    EXPECT_EQ(h->child().wait(kLimit), 0) << h->child().stderr_text();
  }
  // The error code of an answer, or its status when it has none.
  std::string error_of(const std::optional<Reply>& reply) {
    if (!reply) return "no reply";
    const json body = json::parse(reply->body, nullptr, false);
    return body.is_object() && body.contains("error") ? body.value("error", "") : "status " + std::to_string(reply->status);
  }
  // The gate lines that follow, the `seen` of each request skipped.
  json event() {
    while (true) {
      json line;
      if (!passed.empty()) {
        line = std::move(passed.front());
        passed.pop_front();
      } else {
        line = h->event();
      }
      if (line.value("event", "") != "seen") return line;
    }
  }
  // The rows of SQL on the harness's file index, as the sqlite3 tool prints them; the lines that
  // come before the answer are kept for `event`.
  std::string sql(std::string_view text) {
    EXPECT_TRUE(h->child().send(json{{"cmd", "sql"}, {"text", text}}.dump()));
    while (true) {
      json line = h->event();
      const std::string kind = line.is_object() ? line.value("event", "") : "";
      if (kind == "rows") return line.value("text", "");
      if (line.is_discarded() || (kind == "error" && line.value("cmd", "") == "sql")) {
        ADD_FAILURE() << text << ": " << line << h->child().stderr_text();
        return {};
      }
      passed.push_back(std::move(line));
    }
  }

  TempFolder tmp;
  fs::path data = tmp / "data";
  TestCert phone = make_test_cert();
  holvane_core::registry::DeviceRecord record{.id = std::string(kDeviceId),
                                              .name = "Test phone",
                                              .model = "Pixel 8",
                                              .android_version = "14",
                                              .kind = holvane_core::registry::DeviceKind::Phone,
                                              .paired_at = static_cast<uint64_t>(unix_now() - 3600),
                                              .fingerprint = fingerprint_of(phone.der)};
  std::optional<Harness> h;
  std::deque<json> passed;  // lines `sql` read past
};

}  // namespace sync_fixture
}  // namespace

// Manifests posted over real TLS to the harness: the reply's lists, the session serials, a file
// the folder already holds, the refusals for a missing or unusable folder and for a full disk,
// the body cap and the read limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "harness_fixture.hpp"
#include "support/loop_volume.hpp"
#include "support/strace_log.hpp"
#include "sync_fixture.hpp"
#include "temp_folder.hpp"

namespace {

using namespace harness_fixture;
using namespace sync_fixture;

TEST(SyncManifest, PlansAgainstTheFolderAndOpensOneSessionPerManifest) {
  TempFolder downloads;
  const fs::path folder = downloads / "Phone";
  fs::create_directories(folder / "DCIM");
  std::ofstream(folder / "DCIM" / "held.jpg") << "held content";
  std::ofstream(folder / "DCIM" / "other.jpg") << "same size!!!";  // the size of "held content", other bytes

  Synced s(folder.native());
  ASSERT_TRUE(s.h->start());
  const json body = {{"files", json::array({entry("DCIM/b.jpg", "bee"), entry("DCIM/held.jpg", "held content"),
                                           entry("DCIM/a.jpg", "a"), entry("DCIM/other.jpg", "not the same"),
                                           entry(".hidden/x.jpg", "x")})},
                     {"remaining", 7},
                     {"accepts_deferred", true}};
  const auto reply = s.post(body.dump());
  ASSERT_TRUE(reply.has_value()) << s.h->child().stderr_text();
  ASSERT_EQ(reply->status, 200) << reply->body << s.h->child().stderr_text();
  const json answer = json::parse(reply->body);
  const std::string session = answer.at("session");
  EXPECT_TRUE(std::all_of(session.begin(), session.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(session.size(), 32u);
  // The identical file is adopted; the same-size different one is not; no deferred member.
  EXPECT_EQ(answer.at("needed"), json::parse(R"([{"path":"DCIM/a.jpg","offset":0},{"path":"DCIM/b.jpg","offset":0},
                                                 {"path":"DCIM/other.jpg","offset":0}])"));
  EXPECT_EQ(answer.at("refused"), json::parse(R"([{"path":".hidden/x.jpg","reason":"hidden_path"}])"));
  EXPECT_FALSE(answer.contains("deferred"));
  EXPECT_EQ(s.event(), json::parse(R"({"event":"sync_opened","device_id":")" + std::string(kDeviceId) +
                                   R"(","serial":1,"expected":10})"));

  // The adopted file is now held: a second manifest no longer asks for it, and gets serial 2.
  const auto again = s.post(json{{"files", json::array({entry("DCIM/held.jpg", "held content")})}, {"remaining", 0}}.dump());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->status, 200) << again->body;
  const json second = json::parse(again->body);
  EXPECT_NE(second.at("session"), session);
  EXPECT_EQ(second.at("needed"), json::array());
  EXPECT_EQ(second.at("refused"), json::array());
  EXPECT_EQ(s.event(), json::parse(R"({"event":"sync_opened","device_id":")" + std::string(kDeviceId) +
                                   R"(","serial":2,"expected":0})"));
  const std::string log = s.h->child().stderr_text();
  EXPECT_NE(log.find("planned a sync"), std::string::npos) << log;
  s.quit();
}

// Waits until the device's folder is `folder` and its measured size is stored: the folder's
// measurement has ended, so changing the folder afterwards is not seen by it.
bool measured(const fs::path& data, const fs::path& folder) {
  for (int i = 0; i < 500; ++i) {
    const auto stored = holvane_server::store::JsonFileStore(data / "devices.json").load();
    if (stored && *stored && !(**stored).devices.empty()) {
      const auto& d = (**stored).devices[0];
      if (d.folder == folder.native() && d.folder_size) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SyncManifest, RefusesADeviceWithoutAUsableFolder) {
  Synced s(std::nullopt);
  ASSERT_TRUE(s.h->start());
  const std::string body = json{{"files", json::array()}, {"remaining", 0}}.dump();
  auto reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(s.error_of(reply), "no_folder");

  // A folder that was accepted and then became a plain file cannot be prepared: the desktop is told.
  const fs::path replaced = s.tmp / "Photos";
  fs::create_directory(replaced);
  ASSERT_TRUE(s.h->child().send(json{{"cmd", "set_folder"}, {"device_id", kDeviceId}, {"folder", replaced.native()}}.dump()));
  EXPECT_EQ(s.event(), json::parse(R"({"event":"ok","cmd":"set_folder"})"));
  ASSERT_TRUE(measured(s.data, replaced));
  fs::remove(replaced);
  { std::ofstream(replaced) << "not a folder"; }
  reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(s.error_of(reply), "no_folder");
  EXPECT_EQ(s.event(), json::parse(R"({"event":"folder_unavailable","device_id":")" + std::string(kDeviceId) + R"("})"));

  // A usable folder removed after it was chosen is made again.
  const fs::path usable = s.tmp / "Downloads";
  fs::create_directory(usable);
  ASSERT_TRUE(s.h->child().send(json{{"cmd", "set_folder"}, {"device_id", kDeviceId}, {"folder", usable.native()}}.dump()));
  EXPECT_EQ(s.event(), json::parse(R"({"event":"ok","cmd":"set_folder"})"));
  ASSERT_TRUE(measured(s.data, usable));
  fs::remove(usable);
  reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(fs::is_directory(usable));
  s.quit();
}

TEST(SyncManifest, RefusesAFullDiskAndThenThePausedDeviceWithoutAskingTheDesktop) {
  TempFolder downloads;
  Synced s(downloads.path().native(), {"--free-bytes", "1999999999"});
  ASSERT_TRUE(s.h->start());
  const std::string body = json{{"files", json::array()}, {"remaining", 0}}.dump();
  auto reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(s.error_of(reply), "disk_full");
  const json full = s.event();
  EXPECT_EQ(full.value("event", ""), "disk_full") << full;
  EXPECT_EQ(full.value("free", 0ull), 1'999'999'999ull);
  EXPECT_EQ(full.value("required", 0ull), 2'000'000'000ull);

  // The core paused the device: refused again, and no second disk_full line before the ok below;
  // it resumes once the probe finds more than about 2.5 GB.
  reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(s.error_of(reply), "disk_full");
  ASSERT_TRUE(s.h->child().send(R"({"cmd":"free_bytes","n":3000000000})"));
  EXPECT_EQ(s.event(), json::parse(R"({"event":"ok","cmd":"free_bytes"})"));
  reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  s.quit();
}

// A valid manifest padded with white space to `size` bytes.
std::string padded_manifest(size_t size) {
  std::string body = json{{"files", json::array()}, {"remaining", 0}}.dump();
  body.resize(size, ' ');
  return body;
}

TEST(SyncManifest, ReadsABodyOfExactlyTheCapAndRefusesOneByteMore) {
  TempFolder downloads;
  Synced s(downloads.path().native());
  ASSERT_TRUE(s.h->start());
  constexpr size_t kCap = 33'554'432;
  auto reply = s.post(padded_manifest(kCap));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->head << reply->body << s.h->child().stderr_text();
  reply = s.post(padded_manifest(kCap + 1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(s.error_of(reply), "too_large");
  s.quit();
}

TEST(SyncManifest, AStalledBodyTimesOutAfterThirtySeconds) {
  TempFolder downloads;
  Synced s(downloads.path().native());
  ASSERT_TRUE(s.h->start());
  TlsClient client(TlsClientOptions{.cert = &s.phone, .timeout = std::chrono::milliseconds(60'000)});
  ASSERT_FALSE(client.connect(static_cast<uint16_t>(s.h->port)));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(client.write("POST /v1/sync/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"files\""));
  const auto reply = read_reply(client);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(s.error_of(reply), "timeout");
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 45s);
  s.quit();
}

}  // namespace

namespace {

TEST(SyncManifest, ARemovedDeviceIsForgottenAndRefused) {
  TempFolder downloads;
  Synced s(downloads.path().native());
  ASSERT_TRUE(s.h->start());
  const std::string body = json{{"files", json::array()}, {"remaining", 0}}.dump();
  auto reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200) << reply->body;

  ASSERT_TRUE(s.h->child().send(json{{"cmd", "remove"}, {"device_id", kDeviceId}}.dump()));
  json line = s.event();
  while (line.value("event", "") == "sync_opened") line = s.event();
  EXPECT_EQ(line, json::parse(R"({"event":"ok","cmd":"remove"})"));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (s.h->child().stderr_text().find("forgot the partial files of a removed device") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(s.h->child().stderr_text().find("forgot the partial files of a removed device"), std::string::npos)
      << s.h->child().stderr_text();
  reply = s.post(body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(s.error_of(reply), "not_paired");
  s.quit();
}

}  // namespace

namespace {

// A download folder deleted since it was chosen is made again by the next manifest and flushed
// into the folder that holds it before the answer, as the files answered into it rest on it; when
// that flush fails, the manifest is answered no_folder.
TEST(SyncManifest, MakesADeletedFolderAgainAndFlushesItIntoItsParentBeforeAnswering) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  TempFolder downloads;
  const fs::path parent = fs::canonical(downloads.path());
  const fs::path folder = parent / "Phone";
  fs::create_directory(folder);
  Synced s(folder.native());
  ASSERT_TRUE(s.h->start());
  // Deleted once the start has measured it.
  ASSERT_TRUE(measured(s.data, folder));
  ASSERT_TRUE(fs::remove(folder));
  const std::string offer = json{{"files", json::array({entry("a.jpg", "a")})}}.dump();
  {
    Tracer tracer(s.h->child().pid(), {parent, folder}, s.tmp / "trace", {});
    ASSERT_TRUE(tracer.attached());
    const auto reply = s.post(offer);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(test_support::flushed_after_mkdir(read_file(s.tmp / "trace"), folder, parent));

  ASSERT_TRUE(fs::remove(folder));
  {
    Tracer tracer(s.h->child().pid(), {parent, folder}, s.tmp / "trace-refused", {"fsync:error=EIO"});
    ASSERT_TRUE(tracer.attached());
    EXPECT_EQ(s.error_of(s.post(offer)), "no_folder");
  }
  s.quit();
}

// A run killed between making the download folder and flushing the folder that holds it leaves a
// folder whose entry a power cut may still take: the next run flushes it the first time it uses it.
TEST(SyncManifest, AFolderWhoseMakingWasCutShortIsFlushedByTheNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing with strace needs root";
  TempFolder downloads;
  TempFolder logs;
  const fs::path parent = fs::canonical(downloads.path());
  const fs::path folder = parent / "Phone";
  const auto traced = [&](const fs::path& log, std::vector<std::string> injects) {
    std::vector<std::string> wrapper{"/usr/bin/strace", "-f", "-qq", "-o", log.native(), "-P", parent.native()};
    for (const auto& inject : injects) wrapper.insert(wrapper.end(), {"-e", "inject=" + inject});
    return wrapper;
  };
  Synced s(folder.native(), {}, traced(logs / "cut", {"fsync:signal=SIGKILL"}));
  // The start's measurement makes the folder and is killed at the flush.
  s.h->child().wait(kTracedLimit);
  const std::string cut = read_file(logs / "cut");
  ASSERT_TRUE(fs::is_directory(folder)) << cut;
  ASSERT_NE(cut.find("+++ killed by SIGKILL"), std::string::npos) << cut;

  s.h.emplace(s.data, s.tmp / "stderr-next", traced_env(), std::vector<std::string>{}, traced(logs / "next", {}));
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data, folder));
  s.quit();
  EXPECT_TRUE(test_support::flushed_after(read_file(logs / "next"), std::nullopt, parent));
}

using test_support::VolumeKind;

// A download folder on a volume of its own; FAT keeps a file's length in 32 bits, exFAT and NTFS
// in 64.
class ManifestOnVolume : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(ManifestOnVolume, RefusesAFileTheFolderCannotHoldAsTooLargeAndAsksForTheRest) {
  test_support::LoopVolume volume(GetParam());
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  const fs::path folder = volume.path() / "Phone";
  Synced s(folder.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  const auto offered = [](std::string path, uint64_t size) {
    return json{{"path", path}, {"size", size}, {"mtime", 1'700'000'000}, {"sha256", std::string(64, 'a')}};
  };
  const json files = json::array({offered("DCIM/big.mp4", 4'294'967'296), offered("DCIM/edge.mp4", 4'294'967'295),
                                  entry("DCIM/small.jpg", "small")});
  const auto reply = s.post(json{{"files", files}}.dump());
  ASSERT_TRUE(reply.has_value()) << s.h->child().stderr_text();
  ASSERT_EQ(reply->status, 200) << reply->body << "\n" << s.h->child().stderr_text();
  const json answer = json::parse(reply->body);
  if (GetParam() == VolumeKind::Fat32) {
    EXPECT_EQ(answer.at("needed"), json::parse(R"([{"path":"DCIM/edge.mp4","offset":0},{"path":"DCIM/small.jpg","offset":0}])"));
    EXPECT_EQ(answer.at("refused"), json::parse(R"([{"path":"DCIM/big.mp4","reason":"too_large"}])"));
  } else {
    EXPECT_EQ(answer.at("needed"), json::parse(R"([{"path":"DCIM/big.mp4","offset":0},{"path":"DCIM/edge.mp4","offset":0},
                                                   {"path":"DCIM/small.jpg","offset":0}])"));
    EXPECT_EQ(answer.at("refused"), json::array());
  }
  s.quit();
}

INSTANTIATE_TEST_SUITE_P(Volumes, ManifestOnVolume, ::testing::Values(VolumeKind::Fat32, VolumeKind::Exfat, VolumeKind::Ntfs),
                         [](const auto& info) { return std::string(test_support::volume_name(info.param)); });

}  // namespace

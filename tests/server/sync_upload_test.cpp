// Uploads and commits over real TLS to the harness: the partial file while a body streams, the
// placed names, the modification time and the index rows, resuming, the content check, every
// refusal with its code, the drain of small refused bodies, KeyUpdates mid-body, and a harness
// killed mid-upload; and, on the server in this process with a check hook holding the first, two
// phone paths sharing one partial file.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_fixture.hpp"
#include "index_fixture.hpp"
#include "serve_fixture.hpp"
#include "server/folder.hpp"
#include "small_volume.hpp"
#include "support/loop_volume.hpp"
#include "support/overlay.hpp"
#include "sync_fixture.hpp"
#include "temp_folder.hpp"

namespace {

using namespace harness_fixture;
using namespace sync_fixture;

constexpr std::string_view kPartSuffix = ".01234567.holvane.part";  // the device id's first 8 characters
constexpr int64_t kMtime = 1'700'000'000;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all_to(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string put_head(std::string_view session, std::string_view path, std::string_view query, uint64_t length,
                     std::string_view extra = "") {
  return "PUT /v1/sync/files/" + std::string(session) + "/" + std::string(path) + "?" + std::string(query) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

std::string offset_query(uint64_t offset) { return "offset=" + std::to_string(offset); }

std::string commit_request(std::string_view body) {
  return "POST /v1/sync/commit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Waits until `path` exists with `size` bytes.
bool wait_for_size(const fs::path& path, uintmax_t size, std::chrono::milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::file_size(path, ec) == size && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A paired phone with a download folder, talking to the harness.
struct Phone {
  explicit Phone(std::vector<std::string> more = {}) : args(std::move(more)), s(folder.native(), args) {}
  // With the download folder at `where`.
  Phone(fs::path where, std::vector<std::string> more) : folder(std::move(where)), args(std::move(more)), s(folder.native(), args) {}

  void start() {
    fs::create_directories(folder);
    ASSERT_TRUE(s.h->start());
  }
  // Starts the harness again on the same data folder, as after a crash, with `env` added.
  void restart() {
    s.h.emplace(s.data, s.tmp / "stderr", env, args);
    s.passed.clear();
    ASSERT_TRUE(s.h->start());
  }

  std::unique_ptr<TlsClient> connect() {
    auto client = std::make_unique<TlsClient>(TlsClientOptions{.cert = &s.phone, .timeout = 60s});
    EXPECT_FALSE(client->connect(static_cast<uint16_t>(s.h->port)));
    return client;
  }

  // Posts a manifest and gives its reply, the sync_opened line passed over.
  json manifest(const json& files, uint64_t remaining = 0) {
    const json body = {{"files", files}, {"remaining", remaining}};
    const auto reply = s.post(body.dump());
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply") << s.h->child().stderr_text();
    if (!reply || reply->status != 200) return json::object();
    json line = s.event();
    while (line.value("event", "") == "file_received") line = s.event();
    EXPECT_EQ(line.value("event", ""), "sync_opened");
    return json::parse(reply->body);
  }

  std::optional<Reply> put(std::string_view session, std::string_view path, uint64_t offset, std::string_view body) {
    auto client = connect();
    if (client->write(put_head(session, path, offset_query(offset), body.size()) + std::string(body))) return std::nullopt;
    return read_reply(*client);
  }
  std::optional<Reply> send(std::string_view request) { return ask(s.h->port, s.phone, request); }
  std::string error_of(const std::optional<Reply>& reply) { return s.error_of(reply); }

  fs::path part_of(std::string_view relative) const { return folder / (std::string(relative) + std::string(kPartSuffix)); }
  std::string rows(std::string_view table) {
    return s.sql("SELECT path, mapped, size FROM " + std::string(table) + " ORDER BY path");
  }

  TempFolder downloads;
  fs::path folder = downloads / "Phone";
  std::vector<std::string> args;
  std::vector<std::string> env;
  Synced s;
};

TEST(SyncUpload, ReceivesPlacesAndRecordsFilesThenCommits) {
  Phone p;
  p.start();
  const std::string photo = random_bytes(3 * 1024 * 1024 + 17, 1);
  const json answer = p.manifest(json::array({entry("DCIM/Camera/a.jpg", photo), entry("top.txt", "top")}), 5);
  const std::string session = answer.value("session", "");
  ASSERT_EQ(answer.at("needed").size(), 2u);

  // While the body streams, its bytes are in the partial file beside the target.
  auto client = p.connect();
  const size_t first = 2 * 1024 * 1024 + 5;
  ASSERT_FALSE(client->write(put_head(session, "DCIM/Camera/a.jpg", "offset=000", photo.size()) + photo.substr(0, first)));
  // Whole buffers of 2 MiB are written while the body streams.
  EXPECT_TRUE(wait_for_size(p.part_of("DCIM/Camera/a.jpg"), 2 * 1024 * 1024));
  ASSERT_FALSE(client->write(photo.substr(first)));
  auto reply = read_reply(*client);
  ASSERT_TRUE(reply) << p.s.h->child().stderr_text();
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(p.s.event(), json::parse(R"({"event":"file_received","device_id":")" + std::string(kDeviceId) +
                                     R"(","serial":1,"still_expected":6})"));

  // The same connection stays open for the next file.
  ASSERT_FALSE(client->write(put_head(session, "top.txt", "offset=0", 3) + "top"));
  reply = read_reply(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(p.s.event().value("still_expected", 0), 5);

  const fs::path placed = p.folder / "DCIM" / "Camera" / "a.jpg";
  EXPECT_EQ(read_all(placed), photo);
  EXPECT_EQ(read_all(p.folder / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(p.part_of("DCIM/Camera/a.jpg")));
  struct stat st {};
  ASSERT_EQ(::stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kMtime);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(p.rows("files"), "DCIM/Camera/a.jpg|DCIM/Camera/a.jpg|" + std::to_string(photo.size()) + "\ntop.txt|top.txt|3\n");
  EXPECT_EQ(p.rows("parts"), "");

  // A file already received is no longer planned in the session.
  EXPECT_EQ(p.error_of(p.put(session, "top.txt", 0, "top")), "unknown_file");
  const std::string commit = commit_request(json{{"session", session}}.dump());
  reply = p.send(commit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(p.s.event(), json::parse(R"({"event":"sync_closed","device_id":")" + std::string(kDeviceId) + R"(","serial":1})"));
  EXPECT_EQ(p.error_of(p.send(commit)), "no_session");
  EXPECT_EQ(p.error_of(p.send(put_head(session, "DCIM/Camera/a.jpg", "offset=0", photo.size()))), "no_session");
  p.s.quit();
}

TEST(SyncUpload, KeepsAnIdenticalFileNumbersAnOtherAndReplacesTheEarlierOneOfThePath) {
  Phone p;
  p.start();
  const json answer = p.manifest(json::array({entry("same.jpg", "identical"), entry("diff.jpg", "mine"), entry("doc.txt", "v1")}));
  const std::string session = answer.value("session", "");
  // Both appear after planning: the first is the very content, the second other bytes of the same size.
  write_all_to(p.folder / "same.jpg", "identical");
  write_all_to(p.folder / "diff.jpg", "them");
  struct stat before {};
  ASSERT_EQ(::stat((p.folder / "same.jpg").c_str(), &before), 0);
  for (const auto& [path, body] : {std::pair{"same.jpg", "identical"}, std::pair{"diff.jpg", "mine"}, std::pair{"doc.txt", "v1"}}) {
    const auto reply = p.put(session, path, 0, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << path << reply->body;
  }
  struct stat after {};
  ASSERT_EQ(::stat((p.folder / "same.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_all(p.folder / "diff.jpg"), "them");
  EXPECT_EQ(read_all(p.folder / "diff (2).jpg"), "mine");
  EXPECT_FALSE(fs::exists(p.part_of("same.jpg")));

  // The next sync sends new content under the same phone path: it replaces the file in place.
  const json next = p.manifest(json::array({entry("doc.txt", "v2")}));
  const auto reply = p.put(next.value("session", ""), "doc.txt", 0, "v2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(read_all(p.folder / "doc.txt"), "v2");
  EXPECT_FALSE(fs::exists(p.folder / "doc (2).txt"));
  EXPECT_EQ(p.rows("files"), "diff.jpg|diff (2).jpg|4\ndoc.txt|doc.txt|2\nsame.jpg|same.jpg|9\n");
  p.s.quit();
}

TEST(SyncUpload, AnInterruptedUploadResumesFromTheBytesThatArrived) {
  Phone p;
  p.start();
  struct Case {
    std::string name;
    size_t size;
    size_t sent;
    size_t written_while_connected;  // seen in the partial file before the phone goes
  };
  // A large body streams into its file; a small one is held until its end, and what came of it is
  // written once the phone has gone.
  const Case cases[] = {{"v.mp4", 5 * 1024 * 1024 + 3, 3 * 1024 * 1024 + 1234, 2 * 1024 * 1024},
                        {"small.jpg", 200 * 1024, 100 * 1024 + 7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = random_bytes(c.size, 2);
    std::string session = p.manifest(json::array({entry(c.name, video)})).value("session", "");
    {
      auto client = p.connect();
      ASSERT_FALSE(client->write(put_head(session, c.name, "offset=0", video.size()) + video.substr(0, c.sent)));
      if (c.written_while_connected > 0) {
        ASSERT_TRUE(wait_for_size(p.part_of(c.name), c.written_while_connected));
      }
    }  // the phone goes away mid-body; what it sent is written all the same
    ASSERT_TRUE(wait_for_size(p.part_of(c.name), c.sent));
    EXPECT_EQ(p.rows("parts"), c.name + "|" + c.name + "|" + std::to_string(video.size()) + "\n");

    json answer;
    // The stopped upload may still hold its file for a moment.
    for (int i = 0; i < 100; ++i) {
      answer = p.manifest(json::array({entry(c.name, video)}));
      if (answer.at("needed").at(0).value("offset", 0u) == c.sent) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer.at("needed"), json::parse(R"([{"path":")" + c.name + R"(","offset":)" + std::to_string(c.sent) + "}]"));
    session = answer.value("session", "");
    // A body small enough to be drained is sent, or its answer would wait for it.
    const std::string rest = video.size() - c.sent - 1 <= 1024 * 1024 ? video.substr(c.sent + 1) : "";
    EXPECT_EQ(p.error_of(p.send(put_head(session, c.name, offset_query(c.sent + 1), video.size() - c.sent - 1) + rest)),
              "bad_offset");
    const auto reply = p.put(session, c.name, c.sent, video.substr(c.sent));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
    EXPECT_EQ(read_all(p.folder / c.name), video);
  }
  p.s.quit();
}

TEST(SyncUpload, ContentOtherThanPlannedIsDiscardedAndPlannedAgainFromTheStart) {
  Phone p;
  p.start();
  const std::string session = p.manifest(json::array({entry("a.jpg", "planned!")})).value("session", "");
  const auto reply = p.put(session, "a.jpg", 0, "other!!!");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 422);
  EXPECT_EQ(p.error_of(reply), "hash_mismatch");
  EXPECT_FALSE(fs::exists(p.part_of("a.jpg")));
  EXPECT_FALSE(fs::exists(p.folder / "a.jpg"));
  EXPECT_EQ(p.rows("parts"), "");
  EXPECT_EQ(p.manifest(json::array({entry("a.jpg", "planned!")})).at("needed"),
            json::parse(R"([{"path":"a.jpg","offset":0}])"));
  p.s.quit();
}

TEST(SyncUpload, RefusesRequestsThatDoNotMatchTheSession) {
  Phone p;
  p.start();
  const std::string session = p.manifest(json::array({entry("a.jpg", "0123456789")})).value("session", "");
  std::string upper = session;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = std::string(32, 'a') == session ? std::string(32, 'b') : std::string(32, 'a');
  struct Case {
    std::string request;
    int status;
    std::string_view code;
  };
  const std::string body = "0123456789";
  const Case cases[] = {
      {put_head(session, "a.jpg", "offset=", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=+5", 5) + "56789", 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=-1", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=0&x=1", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "x=1&offset=0", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=%30", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=18446744073709551616", 10) + body, 400, "invalid_request"},
      {put_head(upper, "a.jpg", "offset=0", 10) + body, 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=0", 9) + "012345678", 400, "invalid_request"},
      {put_head(session, "a.jpg", "offset=11", 0), 400, "invalid_request"},
      {put_head(session, "b.jpg", "offset=0", 10) + body, 404, "unknown_file"},
      {put_head(other, "a.jpg", "offset=0", 10) + body, 409, "no_session"},
      {put_head(session, "a.jpg", "offset=3", 7) + "3456789", 409, "bad_offset"},
  };
  for (const auto& c : cases) {
    const auto reply = p.send(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(p.error_of(reply), c.code) << c.request;
  }
  // A chunked body is refused without being read: the connection closes after the answer.
  auto client = p.connect();
  ASSERT_FALSE(client->write("PUT /v1/sync/files/" + session + "/a.jpg?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"));
  const auto chunked = read_reply(*client);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 400);
  EXPECT_TRUE(chunked->has_header("connection: close"));
  EXPECT_FALSE(fs::exists(p.part_of("a.jpg")));
  // Nor is a body of another coding, framed by its length or not: it is never read as a request.
  for (const std::string& framing : {std::string("Transfer-Encoding: gzip\r\n"), "Transfer-Encoding: gzip\r\nContent-Length: " +
                                                                        std::to_string(kHeartbeat.size()) + "\r\n"}) {
    auto other = p.connect();
    ASSERT_FALSE(other->write("PUT /v1/sync/files/" + session + "/a.jpg?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing +
                              "\r\n" + std::string(kHeartbeat)));
    const auto refused = read_reply(*other);
    ASSERT_TRUE(refused) << framing;
    EXPECT_EQ(refused->status, 400) << framing;
    EXPECT_TRUE(refused->has_header("connection: close")) << framing;
    EXPECT_TRUE(other->read(1).second.failed()) << framing << ": a second answer came";
  }
  p.s.quit();
}

TEST(SyncUpload, SmallRefusedBodiesAreDrainedAndLargerOnesCloseTheConnection) {
  Phone p;
  p.start();
  const std::string session = p.manifest(json::array({entry("a.jpg", "x")})).value("session", "");
  {
    auto client = p.connect();
    ASSERT_FALSE(client->write(put_head(session, "no.jpg", "offset=0", 1'048'576) + std::string(1'048'576, 'z')));
    const auto refused = read_reply(*client);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    ASSERT_FALSE(client->write(kHeartbeat));
    const auto next = read_reply(*client);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 204);
  }
  auto client = p.connect();
  ASSERT_FALSE(client->write(put_head(session, "no.jpg", "offset=0", 1'048'577)));
  const auto refused = read_reply(*client);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_TRUE(refused->has_header("connection: close"));
  EXPECT_TRUE(client->read(1).second.failed());
  p.s.quit();
}

// A small body sent with its head and one sent after a pause take different ways in; on one
// connection both are received alike, and a refusal of the opening keeps the connection usable.
TEST(SyncUpload, SmallBodiesWithTheirHeadOrAfterItAreReceivedAlikeOnOneConnection) {
  Phone p;
  p.start();
  const std::string a = random_bytes(100 * 1024, 4), b = "bbbb", c = random_bytes(5000, 5), d = "dddd", e = "eeeee";
  const std::string session =
      p.manifest(json::array({entry("a.jpg", a), entry("Blocked/b.jpg", b), entry("c.jpg", c), entry("d.jpg", d), entry("e.jpg", e)}))
          .value("session", "");
  write_all_to(p.folder / "Blocked", "a file");
  auto client = p.connect();

  ASSERT_FALSE(client->write(put_head(session, "Blocked/b.jpg", "offset=0", b.size()) + b));
  auto reply = read_reply(*client);
  EXPECT_EQ(p.error_of(reply), "path_blocked");
  EXPECT_FALSE(reply && reply->has_header("connection: close"));

  ASSERT_FALSE(client->write(put_head(session, "a.jpg", "offset=0", a.size())));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(client->write(a));
  reply = read_reply(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;

  ASSERT_FALSE(client->write(put_head(session, "c.jpg", "offset=0", c.size()) + c));
  reply = read_reply(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;

  // Two uploads in one write: the first body ends at its length, the rest is the next request.
  ASSERT_FALSE(client->write(put_head(session, "d.jpg", "offset=0", d.size()) + d + put_head(session, "e.jpg", "offset=0", e.size()) + e));
  for (int i = 0; i < 2; ++i) {
    reply = read_reply(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
  }

  EXPECT_EQ(read_all(p.folder / "a.jpg"), a);
  EXPECT_EQ(read_all(p.folder / "c.jpg"), c);
  EXPECT_EQ(read_all(p.folder / "d.jpg"), d);
  EXPECT_EQ(read_all(p.folder / "e.jpg"), e);
  EXPECT_EQ(p.rows("files"), "a.jpg|a.jpg|102400\nc.jpg|c.jpg|5000\nd.jpg|d.jpg|4\ne.jpg|e.jpg|5\n");
  EXPECT_EQ(p.rows("parts"), "");
  p.s.quit();
}

// A peer that asks to be told to go on gets "100 Continue" before its small body, whether the
// upload is then received or refused when its file is opened; the connection stays usable.
TEST(SyncUpload, ASmallUploadThatExpectsContinueIsToldToGoOnThenAnswered) {
  Phone p;
  p.start();
  const std::string a = random_bytes(100 * 1024, 6), b = "bbbb";
  const std::string session = p.manifest(json::array({entry("Blocked/b.jpg", b), entry("a.jpg", a)})).value("session", "");
  write_all_to(p.folder / "Blocked", "a file");
  auto client = p.connect();
  const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const auto& [path, body, status] : {std::tuple{"Blocked/b.jpg", b, 409}, std::tuple{"a.jpg", a, 204}}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(client->write(put_head(session, path, "offset=0", body.size(), "Expect: 100-continue\r\n")));
    const auto [interim, ec] = client->read(continue_line.size());
    ASSERT_FALSE(ec);
    EXPECT_EQ(interim, continue_line);
    ASSERT_FALSE(client->write(body));
    const auto reply = read_reply(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status) << reply->body;
  }
  EXPECT_EQ(read_all(p.folder / "a.jpg"), a);
  p.s.quit();
}

TEST(SyncUpload, RefusesFoldersThatAreLinksOrFilesAndWritesNothingOutside) {
  Phone p;
  p.start();
  TempFolder outside;
  fs::create_directories(p.folder / "DCIM");
  const std::string session =
      p.manifest(json::array({entry("DCIM/a.jpg", "aaaa"), entry("Blocked/b.jpg", "bbbb")})).value("session", "");
  // After planning, DCIM becomes a link to a folder outside, and a file stands where Blocked belongs.
  fs::remove(p.folder / "DCIM");
  fs::create_directory_symlink(outside.path(), p.folder / "DCIM");
  write_all_to(p.folder / "Blocked", "a file");
  EXPECT_EQ(p.error_of(p.put(session, "DCIM/a.jpg", 0, "aaaa")), "unsafe_path");
  EXPECT_EQ(p.error_of(p.put(session, "Blocked/b.jpg", 0, "bbbb")), "path_blocked");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  p.s.quit();
}

// Every entry below the data folder by relative path, with its content; the device store, which
// the program rewrites as phones are seen, and SQLite's shared-memory index, which every reader
// of the index changes, are left out.
std::map<std::string, std::string> files_below(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string name = fs::relative(e.path(), data).native();
    if (name.starts_with("devices.json") || name.ends_with("-shm")) continue;
    out[name] = e.is_regular_file() ? read_all(e.path()) : "";
  }
  return out;
}

TEST(SyncUpload, ADownloadFolderSwappedForALinkIntoTheDataFolderIsRefusedAndChangesNothingThere) {
  Phone p;
  p.start();
  fs::create_directories(p.s.data / "logs" / "old");
  write_all_to(p.s.data / "logs" / "holvane-2024-05-01.log", "the day log\n");
  const std::string day_log = random_bytes(4096, 7);
  const std::string deeper = random_bytes(100, 8);
  const std::string session =
      p.manifest(json::array({entry("holvane-2024-05-01.log", day_log), entry("new/x.bin", deeper)})).value("session", "");
  const auto before = files_below(p.s.data);
  fs::rename(p.folder, p.downloads / "aside");
  for (const fs::path& target : {p.s.data / "logs", p.s.data, p.s.data / "logs" / "old"}) {
    SCOPED_TRACE(target);
    fs::create_directory_symlink(target, p.folder);
    EXPECT_EQ(p.error_of(p.put(session, "holvane-2024-05-01.log", 0, day_log)), "unsafe_path");
    EXPECT_EQ(p.error_of(p.put(session, "new/x.bin", 0, deeper)), "unsafe_path");
    fs::remove(p.folder);
  }
  EXPECT_EQ(files_below(p.s.data), before);
  p.s.quit();
}

TEST(SyncUpload, RefusesForLackOfSpaceWithAGateCallOnlyWhenTheDiskIsLow) {
  Phone p;
  p.start();
  const std::string small = "ten bytes!";
  const auto sized = [](std::string_view path, uint64_t size) {
    return json{{"path", path}, {"size", size}, {"mtime", kMtime}, {"sha256", std::string(64, 'a')}};
  };
  const std::string session =
      p.manifest(json::array({entry("small.bin", small), sized("big.bin", 3'000'000'000u), sized("mid.bin", 1'900'000'000u)}))
          .value("session", "");
  // The lines up to the command's ok.
  const auto set_free = [&](uint64_t n) {
    EXPECT_TRUE(p.s.h->child().send(json{{"cmd", "free_bytes"}, {"n", n}}.dump()));
    std::vector<std::string> lines;
    for (json line = p.s.event(); !line.is_discarded() && line.value("cmd", "") != "free_bytes"; line = p.s.event()) {
      lines.push_back(line.value("event", ""));
    }
    return lines;
  };
  // The answer to a head alone: a refusal comes before any byte of the body is read.
  const auto refused = [&](std::string_view path, uint64_t size) {
    auto client = p.connect();
    EXPECT_FALSE(client->write(put_head(session, path, "offset=0", size)));
    return p.error_of(read_reply(*client));
  };
  const std::string disk_full_line = R"({"event":"disk_full")";

  // 2,600,000,000 free: the 3,000,000,000-byte file needs 3,512,000,000 and is refused quietly.
  set_free(2'600'000'000);
  EXPECT_EQ(refused("big.bin", 3'000'000'000u), "disk_full");
  // 2,400,000,000 free: ten bytes need the floor of 2,000,000,000 and pass.
  set_free(2'400'000'000);
  auto reply = p.put(session, "small.bin", 0, small);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(p.s.event().value("event", ""), "file_received");  // no disk_full line before it
  // 2,300,000,000 free, a low disk: 1,900,000,000 bytes need 2,412,000,000; the desktop is told.
  set_free(2'300'000'000);
  EXPECT_EQ(refused("mid.bin", 1'900'000'000u), "disk_full");
  const json told = p.s.event();
  EXPECT_EQ(told.value("event", ""), "disk_full") << told;
  EXPECT_EQ(told.value("free", 0u), 2'300'000'000u) << told;
  EXPECT_EQ(told.value("required", 0u), 2'412'000'000u) << told;
  // 1,900,000,000 free pauses the device: refused before any probe, without telling the desktop again.
  set_free(1'900'000'000);
  // Received already: the session checks come first.
  EXPECT_EQ(p.error_of(p.send(put_head(session, "small.bin", "offset=0", small.size()) + small)), "unknown_file");
  EXPECT_EQ(refused("mid.bin", 1'900'000'000u), "disk_full");
  ASSERT_TRUE(p.s.h->child().send(R"({"cmd":"quit"})"));
  for (std::string line = p.s.h->raw_event(); !line.empty(); line = p.s.h->raw_event()) {
    EXPECT_FALSE(line.starts_with(disk_full_line)) << line;
  }
  EXPECT_EQ(p.s.h->child().wait(kLimit), 0);
}

TEST(SyncUpload, AVolumeWithoutAFreeInodeIsFull) {
  // Blocks for well over the 2,000,000,000 bytes a manifest and an upload need, and few inodes.
  SmallVolume volume("size=3g,nr_inodes=32");
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  Phone p(volume.path() / "Phone", {});
  p.start();
  const std::string session = p.manifest(json::array({entry("a.jpg", "aaaa")})).value("session", "");
  ASSERT_TRUE(volume.use_up_inodes(volume.path()));

  EXPECT_EQ(p.error_of(p.put(session, "a.jpg", 0, "aaaa")), "disk_full");
  const json told = p.s.event();
  ASSERT_TRUE(told.is_object()) << "no gate call";
  EXPECT_EQ(told.value("event", ""), "disk_full") << told;
  EXPECT_EQ(told.value("folder", ""), p.folder.native()) << told;
  EXPECT_EQ(told.value("free", 1u), 0u) << told;
  EXPECT_EQ(told.value("total", 0u), 3ull << 30) << told;
  // The device is paused now, or about to be: either way a manifest is refused for lack of space.
  EXPECT_EQ(p.error_of(p.s.post(json{{"files", json::array({entry("a.jpg", "aaaa")})}}.dump())), "disk_full");
  EXPECT_FALSE(fs::exists(p.part_of("a.jpg")));
  p.s.quit();
}

// The download folder bind-mounted onto itself in a mount namespace of this test process (the
// harness is started in it too), so that it can be made read-only and writable again.
class ReadOnlyToggle {
 public:
  // Before the harness starts: the namespace. Needs root; `skip` says why there is none.
  ReadOnlyToggle() {
    if (::geteuid() != 0) {
      skip = "bind mounts need root";
    } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("no mount namespace: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyToggle() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyToggle(const ReadOnlyToggle&) = delete;
  ReadOnlyToggle& operator=(const ReadOnlyToggle&) = delete;

  ::testing::AssertionResult bind(const fs::path& folder) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return ::testing::AssertionFailure() << "cannot bind " << folder << ": " << std::strerror(errno);
    }
    at_ = folder;
    return ::testing::AssertionSuccess();
  }
  // A file still open for writing (an upload letting go) makes the remount busy for a moment.
  ::testing::AssertionResult set_read_only(bool read_only) {
    const unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    for (int i = 0; i < 100; ++i) {
      if (::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) == 0) return ::testing::AssertionSuccess();
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "cannot remount " << at_ << ": " << std::strerror(errno);
  }

  std::string skip;

 private:
  fs::path at_;
};

// A download folder that turns read-only is an unavailable folder: an upload that meets it is
// reported to the gate, a manifest is refused as for a folder that cannot be prepared, and once
// the folder can be written again a later manifest is planned and the upload resumes from its
// partial file, without a restart.
TEST(SyncUpload, AFolderThatTurnsReadOnlyIsUnavailableUntilItCanBeWrittenAgain) {
  ReadOnlyToggle toggle;
  if (!toggle.skip.empty()) GTEST_SKIP() << toggle.skip;
  Phone p;
  p.start();
  ASSERT_TRUE(toggle.bind(p.folder));
  const std::string video = random_bytes(5 * 1024 * 1024, 7);
  const std::string photo = "a small photo";
  const json files = json::array({entry("v.mp4", video), entry("p.jpg", photo)});
  const size_t sent = 3 * 1024 * 1024;
  const std::string session = p.manifest(files).value("session", "");
  {
    auto client = p.connect();
    ASSERT_FALSE(client->write(put_head(session, "v.mp4", "offset=0", video.size()) + video.substr(0, sent)));
    ASSERT_TRUE(wait_for_size(p.part_of("v.mp4"), 2 * 1024 * 1024));
  }
  ASSERT_TRUE(wait_for_size(p.part_of("v.mp4"), sent));
  ASSERT_TRUE(toggle.set_read_only(true));

  // The session's next upload meets the folder. Its body is small enough to be read whole, so the
  // answer never races a body still on its way.
  EXPECT_EQ(p.error_of(p.put(session, "p.jpg", 0, photo)), "write_failed");
  EXPECT_EQ(p.s.event(), json({{"event", "folder_unavailable"}, {"device_id", p.s.record.id}}));
  // Refused, whether the folder is found unprepared here or the desktop has already taken it away.
  EXPECT_EQ(p.error_of(p.s.post(json{{"files", files}}.dump())), "no_folder");

  ASSERT_TRUE(toggle.set_read_only(false));
  std::optional<Reply> planned;
  for (int i = 0; i < 120; ++i) {
    planned = p.s.post(json{{"files", files}}.dump());
    if (planned && planned->status == 200) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(planned && planned->status == 200) << p.error_of(planned);
  const json answer = json::parse(planned->body);
  std::map<std::string, uint64_t> needed;
  for (const json& n : answer.at("needed")) needed[n.value("path", "")] = n.value("offset", uint64_t{1});
  EXPECT_EQ(needed, (std::map<std::string, uint64_t>{{"p.jpg", 0}, {"v.mp4", sent}}));
  const std::string resumed = answer.value("session", "");
  for (const auto& [path, offset, content] : {std::tuple{"v.mp4", sent, &video}, std::tuple{"p.jpg", size_t{0}, &photo}}) {
    SCOPED_TRACE(path);
    const auto reply = p.put(resumed, path, offset, content->substr(offset));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
    EXPECT_EQ(read_all(p.folder / path), *content);
  }
  p.s.quit();
}

TEST(SyncUpload, TheStreamStopsWhenTheSessionIsReplacedOrTheDeviceRemovedAndKeepsItsBytes) {
  Phone p;
  p.start();
  const std::string big = random_bytes(6 * 1024 * 1024, 3);
  const json files = json::array({entry("big.bin", big)});
  const std::string session = p.manifest(files).value("session", "");
  auto client = p.connect();
  const size_t first = 3 * 1024 * 1024;
  ASSERT_FALSE(client->write(put_head(session, "big.bin", "offset=0", big.size()) + big.substr(0, first)));
  ASSERT_TRUE(wait_for_size(p.part_of("big.bin"), 2 * 1024 * 1024));
  // A newer manifest replaces the session; the next frame of the old upload ends it.
  (void)p.manifest(files);
  (void)client->write(big.substr(first, 1024 * 1024));
  auto reply = read_reply(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(p.error_of(reply), "no_session");
  // Every byte that arrived before the stop is in the partial file.
  std::error_code ec;
  const auto kept = fs::file_size(p.part_of("big.bin"), ec);
  EXPECT_GE(kept, 2u * 1024 * 1024);
  EXPECT_LE(kept, first);
  EXPECT_EQ(read_all(p.part_of("big.bin")), big.substr(0, kept));

  // Resumed, then the device is removed while the rest streams: 401.
  const json resumed = p.manifest(files);
  const uint64_t offset = resumed.at("needed").at(0).value("offset", 0u);
  EXPECT_EQ(offset, kept);
  client = p.connect();
  ASSERT_FALSE(client->write(put_head(resumed.value("session", ""), "big.bin", offset_query(offset), big.size() - offset) +
                             big.substr(offset, 1024)));
  ASSERT_TRUE(p.s.h->child().send(json{{"cmd", "remove"}, {"device_id", kDeviceId}}.dump()));
  std::this_thread::sleep_for(200ms);
  (void)client->write(big.substr(offset + 1024, 4096));
  reply = read_reply(*client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  p.s.quit();
}

TEST(SyncUpload, ASecondUploadOfTheSameFileWaitsFiveSecondsThenIsBusy) {
  Phone p;
  p.start();
  const std::string content = random_bytes(1024 * 1024, 4);
  const std::string session = p.manifest(json::array({entry("a.bin", content)})).value("session", "");
  auto first = p.connect();
  ASSERT_FALSE(first->write(put_head(session, "a.bin", "offset=0", content.size()) + content.substr(0, 1000)));
  ASSERT_TRUE(wait_for_size(p.part_of("a.bin"), 0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(p.error_of(p.put(session, "a.bin", 0, content)), "busy");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  // The first is not disturbed.
  ASSERT_FALSE(first->write(content.substr(1000)));
  const auto reply = read_reply(*first);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(read_all(p.folder / "a.bin"), content);
  p.s.quit();
}

TEST(SyncUpload, ThirtySecondsWithoutAFrameTimeOutWithTheBytesKept) {
  Phone p;
  p.start();
  const std::string content = random_bytes(3 * 1024 * 1024, 5);
  const std::string session = p.manifest(json::array({entry("slow.bin", content)})).value("session", "");
  auto client = p.connect();
  const size_t sent = 2 * 1024 * 1024 + 99;
  ASSERT_FALSE(client->write(put_head(session, "slow.bin", "offset=0", content.size()) + content.substr(0, sent)));
  const auto reply = read_reply(*client);  // 30 s later
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(read_all(p.part_of("slow.bin")), content.substr(0, sent));
  p.s.quit();
}

// The server in this process, its sync endpoints on and one paired phone, so that a check hook can
// hold an upload still at a point of its choosing.
struct InProcess {
  InProcess() {
    fs::create_directories(folder);
    served.sizes = {.workers = 2, .short_io = 2, .long_work = 2};
    served.with_sync = true;
    served.gate->add_paired(holvane_core::protocol::fingerprint(phone.der), {.device_id = std::string(kDeviceId), .folder = folder});
  }
  ~InProcess() { served.stop(); }

  std::unique_ptr<TlsClient> connect() {
    auto client = std::make_unique<TlsClient>(TlsClientOptions{.cert = &phone, .timeout = 60s});
    EXPECT_FALSE(client->connect(served.port));
    return client;
  }
  json manifest(const json& files) {
    auto client = connect();
    EXPECT_FALSE(client->write(manifest_request(json{{"files", files}, {"remaining", 0}}.dump())));
    const auto reply = read_reply(*client);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply && reply->status == 200 ? json::parse(reply->body) : json::object();
  }

  ServedApi served;
  TempFolder downloads;
  fs::path folder = downloads / "Phone";
  TestCert phone = make_test_cert();
};

// Holds the first upload that walks to `dir` once its partial file holds all `size` bytes: its
// checks and its flush are done, the file is not placed yet and its locks are held. Also counts
// the files that reach their placing while it holds.
class HoldBeforePlacing {
 public:
  HoldBeforePlacing(fs::path part, uintmax_t size, std::string dir) : state_(std::make_shared<State>()) {
    holvane_server::folder::set_check_hook_for_tests(
        [state = state_, part = std::move(part), size, dir = std::move(dir)](std::string_view point, std::string_view name) {
          std::unique_lock lock(state->mutex);
          if (point == "place" && state->held) ++state->placed_meanwhile;
          std::error_code ec;
          if (point != "walk" || name != dir || state->held || fs::file_size(part, ec) != size || ec) return;
          state->held = true;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
        });
  }
  ~HoldBeforePlacing() {
    release();
    holvane_server::folder::set_check_hook_for_tests(nullptr);
  }

  // Whether an upload is held, once one is or after a generous bound.
  bool wait_until_held() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 120s, [&] { return state_->held; });
  }
  int placed_meanwhile() {
    std::lock_guard lock(state_->mutex);
    return state_->placed_meanwhile;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  // Shared with the hook, which a pool thread may still be running when this goes.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    int placed_meanwhile = 0;
  };
  std::shared_ptr<State> state_;
};

// A file whose last byte is stored, checked and flushed, and a second upload of another phone path
// mapped to the same local name, hence the same partial file, planned and started before the first
// is placed: the plan does not take the first's partial file, the second waits for the first, and
// every file answered 204 is on disk under the name its row gives.
TEST(SyncUpload, ASecondUploadOfTheSameLocalNameNeverTakesAVerifiedPartialFile) {
  InProcess p;
  ASSERT_NO_FATAL_FAILURE(p.served.serve());
  // More than one write buffer, so that it streams into its partial file.
  const std::string first = random_bytes(3 * 1024 * 1024 + 5, 10);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string dir = "r" + std::to_string(round);
    const holvane_server::sync::FileKey part_key{std::string(kDeviceId), dir + "/a_b.bin"};
    const fs::path part = p.folder / dir / ("a_b.bin" + std::string(kPartSuffix));
    const std::string second = random_bytes(1024 * 1024, 20 + round);
    HoldBeforePlacing hold(part, first.size(), dir);

    const std::string first_session = p.manifest(json::array({entry(dir + "/a:b.bin", first)})).value("session", "");
    std::optional<Reply> first_reply;
    std::thread first_upload([&] {
      auto client = p.connect();
      if (!client->write(put_head(first_session, dir + "/a:b.bin", "offset=0", first.size()) + first)) first_reply = read_reply(*client);
    });
    struct Joiner {
      HoldBeforePlacing& hold;
      std::thread& thread;
      ~Joiner() {
        hold.release();
        if (thread.joinable()) thread.join();
      }
    } join_first{hold, first_upload};
    ASSERT_TRUE(hold.wait_until_held()) << "the first upload never came to be placed";

    const json next = p.manifest(json::array({entry(dir + "/a_b.bin", second)}));
    ASSERT_EQ(next.value("needed", json()), json::parse(R"([{"path":")" + dir + R"(/a_b.bin","offset":0}])"));
    std::optional<Reply> second_reply;
    std::thread second_upload([&] {
      auto client = p.connect();
      if (!client->write(put_head(next.value("session", ""), dir + "/a_b.bin", "offset=0", second.size()) + second)) {
        second_reply = read_reply(*client);
      }
    });
    Joiner join_second{hold, second_upload};
    // The second waits for the partial file's lock, or, were it not kept, gets as far as placing.
    const auto came = [&] { return p.served.sync->part_locks->waiting(part_key) > 0 || hold.placed_meanwhile() > 0; };
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!came() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(came()) << "the second upload never came to the partial file";
    EXPECT_EQ(hold.placed_meanwhile(), 0) << "a file was placed while the first held its partial file";
    hold.release();
    first_upload.join();
    second_upload.join();

    ASSERT_TRUE(first_reply);
    ASSERT_TRUE(second_reply);
    EXPECT_EQ(first_reply->status, 204) << first_reply->body;
    // After the first goes on, only its placing and its row are left before the second gets the
    // lock; a machine slower than the lock's five seconds for that may make the second busy.
    if (second_reply->status != 409 || json::parse(second_reply->body, nullptr, false).value("error", "") != "busy") {
      EXPECT_EQ(second_reply->status, 204) << second_reply->body;
    }
    // Whatever was answered 204 is where its row says.
    const std::string rows =
        index_sql(*p.served.sync->index, "SELECT path, mapped FROM files WHERE path LIKE '" + dir + "/%' ORDER BY path");
    std::istringstream lines(rows);
    std::map<std::string, std::string> mapped;
    for (std::string line; std::getline(lines, line);) mapped[line.substr(0, line.find('|'))] = line.substr(line.find('|') + 1);
    for (const auto& [reply, path, content] : {std::tuple{&first_reply, dir + "/a:b.bin", &first},
                                               std::tuple{&second_reply, dir + "/a_b.bin", &second}}) {
      if ((*reply)->status != 204) continue;
      ASSERT_TRUE(mapped.contains(path)) << path << " answered 204 but has no row: " << rows;
      EXPECT_EQ(sha256_hex(read_all(p.folder / mapped[path])), sha256_hex(*content)) << path << " lost its bytes";
    }
  }
}

// TLS 1.3 KeyUpdate messages that ask for an answer, sent while the body streams to a phone that
// reads nothing until the body is sent: the answers fill the server's sending side in the middle
// of its gathered reads, and must wait there rather than be lost.
TEST(SyncUpload, KeyUpdatesAskingForAnAnswerMidUploadDoNotBreakTheConnection) {
  Phone p;
  p.start();
  const std::string content = random_bytes(4 * 1024 * 1024, 8);
  const std::string session = p.manifest(json::array({entry("k.bin", content), entry("next.txt", "next")})).value("session", "");
  TlsClient client(TlsClientOptions{.cert = &p.s.phone, .timeout = 60s, .receive_buffer = 4096});
  ASSERT_FALSE(client.connect(static_cast<uint16_t>(p.s.h->port)));
  const size_t updates = 2000;
  const size_t step = 16;
  const size_t before = content.size() - updates * step - 65536;
  ASSERT_FALSE(client.write(put_head(session, "k.bin", "offset=0", content.size()) + content.substr(0, before)));
  for (size_t i = 0; i < updates; ++i) {
    ASSERT_EQ(SSL_key_update(client.native(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_FALSE(client.write(content.substr(before + i * step, step))) << "update " << i;
  }
  ASSERT_FALSE(client.write(content.substr(before + updates * step)));
  auto reply = read_reply(client);
  ASSERT_TRUE(reply) << p.s.h->child().stderr_text();
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(sha256_hex(read_all(p.folder / "k.bin")), sha256_hex(content));
  // The connection still carries the next request, under the keys both sides moved to.
  ASSERT_FALSE(client.write(put_head(session, "next.txt", "offset=0", 4) + "next"));
  reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  p.s.quit();
}

TEST(SyncCommit, RefusesBadBodiesAndSessionsOtherThanTheOpenOne) {
  Phone p;
  p.start();
  const std::string older = p.manifest(json::array({entry("a.jpg", "a")})).value("session", "");
  const std::string newer = p.manifest(json::array({entry("a.jpg", "a")})).value("session", "");
  std::string upper = newer;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string_view> cases[] = {
      {commit_request(""), "invalid_request"},
      {commit_request(json{{"session", upper}}.dump()), "invalid_request"},
      {commit_request(json{{"session", newer}, {"pad", std::string(1024, 'x')}}.dump().substr(0, 1025)), "too_large"},
      {commit_request(json{{"session", older}}.dump()), "no_session"},
  };
  for (const auto& [request, code] : cases) EXPECT_EQ(p.error_of(p.send(request)), code) << request.substr(0, 120);
  // The newer session is still open; a commit in the one-element array form closes it.
  const auto reply = p.send(commit_request(json::array({newer}).dump()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << reply->body;
  p.s.quit();
}

// The harness is killed at random points of a 64 MiB upload and restarted on the same data folder:
// each new manifest resumes at most where the bytes sent ended, and the file ends whole.
TEST(SyncUpload, SurvivesBeingKilledMidUpload) {
  Phone p;
  p.env = {"HOLVANE_LOG=debug"};  // for the log shown when the last upload fails
  p.start();
  const std::string big = random_bytes(64 * 1024 * 1024, 6);
  const json files = json::array({entry("big.bin", big)});
  std::mt19937 gen(7);
  uint64_t offset = 0;
  for (int round = 0; round < 20; ++round) {
    const json answer = p.manifest(files);
    ASSERT_EQ(answer.at("needed").size(), 1u) << answer.dump();
    const uint64_t planned = answer.at("needed").at(0).value("offset", 0u);
    ASSERT_LE(planned, offset) << "round " << round;
    offset = planned;
    const size_t chunk = std::uniform_int_distribution<size_t>(64 * 1024, 6 * 1024 * 1024)(gen);
    const size_t send = std::min<size_t>(chunk, big.size() - offset - 1);
    const std::string head = put_head(answer.value("session", ""), "big.bin", offset_query(offset), big.size() - offset);
    auto client = p.connect();
    ASSERT_FALSE(client->write(head));
    ASSERT_FALSE(client->write(std::string_view(big).substr(offset, send)));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(gen)));
    p.s.h->child().signal(SIGKILL);
    (void)p.s.h->child().wait(kLimit);
    offset += send;
    p.restart();
  }
  const json answer = p.manifest(files);
  const uint64_t planned = answer.at("needed").at(0).value("offset", 0u);
  ASSERT_LE(planned, offset);
  // The server drops a connection whose head has not come within ten seconds, so nothing is built
  // between the connect and the head, and the body goes out straight from `big`.
  const std::string head = put_head(answer.value("session", ""), "big.bin", offset_query(planned), big.size() - planned);
  auto client = p.connect();
  const auto started = std::chrono::steady_clock::now();
  auto written = client->write(head);
  const auto head_sent = std::chrono::steady_clock::now();
  if (!written) written = client->write(std::string_view(big).substr(planned));
  const auto write_ended = std::chrono::steady_clock::now();
  // The answer is read even when the body could not all be sent: a refusal may come before its end.
  const auto reply = read_reply(*client);
  const auto ms = [&](auto at) { return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count(); };
  ASSERT_TRUE(reply) << "write: " << written.message() << ", the head sent after " << ms(head_sent) << " ms, the write ended after "
                     << ms(write_ended) << " ms; the harness's log:\n"
                     << p.s.h->child().stderr_text();
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(reply->status, 204) << reply->body;
  EXPECT_EQ(sha256_hex(read_all(p.folder / "big.bin")), sha256_hex(big));
  EXPECT_EQ(p.rows("parts"), "");
  EXPECT_EQ(p.rows("files"), "big.bin|big.bin|" + std::to_string(big.size()) + "\n");
  EXPECT_EQ(p.s.sql("PRAGMA integrity_check"), "ok\n");
  for (const auto& item : fs::directory_iterator(p.folder)) EXPECT_EQ(item.path().filename(), "big.bin");
  p.s.quit();
}

}  // namespace

// Received files go through the archive worker once their period has ended: the run in
// five-minute mode packs them into a zip beside the download folder, deletes the originals and
// records the packed contents in the index.
TEST(SyncArchive, ReceivedFilesAreArchivedOnceTheirPeriodHasEnded) {
  Phone p({"--free-bytes", "1000000000000"});
  p.start();
  const std::string photo = random_bytes(256 * 1024 + 3, 7);
  const json answer = p.manifest(json::array({entry("DCIM/a.jpg", photo), entry("top.txt", "top")}));
  const std::string session = answer.value("session", "");
  ASSERT_EQ(p.put(session, "DCIM/a.jpg", 0, photo)->status, 204);
  EXPECT_EQ(p.s.event().value("event", ""), "file_received");
  ASSERT_EQ(p.put(session, "top.txt", 0, "top")->status, 204);
  EXPECT_EQ(p.s.event().value("event", ""), "file_received");
  ASSERT_EQ(p.send(commit_request(json{{"session", session}}.dump()))->status, 204);
  EXPECT_EQ(p.s.event().value("event", ""), "sync_closed");
  p.s.quit();

  // The device was archived through a long-gone five-minute period.
  const holvane_server::store::JsonFileStore store(p.s.data / "devices.json");
  auto stored = store.load();
  ASSERT_TRUE(stored && *stored && (**stored).devices.size() == 1);
  holvane_core::registry::RegistrySnapshot snapshot = std::move(**stored);
  snapshot.devices[0].archived_through = "2020-01-01T00:00";
  ASSERT_TRUE(store.save(snapshot));

  p.args = {"--free-bytes", "1000000000000", "--archive", "slots"};
  p.restart();
  json finished;
  for (int i = 0; i < 50 && finished.is_null(); ++i) {
    json line = p.s.event();
    ASSERT_FALSE(line.is_discarded()) << p.s.h->child().stderr_text();
    if (line.value("event", "") == "archive_finished") finished = std::move(line);
  }
  ASSERT_FALSE(finished.is_null());
  const json outcome = finished.value("outcome", json::object());
  EXPECT_EQ(outcome.value("variant", ""), "archived") << finished;
  EXPECT_EQ(outcome.value("files", 0), 2) << finished;

  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(p.downloads / "Phone archives")) {
    if (e.path().extension() == ".zip") zips.push_back(e.path());
  }
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_TRUE(zips[0].filename().native().starts_with("Test phone-")) << zips[0];
  EXPECT_GT(fs::file_size(zips[0]), photo.size());
  EXPECT_FALSE(fs::exists(p.folder / "DCIM" / "a.jpg"));
  EXPECT_FALSE(fs::exists(p.folder / "top.txt"));
  EXPECT_EQ(p.rows("files"), "");
  EXPECT_EQ(p.s.sql("SELECT size FROM archived ORDER BY size"), "3\n" + std::to_string(photo.size()) + "\n");
  p.s.quit();
}

namespace {

// A PUT of `body` at `offset` on a connection of its own.
std::optional<Reply> put_file(Synced& s, std::string_view session, std::string_view path, uint64_t offset, std::string_view body) {
  TlsClient client(TlsClientOptions{.cert = &s.phone, .timeout = 60s});
  if (client.connect(static_cast<uint16_t>(s.h->port))) return std::nullopt;
  if (client.write(put_head(session, path, offset_query(offset), body.size()) + std::string(body))) return std::nullopt;
  return read_reply(client);
}

json planned_answer(Synced& s, const json& files) {
  const auto reply = s.post(json{{"files", files}}.dump());
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply") << s.h->child().stderr_text();
  return reply && reply->status == 200 ? json::parse(reply->body) : json::object();
}

// A write that the folder's file system refuses as too large (EFBIG; here from the harness's
// file-size limit, as FAT's 4 GiB - 1 would) deletes the partial file and its row, and the next
// manifest refuses the file as too large instead of asking for it from where it stopped; a file of
// just the size the file system held is still asked for and received. Bodies that stream, that
// come whole and that fill one write buffer are written at different places. On an overlay whose
// layers lie on different file systems the partial file has another device than its folder: the
// limit is the folder's all the same.
enum class TooLargeLayout { Disk, SplitOverlay };

class SyncUploadTooLarge : public ::testing::TestWithParam<TooLargeLayout> {};

TEST_P(SyncUploadTooLarge, AFileRefusedAsTooLargeLeavesNoPartialFileAndIsRefusedByTheNextManifest) {
  struct Case {
    const char* name;
    size_t most;  // the file-size limit
    size_t size;  // the file too large for it
  };
  for (const Case& c : {Case{"streamed", 3 << 20, 4 << 20}, Case{"one buffer", 1 << 20, 3 << 19},
                        Case{"whole", 1 << 18, 1 << 19}}) {
    SCOPED_TRACE(c.name);
    TempFolder base;
    std::optional<test_support::SplitOverlay> overlay;
    if (GetParam() == TooLargeLayout::SplitOverlay) {
      overlay.emplace(base.path());
      if (!overlay->mounted()) GTEST_SKIP() << overlay->error();
    }
    const fs::path folder = (overlay ? overlay->path() : base.path()) / "Phone";
    fs::create_directory(folder);
    // The kernel sends SIGXFSZ with EFBIG for this limit; ignored, as the default ends the process.
    Synced s(folder.native(), {"--free-bytes", "100000000000"},
             {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.most) + " \"$@\"", "sh"});
    ASSERT_TRUE(s.h->start());
    const std::string big = random_bytes(c.size, 5);
    const std::string most = random_bytes(c.most, 6);
    const json files = json::array({entry("big.bin", big), entry("most.bin", most)});

    const json first = planned_answer(s, files);
    EXPECT_EQ(first.value("needed", json()), json::parse(R"([{"path":"big.bin","offset":0},{"path":"most.bin","offset":0}])"));
    EXPECT_EQ(s.error_of(put_file(s, first.value("session", ""), "big.bin", 0, big)), "write_failed");
    EXPECT_FALSE(fs::exists(folder / (std::string("big.bin") + std::string(kPartSuffix))));
    EXPECT_EQ(s.sql("SELECT path FROM parts"), "");

    const json second = planned_answer(s, files);
    EXPECT_EQ(second.value("needed", json()), json::parse(R"([{"path":"most.bin","offset":0}])"));
    EXPECT_EQ(second.value("refused", json()), json::parse(R"([{"path":"big.bin","reason":"too_large"}])"));
    const auto reply = put_file(s, second.value("session", ""), "most.bin", 0, most);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 204) << reply->body;
    EXPECT_EQ(read_all(folder / "most.bin"), most);
    s.quit();
  }
}

INSTANTIATE_TEST_SUITE_P(SyncUpload, SyncUploadTooLarge,
                         ::testing::Values(TooLargeLayout::Disk, TooLargeLayout::SplitOverlay),
                         [](const auto& info) { return info.param == TooLargeLayout::Disk ? "Disk" : "SplitOverlay"; });

// Another program that has the file index open, idle or inside a read transaction, keeps it from
// being locked exclusively: the harness starts at once all the same, says which file is shared, and
// pairs a phone and records an upload in the index, which the other program reads as well. The
// harness is run through a shell that waits for a line on its input, so that it opens the index
// only once the other program has: otherwise it may lock the file exclusively first.
TEST(SyncUpload, StartsPairsAndReceivesWhileAnotherProgramHasTheIndexOpen) {
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "inside a read transaction" : "idle");
    TempFolder downloads;
    const fs::path folder = downloads / "Phone";
    fs::create_directory(folder);
    Synced s(folder.native(), {"--free-bytes", "100000000000"}, {"/bin/sh", "-c", "read -r _ && exec \"$@\"", "sh"});
    const fs::path db = s.data / "index.sqlite";
    {
      auto made = holvane_server::index::Index::open(s.data);
      ASSERT_TRUE(made) << made.error().display();
      (*made)->close();
    }
    SqliteShell other(db, s.tmp / "sqlite3.err");
    ASSERT_EQ(other.sql(reading ? "BEGIN; SELECT count(*) FROM files;" : "SELECT count(*) FROM files;"), "0");

    ASSERT_TRUE(s.h->child().send(""));
    ASSERT_TRUE(s.h->start()) << s.h->child().stderr_text();
    EXPECT_NE(s.h->child().stderr_text().find("another program has the file index open; sharing the file with it for this run"),
              std::string::npos)
        << s.h->child().stderr_text();
    EXPECT_NE(s.h->child().stderr_text().find(db.native()), std::string::npos) << s.h->child().stderr_text();

    const TestCert second = make_test_cert();
    TlsClient pairing(TlsClientOptions{.cert = &second});
    ASSERT_FALSE(pairing.connect(static_cast<uint16_t>(s.h->port)));
    ASSERT_FALSE(pairing.write(pair_request(s.h->token(), "Second phone")));
    EXPECT_EQ(s.event().value("event", ""), "pair_request");
    ASSERT_TRUE(s.h->child().send(R"({"cmd":"allow"})"));
    EXPECT_EQ(s.event().value("event", ""), "paired");
    EXPECT_EQ(s.event(), json::parse(R"({"event":"ok","cmd":"allow"})"));
    const auto accepted = read_reply(pairing);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    const auto heard = ask(s.h->port, second, kHeartbeat);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->status, 204);

    const json planned = planned_answer(s, json::array({entry("a.jpg", "first")}));
    const auto placed = put_file(s, planned.value("session", ""), "a.jpg", 0, "first");
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->status, 204) << placed->body;
    EXPECT_EQ(read_all(folder / "a.jpg"), "first");
    EXPECT_EQ(s.sql("SELECT path, size FROM files"), "a.jpg|5\n");
    if (reading) {
      EXPECT_EQ(other.sql("SELECT count(*) FROM files;"), "0");
      EXPECT_EQ(other.sql("COMMIT; SELECT path FROM files;"), "a.jpg");
    } else {
      EXPECT_EQ(other.sql("SELECT path FROM files;"), "a.jpg");
    }
    s.quit();
  }
}

// The data folder on a full btrfs, every page of the index's files written back: a store into a
// page there needs a new block, so a mapped page of a file fails with SIGBUS. The program keeps
// giving its ordinary answers: a manifest is planned, its upload is answered index_failed, a
// removal takes, and it quits as usual.
class FullBtrfs : public ::testing::TestWithParam<test_support::VolumeKind> {};

TEST_P(FullBtrfs, AsTheDataFolderTheIndexFailsWithAnswersAndNeverCrashes) {
  test_support::LoopVolume volume(GetParam());
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  TempFolder downloads;
  const fs::path folder = downloads / "Phone";
  fs::create_directory(folder);
  Synced s(folder.native(), {"--free-bytes", "100000000000"}, {}, volume.path() / "data");
  ASSERT_TRUE(s.h->start());
  // One file received while there is room, so the index has been written.
  const json first = planned_answer(s, json::array({entry("a.jpg", "first")}));
  const auto placed = put_file(s, first.value("session", ""), "a.jpg", 0, "first");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->status, 204) << placed->body;

  ASSERT_TRUE(volume.fill());
  ::sync();
  const json second = planned_answer(s, json::array({entry("b.jpg", "second")}));
  const auto ended = s.h->child().wait(0ms);
  ASSERT_FALSE(ended.has_value()) << "the harness ended with status " << *ended;
  EXPECT_EQ(second.value("needed", json()), json::parse(R"([{"path":"b.jpg","offset":0}])"));
  EXPECT_EQ(s.error_of(put_file(s, second.value("session", ""), "b.jpg", 0, "second")), "index_failed")
      << s.h->child().stderr_text();

  ASSERT_TRUE(s.h->child().send(json{{"cmd", "remove"}, {"device_id", kDeviceId}}.dump()));
  for (json line = s.event(); line != json::parse(R"({"event":"ok","cmd":"remove"})"); line = s.event()) {
    ASSERT_FALSE(line.is_discarded()) << s.h->child().stderr_text();
  }
  EXPECT_EQ(s.error_of(s.post(json{{"files", json::array()}}.dump())), "not_paired");
  s.quit();
}

// Ordinary block groups, and mixed ones, whose data blocks are the metadata blocks too.
INSTANTIATE_TEST_SUITE_P(SyncUpload, FullBtrfs,
                         ::testing::Values(test_support::VolumeKind::Btrfs, test_support::VolumeKind::BtrfsMixed),
                         [](const auto& info) { return std::string(info.param == test_support::VolumeKind::Btrfs ? "ordinary" : "mixed"); });

}  // namespace

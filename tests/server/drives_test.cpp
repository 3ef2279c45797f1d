// Download folders on drives that come and go, driven through the harness: an ext4 image mounted
// and unmounted under the running program, between syncs and within one (after its manifest, and
// during an upload), a card swapped for another in its reader's slot within one or between two,
// and a start while a drive is not mounted, one the run before saw or a drive or a network share
// of the file-system table, or one chosen in a run cut short at once, or while another drive of the
// same label or a bound folder is in its place. Nothing is made or written under an empty mount
// point or on what stands in for the drive, the phone hears no_folder, and receiving comes back by
// itself, onto the drive, once it is mounted.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_fixture.hpp"
#include "server/store.hpp"
#include "support/card_slot.hpp"
#include "support/drive_at.hpp"
#include "support/loop_volume.hpp"
#include "support/mounts.hpp"
#include "support/udev_records.hpp"
#include "sync_fixture.hpp"
#include "temp_folder.hpp"

namespace {

using namespace harness_fixture;
using namespace sync_fixture;
using namespace std::chrono_literals;

constexpr std::string_view kPartSuffix = ".01234567.holvane.part";  // the device id's first 8 characters

constexpr std::string_view kUnavailableLine = "the download folder is unavailable; the device has no download folder now";
constexpr std::string_view kOtherDriveLine = "another drive is mounted where the download folder's drive was";

std::string put_head(std::string_view session, std::string_view path, uint64_t offset, uint64_t length) {
  return "PUT /v1/sync/files/" + std::string(session) + "/" + std::string(path) + "?offset=" + std::to_string(offset) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::optional<Reply> put_whole(Synced& s, std::string_view session, std::string_view path, std::string_view body,
                               uint64_t offset = 0) {
  TlsClient client(TlsClientOptions{.cert = &s.phone, .timeout = 60s});
  if (client.connect(static_cast<uint16_t>(s.h->port))) return std::nullopt;
  if (client.write(put_head(session, path, offset, body.size()) + std::string(body))) return std::nullopt;
  return read_reply(client);
}

// A manifest offering one file, then its upload; the reply's error code, or "received".
std::string send_file(Synced& s, std::string_view path, std::string_view content) {
  const auto reply = s.post(json{{"files", json::array({entry(path, content)})}}.dump());
  if (!reply || reply->status != 200) return s.error_of(reply);
  const json answer = json::parse(reply->body, nullptr, false);
  const auto put = put_whole(s, answer.value("session", ""), path, content);
  return put && put->status == 204 ? "received" : s.error_of(put);
}

// The upload of `content` from `offset` on: "received" or the reply's error code.
std::string put_from(Synced& s, std::string_view session, std::string_view path, uint64_t offset, std::string_view content) {
  const auto put = put_whole(s, session, path, content.substr(offset), offset);
  return put && put->status == 204 ? "received" : s.error_of(put);
}

std::string commit(Synced& s, std::string_view session) {
  const std::string body = json{{"session", session}}.dump();
  const auto reply = ask(s.h->port, s.phone,
                         "POST /v1/sync/commit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
  return reply && reply->status == 204 ? "committed" : s.error_of(reply);
}

// The answer to a manifest of `files`, posted once a second while it is refused for the folder (a
// measurement that ran while the drive was away leaves the device without a folder until the next).
json manifest_within(Synced& s, const json& files, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto reply = s.post(json{{"files", files}}.dump());
    if (reply && reply->status == 200) return json::parse(reply->body, nullptr, false);
    if (s.error_of(reply) != "no_folder" || std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "manifest: " << s.error_of(reply);
      return json::object();
    }
    std::this_thread::sleep_for(1s);
  }
}

// The paths a manifest's answer asks for, each with its offset.
std::vector<std::pair<std::string, uint64_t>> needed_of(const json& answer) {
  std::vector<std::pair<std::string, uint64_t>> needed;
  for (const json& file : answer.value("needed", json::array())) {
    needed.emplace_back(file.value("path", ""), file.value("offset", uint64_t{0}));
  }
  std::sort(needed.begin(), needed.end());
  return needed;
}

bool wait_for_size(const fs::path& path, uintmax_t size) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::file_size(path, ec) == size && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// How many times the log shows `line`; by default, the measurement finding the folder unavailable.
size_t unavailable_count(Synced& s, std::string_view line = kUnavailableLine) {
  const std::string log = s.h->child().stderr_text();
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

bool measured_unavailable(Synced& s, size_t times = 1) {
  for (int i = 0; i < 1000 && unavailable_count(s) < times; ++i) std::this_thread::sleep_for(10ms);
  return unavailable_count(s) >= times;
}

// Offers a file once a second until it is received: the folder is measured again every 30 s.
std::string received_within(Synced& s, std::string_view path, std::string_view content, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    last = send_file(s, path, content);
    if (last != "no_folder") return last;
    std::this_thread::sleep_for(1s);
  }
  return last;
}

// Whether the gate reports `name` before the output ends or stalls.
bool saw_event(Synced& s, std::string_view name) {
  while (true) {
    const json line = s.event();
    if (line.is_discarded()) return false;
    if (line.value("event", "") == name) return true;
  }
}

bool measured(const fs::path& data) {
  for (int i = 0; i < 1000; ++i) {
    const auto stored = holvane_server::store::JsonFileStore(data / "devices.json").load();
    if (stored && *stored && !(**stored).devices.empty() && (**stored).devices[0].folder_size) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Drives, ADriveUnmountedWhileTheProgramRunsTakesNothingUntilItIsBack) {
  test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path folder = drive.path() / "Phone";
  ASSERT_TRUE(fs::create_directory(folder));
  Synced s(folder.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on the drive"), "received");

  ASSERT_TRUE(drive.unplug());
  EXPECT_EQ(send_file(s, "b.jpg", "while unplugged"), "no_folder");
  EXPECT_TRUE(saw_event(s, "folder_unavailable"));
  // The measurement that follows does not make the folder either, and the phone stays refused.
  ASSERT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
  EXPECT_EQ(send_file(s, "b.jpg", "while unplugged"), "no_folder");
  EXPECT_TRUE(fs::is_empty(drive.path()));
  EXPECT_GE(unavailable_count(s, "cause=\"the drive last seen at its mount point is away\""), 1u) << s.h->child().stderr_text();

  ASSERT_TRUE(drive.plug());
  EXPECT_EQ(received_within(s, "b.jpg", "after plugging in", 90s), "received") << s.h->child().stderr_text();
  EXPECT_EQ(read_file(folder / "a.jpg"), "on the drive");
  EXPECT_EQ(read_file(folder / "b.jpg"), "after plugging in");
  s.quit();
  ASSERT_TRUE(drive.unplug());
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

// The download folder is the drive's mount point itself. The manifest is answered with the drive
// there; the drive then goes, plainly or lazily unmounted, before the uploads. Each is refused, as
// nothing of the volume the plan was made on is there to take it, and nothing is made under the
// mount point; once the drive is back, the next manifest asks for the files again and they land on
// the drive.
TEST(Drives, ADriveGoneAfterTheManifestTakesNoUploadAndTheNextManifestAsksAgain) {
  for (const bool lazily : {false, true}) {
    SCOPED_TRACE(lazily ? "lazy unmount" : "unmount");
    test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    Synced s(drive.path().native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured(s.data));
    const json files = json::array({entry("a.jpg", "top"), entry("DCIM/b.jpg", "in a folder")});
    const json first = manifest_within(s, files, 1s);
    EXPECT_EQ(needed_of(first).size(), 2u) << first;
    const std::string session = first.value("session", "");

    ASSERT_TRUE(lazily ? drive.unplug_lazily() : drive.unplug());
    EXPECT_EQ(put_from(s, session, "a.jpg", 0, "top"), "no_folder");
    EXPECT_EQ(put_from(s, session, "DCIM/b.jpg", 0, "in a folder"), "no_folder");
    EXPECT_TRUE(fs::is_empty(drive.path()));

    // (The commit has the folder measured: with the drive away, the device would be left without
    // a folder until the next measurement.)
    ASSERT_TRUE(drive.plug());
    EXPECT_EQ(commit(s, session), "committed");
    const json again = manifest_within(s, files, 90s);
    EXPECT_EQ(needed_of(again), (std::vector<std::pair<std::string, uint64_t>>{{"DCIM/b.jpg", 0}, {"a.jpg", 0}})) << again;
    EXPECT_EQ(put_from(s, again.value("session", ""), "a.jpg", 0, "top"), "received");
    EXPECT_EQ(put_from(s, again.value("session", ""), "DCIM/b.jpg", 0, "in a folder"), "received");
    EXPECT_EQ(commit(s, again.value("session", "")), "committed");
    EXPECT_EQ(read_file(drive.path() / "a.jpg"), "top");
    EXPECT_EQ(read_file(drive.path() / "DCIM" / "b.jpg"), "in a folder");
    s.quit();
    ASSERT_TRUE(drive.unplug());
    EXPECT_TRUE(fs::is_empty(drive.path()));
  }
}

// Every path on a volume, below its root.
std::vector<fs::path> entries_of(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// The download folder is a card reader's mount point. The manifest is answered with one card in
// the slot; before the upload, that card is taken out and another put into the same slot (the
// same loop device) and mounted at the same point. The upload is refused and nothing of it lands
// on the other card; once the first card is back, its next manifest asks for the file again. The
// kinds differ in what their file-system id tells apart: xfs and exFAT take the device's number,
// ext4 its UUID; a FAT card that fusefat mounts as users run it, naming no device, is told apart
// by its mount id alone, which kernels before 6.8 hand out again. (Each kind is a test of its own:
// the refused upload leaves the device without a folder until the next measurement, 30 s on.)
struct Card {
  test_support::VolumeKind kind;
  test_support::CardSlot::Source source = test_support::CardSlot::Source::Device;
};

std::string card_name(const Card& card) {
  return std::string(test_support::volume_name(card.kind)) +
         (card.source == test_support::CardSlot::Source::Driver ? "_no_device_named" : "");
}
void PrintTo(const Card& card, std::ostream* out) { *out << card_name(card); }

class CardSwap : public ::testing::TestWithParam<Card> {};

TEST_P(CardSwap, ACardSwappedForAnotherAfterTheManifestTakesNoUploadAndTheNextManifestAsksAgain) {
  if (GetParam().source == test_support::CardSlot::Source::Driver && !test_support::unique_mount_ids()) {
    GTEST_SKIP() << "the kernel gives no unique mount ids (Linux before 6.8): a card whose mount names no device is not "
                    "told apart from the next one in the slot";
  }
  test_support::CardSlot slot(GetParam().kind, test_support::CardSlot::Layout::Whole, GetParam().source);
  if (!slot.mounted()) GTEST_SKIP() << slot.error();
  Synced s(slot.path().native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  const json files = json::array({entry("DCIM/a.jpg", "for the first card")});
  const json first = manifest_within(s, files, 1s);
  EXPECT_EQ(needed_of(first).size(), 1u) << first;
  const std::string session = first.value("session", "");

  ASSERT_TRUE(slot.swap());
  const std::vector<fs::path> other_card = entries_of(slot.path());
  EXPECT_EQ(put_from(s, session, "DCIM/a.jpg", 0, "for the first card"), "no_folder");
  EXPECT_EQ(entries_of(slot.path()), other_card);
  EXPECT_EQ(commit(s, session), "committed");

  ASSERT_TRUE(slot.swap());
  const json again = manifest_within(s, files, 90s);
  EXPECT_EQ(needed_of(again), (std::vector<std::pair<std::string, uint64_t>>{{"DCIM/a.jpg", 0}})) << again;
  // fusefat reads a file back wrong while it is open for writing, so a FAT card takes no upload.
  if (GetParam().kind == test_support::VolumeKind::Fat32) {
    s.quit();
    return;
  }
  EXPECT_EQ(put_from(s, again.value("session", ""), "DCIM/a.jpg", 0, "for the first card"), "received");
  EXPECT_EQ(commit(s, again.value("session", "")), "committed");
  EXPECT_EQ(read_file(slot.path() / "DCIM" / "a.jpg"), "for the first card");
  s.quit();
}

INSTANTIATE_TEST_SUITE_P(Drives, CardSwap,
                         ::testing::Values(Card{test_support::VolumeKind::Xfs}, Card{test_support::VolumeKind::Exfat},
                                           Card{test_support::VolumeKind::Ext4},
                                           Card{test_support::VolumeKind::Fat32, test_support::CardSlot::Source::Driver}),
                         [](const auto& info) { return card_name(info.param); });

// Two exFAT cards of one label in the slot in turn between syncs, within one run, each with a
// serial of its own. The first card takes a file; with the second in, the next manifest is refused
// and nothing lands on it; with the first back, the manifest asks for what it lacks alone. (FAT
// cards are left out: fusefat reads a file back wrong while it is open for writing, so a FAT card
// takes no upload.)
TEST(Drives, AnotherCardInTheSlotBetweenSyncsTakesNothingAndTheFirstOneBackTakesWhatItLacks) {
  test_support::CardSlot slot(test_support::VolumeKind::Exfat);
  if (!slot.mounted()) GTEST_SKIP() << slot.error();
  Synced s(slot.path().native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on the first card"), "received");

  ASSERT_TRUE(slot.swap());
  const std::vector<fs::path> other_card = entries_of(slot.path());
  EXPECT_EQ(send_file(s, "b.jpg", "for the first card"), "no_folder");
  EXPECT_EQ(entries_of(slot.path()), other_card);

  ASSERT_TRUE(slot.swap());
  const json again =
      manifest_within(s, json::array({entry("a.jpg", "on the first card"), entry("b.jpg", "for the first card")}), 90s);
  EXPECT_EQ(needed_of(again), (std::vector<std::pair<std::string, uint64_t>>{{"b.jpg", 0}})) << again;
  EXPECT_EQ(put_from(s, again.value("session", ""), "b.jpg", 0, "for the first card"), "received");
  EXPECT_EQ(commit(s, again.value("session", "")), "committed");
  s.quit();
  EXPECT_EQ(read_file(slot.path() / "a.jpg"), "on the first card");
  EXPECT_EQ(read_file(slot.path() / "b.jpg"), "for the first card");
}

// A drive that the file-system table does not name (mounted by hand, by a script or by a mount
// unit) and that is away at a start: the mount point the folder was seen through before the restart
// is known all the same, for a folder at the mount point and one below it. Nothing is made or
// received under the empty mount point, and once the drive is back the files land on it.
TEST(Drives, AStartWhileADriveSeenBeforeTheRestartIsAwayLeavesItsMountPointAlone) {
  test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  struct Case {
    const char* name;
    fs::path folder;
  };
  for (const Case& c : {Case{"at the mount point", drive.path()}, Case{"below it", drive.path() / "Phone"}}) {
    SCOPED_TRACE(c.name);
    if (!drive.mounted()) {
      ASSERT_TRUE(drive.plug());
    }
    Synced s(c.folder.native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured(s.data));
    EXPECT_EQ(send_file(s, "a.jpg", "before the restart"), "received");
    s.quit();

    ASSERT_TRUE(drive.unplug());
    s.h.emplace(s.data, s.tmp / "stderr-away", std::vector<std::string>{}, std::vector<std::string>{"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
    EXPECT_EQ(send_file(s, "b.jpg", "while away"), "no_folder");
    EXPECT_TRUE(fs::is_empty(drive.path()));

    ASSERT_TRUE(drive.plug());
    EXPECT_EQ(received_within(s, "b.jpg", "onto the drive", 90s), "received") << s.h->child().stderr_text();
    EXPECT_EQ(read_file(c.folder / "a.jpg"), "before the restart");
    EXPECT_EQ(read_file(c.folder / "b.jpg"), "onto the drive");
    s.quit();
    ASSERT_TRUE(drive.unplug());
    EXPECT_TRUE(fs::is_empty(drive.path()));
  }
}

// The harness again on the same data folder, its stderr in a file of its own.
void restart(Synced& s, const std::string& name) {
  s.h.emplace(s.data, s.tmp / ("stderr-" + name), std::vector<std::string>{}, std::vector<std::string>{"--free-bytes", "100000000000"});
}

// The disk laid out anew between two runs: the folder mnt/photos/Phone lay on a partition mounted
// at mnt/photos; now the whole disk is mounted at mnt (its folder photos/Phone where the partition
// was), and the folder is an ordinary folder of a mounted drive. It takes files, run after run;
// with that disk away the folder is not made under the empty mount point either.
TEST(Drives, AFolderOfADiskMountedAnewAboveItsFormerMountPointIsUsedAfterARestart) {
  test_support::LoopVolume disk(test_support::VolumeKind::Ext4);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const fs::path photos = disk.path() / "photos";
  const fs::path folder = photos / "Phone";
  ASSERT_TRUE(fs::create_directories(folder));
  ASSERT_TRUE(disk.unplug());
  ASSERT_TRUE(fs::create_directory(photos));
  if (const std::string error = test_support::mount_tmpfs(photos); !error.empty()) GTEST_SKIP() << error;

  Synced s(folder.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on the partition"), "received");
  s.quit();

  ASSERT_TRUE(test_support::unmount(photos));
  ASSERT_TRUE(disk.plug());
  for (const std::string run : {"whole-disk", "whole-disk-again"}) {
    SCOPED_TRACE(run);
    restart(s, run);
    ASSERT_TRUE(s.h->start());
    EXPECT_EQ(send_file(s, run + ".jpg", run), "received") << s.h->child().stderr_text();
    EXPECT_EQ(read_file(folder / (run + ".jpg")), run);
    EXPECT_EQ(unavailable_count(s), 0u) << s.h->child().stderr_text();
    s.quit();
  }

  ASSERT_TRUE(disk.unplug());
  restart(s, "away");
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
  EXPECT_EQ(send_file(s, "b.jpg", "while away"), "no_folder");
  EXPECT_TRUE(fs::is_empty(photos));
  s.quit();
}

// A drive given up: its folder is made at the same place on the system disk. Until the user
// chooses it again in the window it is taken for the empty mount point's; the choice, of the very
// same path, makes it the folder, in that run and after a restart.
TEST(Drives, AFolderOfADriveGivenUpIsUsedOnTheSystemDiskOnceChosenAgain) {
  test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path folder = drive.path() / "Phone";
  Synced s(folder.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on the drive"), "received");
  s.quit();

  ASSERT_TRUE(drive.unplug());
  ASSERT_TRUE(fs::create_directory(folder));
  restart(s, "given up");
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
  EXPECT_EQ(send_file(s, "b.jpg", "refused"), "no_folder");
  ASSERT_TRUE(s.h->child().send(json{{"cmd", "set_folder"}, {"device_id", kDeviceId}, {"folder", folder.native()}}.dump()));
  while (true) {
    const json line = s.event();
    ASSERT_FALSE(line.is_discarded()) << s.h->child().stderr_text();
    if (line == json::parse(R"({"event":"ok","cmd":"set_folder"})")) break;
  }
  EXPECT_EQ(received_within(s, "b.jpg", "on the system disk", 10s), "received") << s.h->child().stderr_text();
  s.quit();

  restart(s, "chosen");
  ASSERT_TRUE(s.h->start());
  EXPECT_EQ(send_file(s, "c.jpg", "after the restart"), "received") << s.h->child().stderr_text();
  EXPECT_EQ(unavailable_count(s), 0u) << s.h->child().stderr_text();
  s.quit();
  EXPECT_EQ(read_file(folder / "b.jpg"), "on the system disk");
  EXPECT_EQ(read_file(folder / "c.jpg"), "after the restart");
}

using test_support::DriveAt;

// The harness started again (the run before it ended): the folder is unavailable from the first
// measurement on, the phone hears no_folder and nothing is made at `untouched`.
void expect_away_at_start(Synced& s, const std::string& name, const fs::path& untouched) {
  const std::vector<fs::path> there = entries_of(untouched);
  restart(s, name);
  ASSERT_TRUE(s.h->start());
  EXPECT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
  EXPECT_EQ(send_file(s, name + ".jpg", "while away"), "no_folder");
  EXPECT_EQ(entries_of(untouched), there);
}

void expect_away_after_restart(Synced& s, const std::string& name, const fs::path& untouched) {
  s.quit();
  expect_away_at_start(s, name, untouched);
}

// Drive B mounted in a folder of drive A, the download folder at B's mount point. With A away, B is
// mounted on a mount point made on the system disk and takes files; then A is back and B away:
// B's empty mount point on A is no folder of B's, neither in that run nor after a restart, and
// once B is back its files land on it.
TEST(Drives, ADriveMountedInAnotherDrivesFolderIsAwayWhileThatDriveIsBack) {
  TempFolder places;
  const fs::path media = places / "media";
  fs::create_directories(media / "A");
  DriveAt a(media / "A");
  DriveAt b(media / "A" / "B");
  if (!a.usable()) GTEST_SKIP() << a.error();
  if (!b.usable()) GTEST_SKIP() << b.error();
  ASSERT_TRUE(a.plug());
  ASSERT_TRUE(fs::create_directory(b.path()));
  ASSERT_TRUE(b.plug());
  Synced s(b.path().native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on B"), "received");

  ASSERT_TRUE(b.unplug());
  ASSERT_TRUE(a.unplug());
  ASSERT_TRUE(fs::create_directory(b.path()));
  ASSERT_TRUE(b.plug());
  EXPECT_EQ(received_within(s, "b.jpg", "on B, A away", 90s), "received") << s.h->child().stderr_text();

  ASSERT_TRUE(b.unplug());
  ASSERT_TRUE(a.plug());
  EXPECT_EQ(send_file(s, "c.jpg", "B away"), "no_folder");
  EXPECT_TRUE(fs::is_empty(b.path()));
  expect_away_after_restart(s, "A-back", b.path());

  ASSERT_TRUE(b.plug());
  EXPECT_EQ(received_within(s, "c.jpg", "on B again", 90s), "received") << s.h->child().stderr_text();
  s.quit();
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_TRUE(fs::exists(b.path() / name)) << name;
  ASSERT_TRUE(b.unplug());
  EXPECT_TRUE(fs::is_empty(b.path()));
}

// What a restart puts between the drive's mount point and the system disk while the drive is
// away: the holder bound onto itself (as set-ups do to make a mount point shared), or a file system
// of its own (a tmpfs) mounted at the holder. Neither holds the drive's folder, at its mount point
// or below it: the folder is unavailable, nothing is made there, and once the drive is back (its
// mount point made again where the tmpfs lacks it) the files land on it.
enum class Between { SelfBind, Tmpfs };
void PrintTo(Between b, std::ostream* out) { *out << (b == Between::SelfBind ? "self_bind" : "tmpfs"); }

class MountBetween : public ::testing::TestWithParam<Between> {};

TEST_P(MountBetween, AtAStartWhileTheDriveIsAwayHoldsNoFolderOfTheDrive) {
  const Between between = GetParam();
  for (const bool at_the_point : {true, false}) {
    SCOPED_TRACE(at_the_point ? "at the mount point" : "below it");
    TempFolder places;
    const fs::path media = places / "media";
    fs::create_directories(media / "drive");
    DriveAt drive(media / "drive");
    if (!drive.usable()) GTEST_SKIP() << drive.error();
    ASSERT_TRUE(drive.plug());
    const fs::path folder = at_the_point ? drive.path() : drive.path() / "Phone";
    Synced s(folder.native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured(s.data));
    EXPECT_EQ(send_file(s, "a.jpg", "on the drive"), "received");

    ASSERT_TRUE(drive.unplug());
    const std::string error = between == Between::SelfBind ? test_support::bind_mount(media, media) : test_support::mount_tmpfs(media);
    ASSERT_EQ(error, "");
    expect_away_after_restart(s, "between", between == Between::SelfBind ? drive.path() : media);
    if (between == Between::Tmpfs) fs::create_directory(drive.path());
    ASSERT_TRUE(drive.plug());
    EXPECT_EQ(received_within(s, "b.jpg", "onto the drive", 90s), "received") << s.h->child().stderr_text();
    s.quit();
    EXPECT_EQ(read_file(folder / "a.jpg"), "on the drive");
    EXPECT_EQ(read_file(folder / "b.jpg"), "onto the drive");
    ASSERT_TRUE(drive.unplug());
    ASSERT_TRUE(test_support::unmount(media));
    EXPECT_TRUE(fs::is_empty(drive.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, MountBetween, ::testing::Values(Between::SelfBind, Between::Tmpfs),
                         [](const auto& info) { return std::string(info.param == Between::SelfBind ? "self_bind" : "tmpfs"); });

// The download folder is a link to a folder on the drive. With the drive away the link leads to a
// missing folder under the empty mount point: it is not made, the folder is not taken for one of
// the system disk, and when something makes it there it is not used, in that run or after a
// restart. Once the drive is back the files land on it.
TEST(Drives, ADownloadFolderThatIsALinkIntoADriveThatIsAwayIsNotUsed) {
  TempFolder places;
  const fs::path media = places / "media";
  fs::create_directories(media / "drive");
  fs::create_directories(places / "home");
  DriveAt drive(media / "drive");
  if (!drive.usable()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(drive.plug());
  const fs::path target = drive.path() / "Phone";
  ASSERT_TRUE(fs::create_directory(target));
  const fs::path link = places / "home" / "Phone";
  fs::create_directory_symlink("../media/drive/Phone", link);
  Synced s(link.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "on the drive"), "received");

  ASSERT_TRUE(drive.unplug());
  EXPECT_EQ(send_file(s, "b.jpg", "while away"), "no_folder");
  EXPECT_TRUE(fs::is_empty(drive.path()));
  ASSERT_TRUE(fs::create_directory(target));
  expect_away_after_restart(s, "made-under-the-mount-point", target);

  ASSERT_TRUE(drive.plug());
  EXPECT_EQ(received_within(s, "b.jpg", "onto the drive", 90s), "received") << s.h->child().stderr_text();
  s.quit();
  EXPECT_EQ(read_file(target / "a.jpg"), "on the drive");
  EXPECT_EQ(read_file(target / "b.jpg"), "onto the drive");
  ASSERT_TRUE(drive.unplug());
  EXPECT_TRUE(fs::is_empty(target));
}

// What is at the download folder's mount point at a start instead of its drive: another drive of
// the same label, which the desktop mounts at the same place, or a folder of the system disk bound
// there while the drive is away (as a `bind,nofail` line of the file-system table or a login
// script makes it).
enum class InItsPlace { AnotherDrive, BoundFolder };
void PrintTo(InItsPlace p, std::ostream* out) { *out << (p == InItsPlace::AnotherDrive ? "another_drive" : "bound_folder"); }

class InPlaceOfTheDrive : public ::testing::TestWithParam<InItsPlace> {};

// The folder, at the mount point media/user/LABEL or below it, was seen on its own drive before the
// restart: the folder is unavailable, nothing is made or written at the mount point and the log
// says why, once. With its own drive back, the files land on it.
TEST_P(InPlaceOfTheDrive, AtAStartTheFolderIsRefusedUntilItsOwnDriveIsBack) {
  for (const bool at_the_point : {true, false}) {
    SCOPED_TRACE(at_the_point ? "at the mount point" : "below it");
    TempFolder places;
    const fs::path point = places / "media" / "user" / "LABEL";
    const fs::path pictures = places / "home" / "user" / "Pictures";
    fs::create_directories(point);
    fs::create_directories(pictures);
    DriveAt own(point);
    DriveAt other(point);
    if (!own.usable()) GTEST_SKIP() << own.error();
    if (!other.usable()) GTEST_SKIP() << other.error();
    ASSERT_TRUE(own.plug());
    const fs::path folder = at_the_point ? point : point / "Phone";
    Synced s(folder.native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured(s.data));
    EXPECT_EQ(send_file(s, "a.jpg", "on its own drive"), "received");

    ASSERT_TRUE(own.unplug());
    const bool another_drive = GetParam() == InItsPlace::AnotherDrive;
    if (another_drive) {
      ASSERT_TRUE(other.plug());
    } else {
      ASSERT_EQ(test_support::bind_mount(pictures, point), "");
    }
    expect_away_after_restart(s, "in-its-place", point);
    EXPECT_EQ(unavailable_count(s, kOtherDriveLine), 1u) << s.h->child().stderr_text();
    if (another_drive) {
      ASSERT_TRUE(other.unplug());
    } else {
      ASSERT_TRUE(test_support::unmount(point));
    }

    ASSERT_TRUE(own.plug());
    EXPECT_EQ(received_within(s, "b.jpg", "onto its own drive", 90s), "received") << s.h->child().stderr_text();
    s.quit();
    EXPECT_EQ(read_file(folder / "a.jpg"), "on its own drive");
    EXPECT_EQ(read_file(folder / "b.jpg"), "onto its own drive");
    ASSERT_TRUE(own.unplug());
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, InPlaceOfTheDrive, ::testing::Values(InItsPlace::AnotherDrive, InItsPlace::BoundFolder),
                         [](const auto& info) {
                           return std::string(info.param == InItsPlace::AnotherDrive ? "another_drive" : "bound_folder");
                         });

// mounts.json as the version before wrote it, its entries without the UUID of the drive: after the
// upgrade the folder is used on its own drive and its entry learns that drive's UUID; another drive
// at the mount point is refused from then on, and nothing is made on it.
TEST(Drives, AnEntryOfTheEarlierFormatLearnsItsDriveAndRefusesAnotherAfterwards) {
  TempFolder places;
  const fs::path point = places / "media" / "user" / "LABEL";
  fs::create_directories(point);
  DriveAt own(point);
  DriveAt other(point);
  if (!own.usable()) GTEST_SKIP() << own.error();
  if (!other.usable()) GTEST_SKIP() << other.error();
  ASSERT_TRUE(own.plug());
  const fs::path folder = point / "Phone";
  Synced s(folder.native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  EXPECT_EQ(send_file(s, "a.jpg", "before the upgrade"), "received");
  s.quit();

  const fs::path record = s.data / "mounts.json";
  json earlier = json::parse(read_file(record), nullptr, false);
  ASSERT_TRUE(earlier.is_object() && earlier.contains("folders")) << earlier;
  for (json& learned : earlier["folders"]) learned.erase("uuid");
  write_file(record, earlier.dump(2));
  const auto uuid_stored = [&]() -> std::string {
    const json stored = json::parse(read_file(record), nullptr, false);
    for (const json& learned : stored.value("folders", json::array())) {
      if (learned.value("folder", "") == folder.native()) return learned.value("uuid", "");
    }
    return {};
  };

  restart(s, "upgraded");
  ASSERT_TRUE(s.h->start());
  EXPECT_EQ(send_file(s, "b.jpg", "after the upgrade"), "received") << s.h->child().stderr_text();
  ASSERT_FALSE(own.uuid().empty());
  EXPECT_EQ(uuid_stored(), own.uuid());
  ASSERT_TRUE(own.unplug());
  ASSERT_TRUE(other.plug());
  const std::vector<fs::path> there = entries_of(point);
  EXPECT_EQ(send_file(s, "c.jpg", "onto the other drive"), "no_folder");
  EXPECT_EQ(entries_of(point), there);
  s.quit();
  ASSERT_TRUE(other.unplug());
  ASSERT_TRUE(own.plug());
  EXPECT_EQ(read_file(folder / "a.jpg"), "before the upgrade");
  EXPECT_EQ(read_file(folder / "b.jpg"), "after the upgrade");
  ASSERT_TRUE(own.unplug());
}

// The download folder's own drive at its mount point while udev's one link for its UUID leads to
// another device, with the harness run as a desktop user (nobody), who reads udev's records of the
// devices and its links and cannot read the devices: a copy of the drive attached beside it (a
// backup made with dd), which udev's link names now, or the other device of a btrfs over two, which
// the mount table does not name. Or the harness can read nothing of the drive (a sandbox: no
// records, links or devices) after a run as root learned its UUID. The files land on the drive and
// nothing is logged of another drive.
enum class UuidSeen { CopyAttached, BtrfsPair, Sandbox };
void PrintTo(UuidSeen u, std::ostream* out) {
  *out << (u == UuidSeen::CopyAttached ? "copy_attached" : u == UuidSeen::BtrfsPair ? "btrfs_pair" : "sandbox");
}

class UdevsLinkElsewhere : public ::testing::TestWithParam<UuidSeen> {};

TEST_P(UdevsLinkElsewhere, TheOwnDriveTakesTheFilesOfAHarnessRunAsAUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The data folder, which root made, handed over to nobody before the harness runs as nobody.
  const std::vector<std::string> as_user = {
      "/bin/sh", "-c", R"(chown -R 65534:65534 "$2" && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@")"};
  const UuidSeen seen = GetParam();
  const TempFolder places(TempFolder::Reach::EveryUser);
  if (!places.unreachable().empty()) GTEST_SKIP() << places.unreachable();
  const fs::path point = places / "media" / "user" / "LABEL";
  fs::create_directories(point);
  test_support::UdevRecords records(seen == UuidSeen::Sandbox);
  if (!records.usable()) GTEST_SKIP() << records.error();
  std::optional<DriveAt> drive;
  std::optional<test_support::BtrfsPair> pair;
  std::vector<std::string> devices;  // the volume's
  std::string uuid;
  if (seen == UuidSeen::BtrfsPair) {
    pair.emplace(point);
    if (!pair->usable()) GTEST_SKIP() << pair->error();
    ASSERT_TRUE(pair->plug());
    devices = pair->devices();
    uuid = pair->uuid();
  } else {
    drive.emplace(point);
    if (!drive->usable()) GTEST_SKIP() << drive->error();
    ASSERT_TRUE(drive->plug());
    devices = {drive->device()};
    uuid = drive->uuid();
  }
  ASSERT_FALSE(uuid.empty());
  const std::string listed = test_support::volume_detail::mount_source(point).value_or("");
  const fs::path folder = point / "Phone";
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const TempFolder links(TempFolder::Reach::EveryUser);
  if (!links.unreachable().empty()) GTEST_SKIP() << links.unreachable();
  const auto link_to = [&](const std::string& device) {
    fs::remove(links / uuid);
    fs::create_symlink(device, links / uuid);
  };
  if (seen != UuidSeen::Sandbox) {
    for (const std::string& device : devices) ASSERT_TRUE(records.record(device, uuid));
    link_to(listed);
  }
  const TempFolder home(TempFolder::Reach::EveryUser);
  if (!home.unreachable().empty()) GTEST_SKIP() << home.unreachable();
  const std::vector<std::string> args = {"--free-bytes", "100000000000", "--uuid-links", links.path().native()};
  Synced s(folder.native(), args, seen == UuidSeen::Sandbox ? std::vector<std::string>{} : as_user, home / "data");
  ASSERT_TRUE(s.h->start());
  EXPECT_EQ(send_file(s, "a.jpg", "before"), "received") << s.h->child().stderr_text();
  s.quit();
  const json stored = json::parse(read_file(s.data / "mounts.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << stored;
  EXPECT_EQ(stored["folders"][0].value("uuid", ""), uuid) << stored;

  // The copy attached, which udev's link names now, or the link left on the other device.
  std::optional<test_support::LoopDevice> copy;
  if (seen == UuidSeen::CopyAttached) {
    ASSERT_EQ(test_support::volume_detail::run({"cp", "--sparse=always", listed, (places / "copy.img").native()}), 0);
    copy.emplace(places / "copy.img");
    ASSERT_FALSE(copy->device().empty());
    ASSERT_TRUE(records.record(copy->device(), uuid));
    link_to(copy->device());
  } else if (seen == UuidSeen::BtrfsPair) {
    link_to(pair->unlisted());
  }
  s.h.emplace(s.data, s.tmp / "stderr-again", std::vector<std::string>{}, args, as_user);
  ASSERT_TRUE(s.h->start());
  EXPECT_EQ(send_file(s, "b.jpg", "after"), "received") << s.h->child().stderr_text();
  EXPECT_EQ(unavailable_count(s, kOtherDriveLine), 0u) << s.h->child().stderr_text();
  s.quit();
  EXPECT_EQ(read_file(folder / "a.jpg"), "before");
  EXPECT_EQ(read_file(folder / "b.jpg"), "after");
}

INSTANTIATE_TEST_SUITE_P(Drives, UdevsLinkElsewhere, ::testing::Values(UuidSeen::CopyAttached, UuidSeen::BtrfsPair, UuidSeen::Sandbox),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// What a drive's mount point lies on, and how it changes while the drive is away: a restart of the
// computer mounts tmpfs anew with another id, ext4 and xfs with their own on the same device, xfs
// through another loop device (the disks numbered in another order) with another device number and
// id, exFAT through its FUSE driver on another anonymous device; a btrfs subvolume as the mount
// point has an id other than its holder's all along.
enum class Beneath { Tmpfs, Ext4, Xfs, XfsOnAnotherDevice, Exfat, BtrfsSubvolume };

const char* beneath_name(Beneath b) {
  constexpr const char* kNames[] = {"tmpfs", "ext4", "xfs", "xfs_on_another_device", "exfat", "btrfs_subvolume"};
  return kNames[static_cast<int>(b)];
}
void PrintTo(Beneath b, std::ostream* out) { *out << beneath_name(b); }

// The file system beneath the drive: a volume of the kind, or a tmpfs in a folder of its own.
class Underneath {
 public:
  explicit Underneath(Beneath kind) : kind_(kind) {
    switch (kind) {
      case Beneath::Tmpfs:
        point_ = root_ / "run";
        fs::create_directory(point_);
        error_ = test_support::mount_tmpfs(point_);
        tmpfs_mounted_ = error_.empty();
        break;
      case Beneath::Ext4: volume_.emplace(test_support::VolumeKind::Ext4); break;
      case Beneath::Xfs:
      case Beneath::XfsOnAnotherDevice: volume_.emplace(test_support::VolumeKind::Xfs); break;
      case Beneath::Exfat: volume_.emplace(test_support::VolumeKind::Exfat); break;
      case Beneath::BtrfsSubvolume: volume_.emplace(test_support::VolumeKind::Btrfs); break;
    }
    if (volume_) {
      if (!volume_->mounted()) {
        error_ = volume_->error();
        return;
      }
      point_ = volume_->path();
    }
    if (!error_.empty()) return;
    if (kind == Beneath::BtrfsSubvolume) {
      if (test_support::volume_detail::run({"btrfs", "subvolume", "create", drive().native()}) != 0) {
        error_ = "cannot make a btrfs subvolume";
      }
    } else {
      fs::create_directory(drive());
    }
  }
  ~Underneath() {
    if (tmpfs_mounted_) test_support::unmount(point_);
  }

  const std::string& error() const { return error_; }
  // The drive's mount point.
  fs::path drive() const { return point_ / "drive"; }

  // What a restart of the computer does to it while the drive is away; the mount point is made
  // again where a fresh tmpfs lacks it.
  ::testing::AssertionResult mount_anew() {
    switch (kind_) {
      case Beneath::Tmpfs:
        if (!test_support::unmount(point_)) return ::testing::AssertionFailure() << "cannot unmount the tmpfs";
        if (const std::string error = test_support::mount_tmpfs(point_); !error.empty()) return ::testing::AssertionFailure() << error;
        fs::create_directory(drive());
        return ::testing::AssertionSuccess();
      case Beneath::Ext4:
      case Beneath::Xfs:
      case Beneath::Exfat: return volume_->remount();
      case Beneath::XfsOnAnotherDevice: return volume_->remount_through_another_device();
      case Beneath::BtrfsSubvolume: return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure();
  }

 private:
  Beneath kind_;
  TempFolder root_;
  std::optional<test_support::LoopVolume> volume_;
  fs::path point_;
  std::string error_;
  bool tmpfs_mounted_ = false;
};

class DriveAway : public ::testing::TestWithParam<Beneath> {};

// A drive (a tmpfs) mounted on a folder of each of those, away at a start after the computer's
// restart: the folder at its mount point or below it is unavailable, the phone hears no_folder and
// nothing is made under the empty mount point, whatever ids the file system beneath has now.
TEST_P(DriveAway, AtAStartAfterTheFileSystemBeneathWasMountedAnewLeavesItsMountPointAlone) {
  for (const bool at_the_point : {true, false}) {
    SCOPED_TRACE(at_the_point ? "at the mount point" : "below it");
    Underneath beneath(GetParam());
    if (!beneath.error().empty()) GTEST_SKIP() << beneath.error();
    const fs::path drive = beneath.drive();
    ASSERT_EQ(test_support::mount_tmpfs(drive), "");
    const fs::path folder = at_the_point ? drive : drive / "Phone";
    Synced s(folder.native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured(s.data));
    EXPECT_EQ(send_file(s, "a.jpg", "on the drive"), "received");
    s.quit();

    ASSERT_TRUE(test_support::unmount(drive));
    ASSERT_TRUE(beneath.mount_anew());
    restart(s, "away");
    ASSERT_TRUE(s.h->start());
    EXPECT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
    EXPECT_EQ(send_file(s, "b.jpg", "while away"), "no_folder");
    s.quit();
    EXPECT_TRUE(fs::is_empty(drive));
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, DriveAway,
                         ::testing::Values(Beneath::Tmpfs, Beneath::Ext4, Beneath::Xfs, Beneath::XfsOnAnotherDevice,
                                           Beneath::Exfat, Beneath::BtrfsSubvolume),
                         [](const auto& info) { return std::string(beneath_name(info.param)); });

// The drive goes during uploads: lazily while a body streams into its partial file (the upload's
// open files keep the volume; placing the file walks the folder by its path again), and, with
// another partial file on it, before that one is resumed. Neither upload is answered received,
// nothing is made under the mount point, and both partial files stay on the drive, whose next
// manifest resumes them.
TEST(Drives, ADriveGoneDuringAnUploadKeepsItsPartialFilesOnTheDrive) {
  test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  Synced s(drive.path().native(), {"--free-bytes", "100000000000"});
  ASSERT_TRUE(s.h->start());
  ASSERT_TRUE(measured(s.data));
  // Larger than one write buffer, so the bodies stream into their files.
  const std::string streamed = random_bytes(5 * 1024 * 1024 + 3, 1);
  const std::string resumed = random_bytes(5 * 1024 * 1024 + 5, 2);
  const size_t sent = 3 * 1024 * 1024 + 1234;
  const json files = json::array({entry("DCIM/s.mp4", streamed), entry("DCIM/r.mp4", resumed)});
  const json first = manifest_within(s, files, 1s);
  const std::string session = first.value("session", "");
  ASSERT_EQ(needed_of(first).size(), 2u) << first;

  // The phone goes away mid-body: what it sent stays in the partial file on the drive.
  {
    TlsClient client(TlsClientOptions{.cert = &s.phone, .timeout = 60s});
    ASSERT_FALSE(client.connect(static_cast<uint16_t>(s.h->port)));
    ASSERT_FALSE(client.write(put_head(session, "DCIM/r.mp4", 0, resumed.size()) + resumed.substr(0, sent)));
    ASSERT_TRUE(wait_for_size(drive.path() / "DCIM" / ("r.mp4" + std::string(kPartSuffix)), 2 * 1024 * 1024));
  }
  ASSERT_TRUE(wait_for_size(drive.path() / "DCIM" / ("r.mp4" + std::string(kPartSuffix)), sent));
  {
    TlsClient client(TlsClientOptions{.cert = &s.phone, .timeout = 60s});
    ASSERT_FALSE(client.connect(static_cast<uint16_t>(s.h->port)));
    ASSERT_FALSE(client.write(put_head(session, "DCIM/s.mp4", 0, streamed.size()) + streamed.substr(0, sent)));
    ASSERT_TRUE(wait_for_size(drive.path() / "DCIM" / ("s.mp4" + std::string(kPartSuffix)), 2 * 1024 * 1024));
    ASSERT_TRUE(drive.unplug_lazily());
    ASSERT_FALSE(client.write(streamed.substr(sent)));
    EXPECT_EQ(s.error_of(read_reply(client)), "no_folder");
  }
  // A body too large to be drained is not sent: the refusal comes before it.
  EXPECT_EQ(s.error_of(ask(s.h->port, s.phone, put_head(session, "DCIM/r.mp4", sent, resumed.size() - sent))), "no_folder");
  EXPECT_TRUE(fs::is_empty(drive.path()));

  // The lazily unmounted volume is released once the uploads have closed its files.
  bool plugged = false;
  for (int i = 0; i < 100 && !plugged; ++i) {
    plugged = drive.plug();
    if (!plugged) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(plugged) << drive.error();
  EXPECT_EQ(commit(s, session), "committed");
  const json again = manifest_within(s, files, 90s);
  const auto needed = needed_of(again);
  ASSERT_EQ(needed.size(), 2u) << again;
  EXPECT_EQ(needed[0], (std::pair<std::string, uint64_t>{"DCIM/r.mp4", sent})) << again;
  EXPECT_EQ(needed[1].first, "DCIM/s.mp4");
  EXPECT_EQ(put_from(s, again.value("session", ""), "DCIM/r.mp4", needed[0].second, resumed), "received");
  EXPECT_EQ(put_from(s, again.value("session", ""), "DCIM/s.mp4", needed[1].second, streamed), "received");
  EXPECT_EQ(read_file(drive.path() / "DCIM" / "r.mp4"), resumed);
  EXPECT_EQ(read_file(drive.path() / "DCIM" / "s.mp4"), streamed);
  s.quit();
  ASSERT_TRUE(drive.unplug());
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

// A start while the file-system table's disk or network share is not mounted: the folder is
// unavailable from the first measurement on, nothing is made under the mount point, and the
// archive run that is due reports the folder unavailable (its check follows the measurement's:
// pinned to one processor, the measurement's folder would be there for it). The disk, once
// mounted, takes the files.
TEST(Drives, AStartWhileADriveOfTheFileSystemTableIsNotMountedLeavesItsMountPointAlone) {
  test_support::LoopVolume drive(test_support::VolumeKind::Ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(fs::create_directory(drive.path() / "Phone"));
  ASSERT_TRUE(drive.unplug());
  TempFolder places;
  const fs::path share = places / "share";
  fs::create_directory(share);
  test_support::TestFstab fstab(places.path(), "UUID=0b5e35b6-0000-4000-8000-000000000002 " + drive.path().native() +
                                                   " ext4 noauto,nofail,user 0 2\n"
                                                   "nas:/photos " + share.native() + " nfs noauto,_netdev 0 0\n");
  if (!fstab.bound()) GTEST_SKIP() << fstab.error();

  struct Case {
    const char* name;
    fs::path mount_point;
  };
  for (const Case& c : {Case{"network share", share}, Case{"disk", drive.path()}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.mount_point / "Phone";
    Synced s(folder.native(), {"--free-bytes", "100000000000"});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(measured_unavailable(s)) << s.h->child().stderr_text();
    EXPECT_EQ(send_file(s, "a.jpg", "a"), "no_folder");
    EXPECT_TRUE(fs::is_empty(c.mount_point));
    s.quit();

    // Again with an archive run due at the start.
    const holvane_server::store::JsonFileStore store(s.data / "devices.json");
    auto stored = store.load();
    ASSERT_TRUE(stored && *stored && (**stored).devices.size() == 1);
    holvane_core::registry::RegistrySnapshot snapshot = std::move(**stored);
    snapshot.devices[0].archived_through = "2020-01-01T00:00";
    ASSERT_TRUE(store.save(snapshot));
    s.h.emplace(s.data, s.tmp / "stderr-archive", std::vector<std::string>{},
                std::vector<std::string>{"--free-bytes", "100000000000", "--archive", "slots"},
                std::vector<std::string>{"/usr/bin/taskset", "-c", "0"});
    ASSERT_TRUE(s.h->start());
    json finished;
    for (int i = 0; i < 50 && finished.is_null(); ++i) {
      json line = s.event();
      ASSERT_FALSE(line.is_discarded()) << s.h->child().stderr_text();
      if (line.value("event", "") == "archive_finished") finished = std::move(line);
    }
    EXPECT_EQ(finished.value("outcome", json::object()).value("reason", ""), "folder_unavailable") << finished;
    EXPECT_TRUE(fs::is_empty(c.mount_point));

    if (c.mount_point == drive.path()) {
      ASSERT_TRUE(drive.plug());
      EXPECT_EQ(received_within(s, "a.jpg", "onto the disk", 90s), "received") << s.h->child().stderr_text();
      EXPECT_EQ(read_file(folder / "a.jpg"), "onto the disk");
    }
    s.quit();
  }
  ASSERT_TRUE(drive.unplug());
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

// A folder chosen on a drive, the run cut short the instant the device list naming it is in place:
// with the drive away at the next start the folder is refused and nothing is made under the empty
// mount point, whether the phone had no folder before or one on the system disk.
TEST(Drives, AFolderChosenOnADriveIsKnownForTheDrivesOnceTheListNamingItIsSaved) {
  TempFolder places;
  const fs::path media = places / "media";
  fs::create_directories(media / "drive");
  const fs::path system_folder = places / "home" / "Phone";
  fs::create_directories(system_folder);
  DriveAt drive(media / "drive");
  if (!drive.usable()) GTEST_SKIP() << drive.error();
  const fs::path folder = drive.path() / "Phone";
  ASSERT_TRUE(drive.plug());
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_TRUE(drive.unplug());
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional(system_folder.native())}) {
    SCOPED_TRACE(before ? "a folder on the system disk before" : "no folder before");
    ASSERT_TRUE(drive.plug());
    Synced s(before, {"--free-bytes", "100000000000", "--stop-once-saved", folder.native()});
    ASSERT_TRUE(s.h->start());
    ASSERT_TRUE(s.h->child().send(json{{"cmd", "set_folder"}, {"device_id", kDeviceId}, {"folder", folder.native()}}.dump()));
    ASSERT_EQ(s.h->child().wait(kLimit), 128 + SIGKILL) << s.h->child().stderr_text();

    ASSERT_TRUE(drive.unplug());
    expect_away_at_start(s, "away", drive.path());
    s.quit();
    fs::remove_all(folder);  // what a failed run made under the empty mount point
  }
}

}  // namespace

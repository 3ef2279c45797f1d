/*
 * Checks the list of paired devices: ids, loading from and saving to a snapshot, the devices
 * handed to the gate, and the rules for folders. DeviceRecord is the plain stored form and Device
 * the checked one; from_snapshot() turns the first into the second or refuses the full list, and
 * to_snapshot() goes back. The helpers build valid records and devices from a small number, and
 * each test then changes just what it is about. Time is passed in as a value, so no result depends
 * on the clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/app/gate_entry.hpp"
#include "core/registry.hpp"

using namespace holvane_core::registry;
using holvane_base::TimePoint;
using holvane_core::app::GateEntry;

namespace {

// The first number of seconds that no longer fits a signed 64-bit time.
constexpr uint64_t k2Pow63 = uint64_t{1} << 63;

// Consecutive hex digits starting at the seed and wrapping after f, so hex_of(1, 4) is "1234".
// Seeds 16 apart give the same text.
std::string hex_of(uint8_t seed, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) out.push_back(kHex[(seed + i) % 16]);
  return out;
}

// A record that loads without complaint. Its id and fingerprint end in n as two hex digits,
// because hex_of() repeats every 16: records 1 and 17 would otherwise be duplicates.
DeviceRecord record(uint8_t n) {
  DeviceRecord r;
  // 30 digits and the 2 of n make the 32 an id needs; the fingerprint below uses 62 and 2 for its
  // 64.
  r.id = hex_of(n, 30) + std::string(1, "0123456789abcdef"[n / 16]) + std::string(1, "0123456789abcdef"[n % 16]);
  r.name = "Phone " + std::to_string(n);
  r.model = "Pixel 8";
  r.android_version = "14";
  r.kind = DeviceKind::Phone;
  r.paired_at = 1'700'000'000;
  r.fingerprint = hex_of(n, 62) + std::string(1, "0123456789abcdef"[n / 16]) + std::string(1, "0123456789abcdef"[n % 16]);
  return r;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Version 1 is the one from_snapshot() accepts, so a refusal in these tests comes from the
// records.
RegistrySnapshot snapshot_of(std::vector<DeviceRecord> records) { return RegistrySnapshot{1, std::move(records)}; }

Fingerprint fp(uint8_t b) {
  Fingerprint f;
  f.fill(b);
  return f;
}

// The id is a fixed prefix of 30 digits followed by n in hex, which lets a test recognise a device
// by the last two digits. The parse result is dereferenced unchecked and relies on this being 32
// lower-case hex digits. Folder, size and archive period start empty.
Device device(uint8_t n, TimePoint paired_at, std::optional<TimePoint> last_seen = std::nullopt) {
  return Device{*DeviceId::parse(hex_of(0, 30) + std::string(1, "0123456789abcdef"[n / 16]) +
                                 std::string(1, "0123456789abcdef"[n % 16])),
                "Phone",
                "Pixel 8",
                "14",
                DeviceKind::Phone,
                paired_at,
                fp(n),
                last_seen,
                std::nullopt,
                std::nullopt,
                std::nullopt};
}

}  // namespace

// The bad texts are one digit short, one too long, upper case, a letter past f and empty.
TEST(DeviceId, OnlyLowercaseHexOf32) {
  EXPECT_TRUE(DeviceId::parse("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(DeviceId::parse("0123456789abcdef0123456789abcdef")->str(), "0123456789abcdef0123456789abcdef");
  for (const char* bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(DeviceId::parse(bad)) << bad;
  }
}

TEST(Snapshot, VersionIsCheckedFirst) {
  struct Case {
    uint32_t version;
    std::string text;
  };
  const Case cases[] = {
      {0, "unsupported version 0"},
      {2, "written by a newer Holvane (version 2)"},
      {3, "written by a newer Holvane (version 3)"},
      {4294967295u, "written by a newer Holvane (version 4294967295)"},
  };
  DeviceRecord broken = record(1);
  // A record that would be refused by itself. Getting the version error all the same proves that
  // the records are not looked at first, so a newer format is not reported as damage.
  broken.id = "nope";
  for (const auto& c : cases) {
    auto loaded = DeviceRegistry::from_snapshot(RegistrySnapshot{c.version, {broken}});
    ASSERT_FALSE(loaded) << c.version;
    EXPECT_EQ(loaded.error(), SnapshotError{SnapshotError::UnsupportedVersion{c.version}});
    EXPECT_EQ(loaded.error().display(), c.text);
  }
}

// No devices is a valid state, not an error, and it is saved as version 1 with an empty list.
TEST(Snapshot, EmptyListLoadsAndSaves) {
  auto loaded = DeviceRegistry::from_snapshot(snapshot_of({}));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->devices.empty());
  EXPECT_EQ(loaded->to_snapshot(), (RegistrySnapshot{1, {}}));
}

TEST(Snapshot, BadRecordsAreRefused) {
  // One slash and 4096 letters: a byte over the longest folder allowed.
  const std::string folder_4097 = "/" + std::string(4096, 'a');
  struct Case {
    const char* what;
    // Changes a valid record in place. It is a std::function because one of the lambdas captures a
    // local variable, which a plain function pointer could not hold.
    std::function<void(DeviceRecord&)> damage;
    std::string text;
  };
  const std::string invalid = "a device has an invalid `";
  // Most rows break a single field, at the edge of its rule where it has one. The name of 65 has
  // spaces around it to show that the length is taken after trimming, and even those spaces do not
  // turn it into another error.
  const Case cases[] = {
      {"id of 31", [](DeviceRecord& r) { r.id.pop_back(); }, invalid + "id`"},
      {"id of 33", [](DeviceRecord& r) { r.id += "0"; }, invalid + "id`"},
      {"upper-case id", [](DeviceRecord& r) { r.id[0] = 'A'; }, invalid + "id`"},
      {"spaces-only name", [](DeviceRecord& r) { r.name = "   "; }, invalid + "name`"},
      {"name of 65", [](DeviceRecord& r) { r.name = " " + std::string(65, 'n') + " "; }, invalid + "name`"},
      {"hidden character in name", [](DeviceRecord& r) { r.name = "Ann\u202Ea"; }, invalid + "name`"},
      {"ill-formed name", [](DeviceRecord& r) { r.name = "Ann\xC3"; }, invalid + "name`"},
      {"empty model", [](DeviceRecord& r) { r.model = ""; }, invalid + "model`"},
      {"version of 17", [](DeviceRecord& r) { r.android_version = std::string(17, '1'); }, invalid + "android_version`"},
      {"paired_at of 2^63", [](DeviceRecord& r) { r.paired_at = k2Pow63; }, invalid + "paired_at`"},
      {"upper-case fingerprint", [](DeviceRecord& r) { r.fingerprint[3] = 'F'; }, "a device has a malformed certificate fingerprint"},
      {"fingerprint of 63", [](DeviceRecord& r) { r.fingerprint.pop_back(); }, "a device has a malformed certificate fingerprint"},
      {"fingerprint of 65", [](DeviceRecord& r) { r.fingerprint += "0"; }, "a device has a malformed certificate fingerprint"},
      {"empty fingerprint", [](DeviceRecord& r) { r.fingerprint.clear(); }, "a device has a malformed certificate fingerprint"},
      {"relative folder", [](DeviceRecord& r) { r.folder = "home/anna"; }, invalid + "folder`"},
      {"folder with ..", [](DeviceRecord& r) { r.folder = "/home/anna/../bob"; }, invalid + "folder`"},
      {"folder ending in ..", [](DeviceRecord& r) { r.folder = "/home/.."; }, invalid + "folder`"},
      {"folder of 4097", [&](DeviceRecord& r) { r.folder = folder_4097; }, invalid + "folder`"},
      {"empty folder", [](DeviceRecord& r) { r.folder = ""; }, invalid + "folder`"},
      {"folder with a line feed", [](DeviceRecord& r) { r.folder = "/home/a\nb"; }, invalid + "folder`"},
      {"ill-formed folder", [](DeviceRecord& r) { r.folder = "/home/\xFF"; }, invalid + "folder`"},
      // The fields are checked in order: the id before the name, the name before the fingerprint.
      {"bad id and name", [](DeviceRecord& r) { r.id = "x"; r.name = ""; }, invalid + "id`"},
      {"bad fingerprint and folder", [](DeviceRecord& r) { r.fingerprint = "x"; r.folder = "x"; }, "a device has a malformed certificate fingerprint"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so damage does not build up from one row to the next.
    DeviceRecord bad = record(2);
    c.damage(bad);
    // One bad record among good ones loads nothing.
    auto loaded = DeviceRegistry::from_snapshot(snapshot_of({record(1), bad, record(3)}));
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().display(), c.text) << c.what;
  }
}

TEST(Snapshot, DuplicatesAreRefusedFingerprintFirst) {
  // Shares both id and fingerprint with the first record, so the error shows which is compared
  // first. The two blocks below let just one of them collide.
  DeviceRecord same = record(1);
  auto both = DeviceRegistry::from_snapshot(snapshot_of({record(1), same}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), SnapshotError{SnapshotError::DuplicateFingerprint{}});
  EXPECT_EQ(both.error().display(), "two devices share one certificate fingerprint");

  DeviceRecord same_fp = record(2);
  same_fp.fingerprint = record(1).fingerprint;
  auto fp_only = DeviceRegistry::from_snapshot(snapshot_of({record(1), same_fp}));
  ASSERT_FALSE(fp_only);
  EXPECT_EQ(fp_only.error().display(), "two devices share one certificate fingerprint");

  DeviceRecord same_id = record(2);
  same_id.id = record(1).id;
  auto id_only = DeviceRegistry::from_snapshot(snapshot_of({record(1), same_id}));
  ASSERT_FALSE(id_only);
  EXPECT_EQ(id_only.error(), SnapshotError{SnapshotError::DuplicateId{}});
  EXPECT_EQ(id_only.error().display(), "two devices share one id");
}

// Some faults are repaired instead of refused. The required fields must be good, but an optional
// one that cannot be used is dropped and the device still loads.
TEST(Snapshot, LoadCleansAndRepairsSilently) {
  DeviceRecord r = record(1);
  r.name = "  Anna's  Phone\t";
  r.android_version = std::string(16, '1');
  // The largest time accepted. One more is refused here in `paired_at`, while in `last_seen` below
  // the same excess just clears the field.
  r.paired_at = k2Pow63 - 1;
  r.last_seen = k2Pow63;
  // A size has no meaning without a folder, so it is expected to be gone after loading.
  r.folder_size = 10;
  r.archived_through = "2025-01";  // dropped: no folder

  DeviceRecord with_folder = record(2);
  with_folder.kind = DeviceKind::Tablet;
  with_folder.folder = "//home/./anna//Phone/";
  with_folder.folder_size = 1234;
  with_folder.archived_through = "2025-13";  // dropped: not a period
  with_folder.last_seen = k2Pow63 - 1;

  // The counterpart to the two above: with both a folder and a real month the period is kept.
  DeviceRecord kept_period = record(3);
  kept_period.folder = "/srv/x";
  kept_period.archived_through = "2025-02";

  auto loaded = DeviceRegistry::from_snapshot(snapshot_of({r, with_folder, kept_period}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Stops before the list is indexed below.
  ASSERT_EQ(loaded->devices.size(), 3u);
  const Device& a = loaded->devices[0];
  EXPECT_EQ(a.id.str(), r.id);
  EXPECT_EQ(a.name, "Anna's  Phone");
  EXPECT_EQ(a.android_version, std::string(16, '1'));
  EXPECT_EQ(a.paired_at, (TimePoint{std::numeric_limits<int64_t>::max(), 0}));
  EXPECT_FALSE(a.last_seen);
  EXPECT_FALSE(a.folder);
  EXPECT_FALSE(a.folder_size);
  EXPECT_FALSE(a.archived_through);

  const Device& b = loaded->devices[1];
  EXPECT_EQ(b.kind, DeviceKind::Tablet);
  // Compares the raw text because path equality works on components and would not notice a doubled
  // slash being removed. The folder must be kept exactly as written.
  EXPECT_EQ(b.folder->native(), "//home/./anna//Phone/");
  EXPECT_EQ(b.folder_size, 1234u);
  EXPECT_FALSE(b.archived_through);
  EXPECT_EQ(b.last_seen, (TimePoint{std::numeric_limits<int64_t>::max(), 0}));
  Fingerprint expected{};
  // Works out the bytes behind the hex text of record(2), whose digits start 2, 3, 4, 5. Byte i
  // joins digits 2 + 2i and 3 + 2i, so byte 0 is 0x23 and byte 1 is 0x45. The 62 digits fill 31
  // bytes; the last byte is n itself.
  for (size_t i = 0; i < 31; ++i) expected[i] = static_cast<uint8_t>((((2 + 2 * i) % 16) << 4) | ((3 + 2 * i) % 16));
  expected[31] = 0x02;
  EXPECT_EQ(b.fingerprint, expected);

  EXPECT_EQ(loaded->devices[2].archived_through->label(), "2025-02");
}

TEST(Snapshot, ManyDevicesLoadInOrder) {
  std::vector<DeviceRecord> records;
  // More than 16, so some records differ just in the last two digits of id and fingerprint and
  // must still count as separate devices.
  for (uint8_t n = 0; n < 40; ++n) records.push_back(record(n));
  auto loaded = DeviceRegistry::from_snapshot(snapshot_of(records));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->devices.size(), 40u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(loaded->devices[i].id.str(), records[i].id);
}

TEST(Snapshot, SaveThenLoadKeepsDevicesWithWholeSeconds) {
  // The nanoseconds are one short of a full second: saving must cut them off, not round up to the
  // next second.
  Device a = device(1, TimePoint{1'700'000'000, 999'999'999}, TimePoint{1'700'000'100, 5});
  a.folder = "/home/anna/Phone";
  a.folder_size = 42;
  a.archived_through = holvane_core::archive::ArchivePeriod::parse("2024-12");
  // Times before 1970 cannot be written as unsigned seconds and are saved as 0 instead of wrapping
  // to a huge number.
  Device b = device(2, TimePoint{-5, 10});  // before the epoch
  b.kind = DeviceKind::Tablet;
  b.last_seen = TimePoint{-1, 0};
  const DeviceRegistry registry{{a, b}};

  const RegistrySnapshot snapshot = registry.to_snapshot();
  ASSERT_EQ(snapshot.version, 1u);
  ASSERT_EQ(snapshot.devices.size(), 2u);
  const DeviceRecord& ra = snapshot.devices[0];
  // Compares the complete record, so a field that is not copied, or is put in the wrong place,
  // fails here.
  EXPECT_EQ(ra, (DeviceRecord{a.id.str(), "Phone", "Pixel 8", "14", DeviceKind::Phone, 1'700'000'000,
                              repeat("01", 32), 1'700'000'100, "/home/anna/Phone", 42,
                              "2024-12"}));
  EXPECT_EQ(snapshot.devices[1].paired_at, 0u);
  EXPECT_EQ(snapshot.devices[1].last_seen, 0u);
  EXPECT_EQ(snapshot.devices[1].fingerprint, repeat("02", 32));
  EXPECT_EQ(snapshot.devices[1].kind, DeviceKind::Tablet);
  EXPECT_FALSE(snapshot.devices[1].folder);

  auto back = DeviceRegistry::from_snapshot(snapshot);
  ASSERT_TRUE(back);
  // What a round trip gives back: the same device with whole seconds, and 0 for the times before
  // the epoch. Saving is lossy for times and for nothing else in these two devices.
  Device a_cut = a;
  a_cut.paired_at = TimePoint{1'700'000'000, 0};
  a_cut.last_seen = TimePoint{1'700'000'100, 0};
  Device b_cut = b;
  b_cut.paired_at = TimePoint{0, 0};
  b_cut.last_seen = TimePoint{0, 0};
  EXPECT_EQ(back->devices, (std::vector<Device>{a_cut, b_cut}));
}

TEST(Snapshot, FolderTextIsLossyForIllFormedPaths) {
  Device a = device(1, TimePoint{1, 0});
  // The literal is split because a hex escape takes as many hex digits as follow it. The byte FF
  // is not valid UTF-8 and is saved as the replacement character U+FFFD, which is EF BF BD.
  a.folder = std::filesystem::path("/home/\xFF" "x");
  const DeviceRegistry registry{{a}};
  EXPECT_EQ(registry.to_snapshot().devices[0].folder, "/home/\xEF\xBF\xBDx");
}

// A device drops out once the time since its last sign of life, the later of pairing and last
// contact, reaches 15,552,000 seconds, which is 180 days. Reaching the limit exactly already
// counts as idle.
TEST(GateEntries, IdleDevicesAreLeftOut) {
  const TimePoint now{1'800'000'000, 500};
  const int64_t day = 86'400;
  // The default equals the nanoseconds of `now`, so the difference is a whole number of seconds.
  // Passing 501 makes it one nanosecond shorter, which is enough to keep device 4.
  auto ago = [&](int64_t secs, uint32_t nanos = 500) { return TimePoint{now.secs - secs, nanos}; };
  DeviceRegistry registry{{
      device(1, ago(200 * day), ago(10 * day)),             // paired long ago, seen lately
      device(2, ago(15'552'000)),                            // idle exactly the limit
      device(3, ago(15'552'000 - 1)),                        // a second less
      device(4, ago(15'552'000, 501)),                       // a nanosecond less
      device(5, ago(300 * day), ago(15'552'000)),            // last seen exactly the limit ago
      device(6, TimePoint{now.secs + 3600, 0}),              // clock set back
      device(7, ago(300 * day), ago(190 * day)),             // idle
      device(8, ago(10 * day), ago(300 * day)),              // the later of the two counts
  }};
  registry.devices[0].folder = "/home/anna/Phone";
  const auto entries = registry.gate_entries(now);
  std::vector<std::string> ids;
  for (const GateEntry& e : entries) {
    // Skips the 30-digit prefix that device() gives each id and leaves the device number in hex.
    ids.push_back(e.id.str().substr(30));
    EXPECT_FALSE(e.paused);
  }
  // Registry order is kept. Device 6 lies in the future and is not idle, and device 8 stays
  // because it was paired 10 days ago although its last contact is older.
  EXPECT_EQ(ids, (std::vector<std::string>{"01", "03", "04", "06", "08"}));
  EXPECT_EQ(entries[0], (GateEntry{registry.devices[0].id, std::filesystem::path("/home/anna/Phone"), fp(1), false}));
  // Device 2 was left out, so the second entry is device 3: positions here do not match those in
  // the registry.
  EXPECT_EQ(entries[1].fingerprint, fp(3));
  EXPECT_FALSE(entries[1].folder);
}

TEST(IsValidFolder, Rules) {
  struct Case {
    // A std::string with its own length, so that the case with a NUL byte is not cut short at it.
    std::string path;
    bool valid;
  };
  // The limit is 4096 bytes with the leading slash included. ".." is refused as a whole component,
  // while names such as "..anna" and "a.." are fine. Doubled slashes and "." pass, so a valid
  // folder is not necessarily in its shortest form.
  const Case cases[] = {
      {"/", true},
      {"/home/anna/Phone", true},
      {"/home/./anna//Phone/", true},
      {"/home/anna/Фото телефона", true},
      {"/home/anna/a\u200Db", true},
      {"/home/anna/a\u00A0b", true},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"", false},
      {"home/anna", false},
      {"./home", false},
      {"/home/..", false},
      {"/../home", false},
      {"/home/../anna", false},
      {"/home/..anna/a..", true},
      {"/home/a\tb", false},
      {"/home/a\x7F" "b", false},
      {"/home/a\u0085b", false},
      {"/home/a\u200Bb", false},
      {"/home/a\u202Eb", false},
      {"/home/a\uFEFFb", false},
      {"/home/a\u00ADb", false},
      {"/home/a\u061Cb", false},
      {"/home/\xFF", false},
      {std::string("/home/a\0b", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_folder(c.path), c.valid) << c.path;
}

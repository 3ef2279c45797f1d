#include "server/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/temp_folder.hpp"
#include "support/child_process.hpp"

namespace fs = std::filesystem;
using holvane_core::ports::StoreError;
using holvane_core::registry::DeviceKind;
using holvane_core::registry::DeviceRecord;
using holvane_core::registry::RegistrySnapshot;
using holvane_server::store::JsonFileStore;
using holvane_server::store::read_snapshot;
using holvane_server::store::write_snapshot;

namespace {

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');
// The record beside the markers of the devices this version listed.
const std::string kRecord(32, '0');

DeviceRecord full_device() {
  return DeviceRecord{kIdA,        "Pixel \"8\" \\ Ana", "GP4BC", "14", DeviceKind::Phone, 1'700'000'000, kFpA,
                      1'700'000'100, "/home/ana/Phone",  123'456'789, "2025-01"};
}

DeviceRecord bare_device() {
  DeviceRecord d;
  d.id = kIdB;
  d.name = "Tab";
  d.model = "SM-X200";
  d.android_version = "13";
  d.kind = DeviceKind::Tablet;
  d.paired_at = 1'600'000'000;
  d.fingerprint = kFpB;
  return d;
}

DeviceRecord third_device() {
  DeviceRecord d = bare_device();
  d.id = std::string(32, 'c');
  d.fingerprint = std::string(64, 'c');
  return d;
}

constexpr std::string_view kTwoDevices = R"({
  "version": 1,
  "devices": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Pixel \"8\" \\ Ana",
      "model": "GP4BC",
      "android_version": "14",
      "kind": "phone",
      "paired_at": 1700000000,
      "fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "last_seen": 1700000100,
      "folder": "/home/ana/Phone",
      "folder_size": 123456789,
      "archived_through": "2025-01"
    },
    {
      "id": "fedcba9876543210fedcba9876543210",
      "name": "Tab",
      "model": "SM-X200",
      "android_version": "13",
      "kind": "tablet",
      "paired_at": 1600000000,
      "fingerprint": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    }
  ],
  "markers": true
})";

// A data folder that the previous version left, in its exact bytes: devices.json without the member
// "markers", and in "paired" an empty file for each device in force. Its removal of the first
// device, whose save could not take, deleted that device's marker alone, and its pairing of the
// third, whose save failed, left the third listed without one.
constexpr std::string_view kPreviousVersionsList = R"({
  "version": 1,
  "devices": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Pixel \"8\" \\ Ana",
      "model": "GP4BC",
      "android_version": "14",
      "kind": "phone",
      "paired_at": 1700000000,
      "fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "last_seen": 1700000100,
      "folder": "/home/ana/Phone",
      "folder_size": 123456789,
      "archived_through": "2025-01"
    },
    {
      "id": "fedcba9876543210fedcba9876543210",
      "name": "Tab",
      "model": "SM-X200",
      "android_version": "13",
      "kind": "tablet",
      "paired_at": 1600000000,
      "fingerprint": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    },
    {
      "id": "cccccccccccccccccccccccccccccccc",
      "name": "Tab",
      "model": "SM-X200",
      "android_version": "13",
      "kind": "tablet",
      "paired_at": 1600000000,
      "fingerprint": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
    }
  ]
})";

// One device object on one line, with `members` in place of the fingerprint member.
std::string device_object(std::string_view members) {
  return fmt::format(R"({{"id": "{}", "name": "N", "model": "M", "android_version": "1", "kind": "phone", )"
                     R"("paired_at": 1, {}}})",
                     kIdA, members);
}

std::string file_with_device(std::string_view members) {
  return R"({"version": 1, "devices": [)" + device_object(members) + "]}";
}

std::string fp_member() { return fmt::format(R"("fingerprint": "{}")", kFpA); }

}  // namespace

TEST(DevicesFile, IsWrittenByteExactlyWithMode0600) {
  TempFolder dir;
  ScopedUmask mask(0);
  JsonFileStore store(dir / "devices.json");

  ASSERT_TRUE(store.save(RegistrySnapshot{}));
  EXPECT_EQ(read_file(dir / "devices.json"), "{\n  \"version\": 1,\n  \"devices\": [],\n  \"markers\": true\n}");
  EXPECT_EQ(mode_of(dir / "devices.json"), 0600);

  const RegistrySnapshot two{1, {full_device(), bare_device()}};
  ASSERT_TRUE(store.save(two));
  EXPECT_EQ(read_file(dir / "devices.json"), kTwoDevices);
  EXPECT_EQ(mode_of(dir / "devices.json"), 0600);
  EXPECT_FALSE(fs::exists(dir / "devices.json.tmp"));

  // The absent optional members stay absent when read back.
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, two);
}

TEST(DevicesFile, StringsAreEscapedAsJsonRequires) {
  DeviceRecord d = bare_device();
  d.name = std::string("q\" b\\ n\n t\t r\r b\b f\f \x01\x1f\x7f ", 25) + "é 中 😀 /";
  const std::string bytes = write_snapshot(RegistrySnapshot{1, {d}});
  EXPECT_NE(bytes.find(R"("name": "q\" b\\ n\n t\t r\r b\b f\f \u0001\u001f)" "\x7f" R"( é 中 😀 /",)"), std::string::npos)
      << bytes;
  auto back = read_snapshot(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->devices.at(0).name, d.name);
}

TEST(DevicesFile, MissingFileIsNothingStored) {
  TempFolder dir;
  auto loaded = JsonFileStore(dir / "devices.json").load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST(DevicesFile, LenientWhereTheFormatAllows) {
  struct Case {
    std::string_view name;
    std::string text;
    size_t devices;
  };
  const Case cases[] = {
      {"unknown top-level member", R"({"version": 1, "devices": [], "extra": {"deep": [1, 2.5, -3, null, true]}})", 0},
      {"members in another order", R"( {"devices": [], "version": 1} )" "\r\n\t", 0},
      {"a list that does not keep markers", R"({"version": 1, "devices": [], "markers": false})", 0},
      {"unknown device member", file_with_device(fp_member() + R"(, "battery": "full")"), 1},
      {"null optional members",
       file_with_device(fp_member() + R"(, "last_seen": null, "folder": null, "folder_size": null, "archived_through": null)"),
       1},
      {"escaped member name", file_with_device(fmt::format(R"("finger\u0070rint": "{}")", kFpA)), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    write_file(dir / "devices.json", c.text);
    auto loaded = JsonFileStore(dir / "devices.json").load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(*loaded);
    ASSERT_EQ((*loaded)->devices.size(), c.devices);
    if (c.devices > 0) {
      const auto& d = (*loaded)->devices[0];
      EXPECT_FALSE(d.last_seen || d.folder || d.folder_size || d.archived_through);
    }
  }
}

// Every damaged file is reported with its reason and left exactly as it was.
TEST(DevicesFile, DamagedFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 0"},
      {"  \n ", "unexpected end of input at line 2 column 1"},
      {R"({"devices": []})", "missing field `version` at line 1 column 15"},
      {R"({"version": 1})", "missing field `devices` at line 1 column 14"},
      {R"({"version": 1, "version": 1, "devices": []})", "duplicate field `version` at line 1 column 26"},
      {R"({"version": 1, "devices": [], "devices": []})", "duplicate field `devices` at line 1 column 41"},
      {R"({"version": 2, "devices": []})", "written by a newer Holvane (version 2)"},
      {R"({"version": 0, "devices": []})", "unsupported version 0"},
      {R"({"version": 4294967296, "devices": []})",
       "number out of range, expected an unsigned 32-bit integer at line 1 column 13"},
      {R"({"version": "1", "devices": []})",
       "invalid type: a string, expected an unsigned 32-bit integer at line 1 column 13"},
      {R"({"version": 1.0, "devices": []})",
       "invalid type: a number with a fraction or exponent, expected an unsigned 32-bit integer at line 1 column 13"},
      {R"({"version": null, "devices": []})",
       "invalid type: null, expected an unsigned 32-bit integer at line 1 column 13"},
      {R"({"version": 1, "devices": {}})", "invalid type: an object, expected an array of devices at line 1 column 27"},
      {R"({"version": 1, "devices": [], "markers": 1})", "invalid type: a number, expected a boolean at line 1 column 42"},
      {R"({"version": 1, "devices": [], "markers": null})", "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"version": 1, "devices": [], "markers": true, "markers": true})",
       "duplicate field `markers` at line 1 column 58"},
      {R"({"version": 1, "devices": ["phone"]})", "invalid type: a string, expected a device object at line 1 column 28"},
      {"[1, []]", "invalid type: an array, expected an object at line 1 column 1"},
      {"null", "invalid type: null, expected an object at line 1 column 1"},
      {"\"devices\"", "invalid type: a string, expected an object at line 1 column 1"},
      {R"({"version": 1, "devices": []} {})", "trailing characters after the JSON value at line 1 column 31"},
      {R"({"version": 1, "devices": []}x)", "trailing characters after the JSON value at line 1 column 30"},
      {"{\n  \"version\": 1,\n  \"devices\": [\n", "unexpected end of input at line 4 column 0"},
      {R"({"version": 1, "devices": [],})", "expected a member name in quotation marks at line 1 column 30"},
      {R"({"version": 1 "devices": []})", "expected `,` or `}` after a member at line 1 column 15"},
      {R"({"version" 1})", "expected `:` after a member name at line 1 column 12"},
      {R"({"version": 01, "devices": []})", "expected `,` or `}` after a member at line 1 column 14"},
      {R"({"version": 1, "devices": [], "x": [1 2]})", "expected `,` or `]` after an element at line 1 column 39"},
      {R"({"version": 1, "devices": [], "x": tru})", "invalid literal at line 1 column 39"},
      {R"({"version": 1, "devices": [], "x": "a)" "\x01" R"("})", "control character in string at line 1 column 38"},
      {R"({"version": 1, "devices": [], "x": "\q"})", "invalid escape in string at line 1 column 38"},
      {R"({"version": 1, "devices": [], "x": "\ud800"})", "lone surrogate in \\u escape at line 1 column 43"},
      {R"({"version": 1, "devices": [], "x": "\udc00"})", "lone surrogate in \\u escape at line 1 column 42"},
      {R"({"version": 1, "devices": [], "x": ")" "\xc3\x28" R"("})", "invalid UTF-8 in string at line 1 column 37"},
      {R"({"version": 1, "devices": [], "x": )" + std::string(128, '[') + std::string(128, ']') + "}",
       "objects and arrays nested too deeply at line 1 column 163"},
      {file_with_device(""), "expected a member name in quotation marks at line 1 column 155"},
      {file_with_device(R"("model": "M")"), "duplicate field `model` at line 1 column 163"},
      {file_with_device(R"("last_seen": 5)"), "missing field `fingerprint` at line 1 column 169"},
      {file_with_device(fp_member() + R"(, "kind": "tablet")"), "duplicate field `kind` at line 1 column 245"},
      {file_with_device(fp_member() + R"(, "folder": 7)"), "invalid type: a number, expected a string at line 1 column 248"},
      {file_with_device(fp_member() + R"(, "last_seen": -5)"),
       "invalid value: a negative number, expected an unsigned 64-bit integer at line 1 column 251"},
      {file_with_device(fp_member() + R"(, "folder_size": 18446744073709551616)"),
       "number out of range, expected an unsigned 64-bit integer at line 1 column 253"},
      {fmt::format(R"({{"version": 1, "devices": [{{"id": "{}", "name": null}}]}})", kIdA),
       "invalid type: null, expected a string at line 1 column 79"},
      {fmt::format(R"({{"version": 1, "devices": [{{"kind": "watch"}}]}})"),
       "invalid device kind, expected \"phone\" or \"tablet\" at line 1 column 43"},
      {fmt::format("[{}]", file_with_device(fp_member())), "invalid type: an array, expected an object at line 1 column 1"},
      {fmt::format(R"({{"version": 1, "devices": [{}, {}]}})", device_object(fp_member()),
                   device_object(fmt::format(R"("fingerprint": "{}")", kFpB))),
       "two devices share one id"},
      {write_snapshot(RegistrySnapshot{1, {full_device(), [] {
                                             DeviceRecord other = bare_device();
                                             other.fingerprint = kFpA;
                                             return other;
                                           }()}}),
       "two devices share one certificate fingerprint"},
      {file_with_device(R"("fingerprint": "AA")"), "a device has a malformed certificate fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempFolder dir;
    const fs::path path = dir / "devices.json";
    write_file(path, c.text);
    auto loaded = JsonFileStore(path).load();
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(std::holds_alternative<StoreError::Damaged>(loaded.error().value));
    EXPECT_EQ(loaded.error().display(), path.native() + " is damaged: " + c.reason);
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(DevicesFile, SizeCapIsOneMebibyte) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  std::string text = R"({"version": 1, "devices": []})";
  text.resize(1'048'576, ' ');
  write_file(path, text);
  auto at_cap = JsonFileStore(path).load();
  ASSERT_TRUE(at_cap) << at_cap.error().display();
  EXPECT_TRUE(*at_cap);

  write_file(path, text + " ");
  auto over = JsonFileStore(path).load();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), path.native() + " is damaged: larger than 1 MiB");
}

TEST(DevicesFile, SomethingOtherThanAFileIsAnAccessError) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    fs::remove_all(path);
    if (variant == 0) {
      fs::create_directory(path);
    } else {
      write_file(dir / "real.json", R"({"version": 1, "devices": []})");
      fs::create_symlink(dir / "real.json", path);
    }
    auto loaded = JsonFileStore(path).load();
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(std::holds_alternative<StoreError::Io>(loaded.error().value));
    EXPECT_EQ(loaded.error().display(), "cannot access " + path.native() + ": not a regular file");
  }
}

TEST(DevicesFile, FailedSaveKeepsTheOldFile) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  JsonFileStore store(path);
  ASSERT_TRUE(store.save(RegistrySnapshot{1, {bare_device()}}));
  const std::string before = read_file(path);

  // A folder at the temporary's name cannot be cleared away.
  fs::create_directory(dir / "devices.json.tmp");
  auto saved = store.save(RegistrySnapshot{});
  ASSERT_FALSE(saved);
  ASSERT_TRUE(std::holds_alternative<StoreError::Io>(saved.error().value));
  EXPECT_EQ(saved.error().display(), "cannot access " + (dir / "devices.json.tmp").native() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(path), before);
  fs::remove(dir / "devices.json.tmp");

  if (::geteuid() != 0) {  // root writes into read-only folders
    ::chmod(dir.path().c_str(), 0500);
    auto read_only = store.save(RegistrySnapshot{});
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(std::holds_alternative<StoreError::Io>(read_only.error().value));
    EXPECT_EQ(read_file(path), before);
  }
}

// The names in a folder, sorted; none when it is missing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// A saved list gives each of its devices an empty private marker, and a device is loaded only with
// its marker. A removal that cannot be saved only deletes the marker: the file stays as it was,
// recording again deletes nothing more, and the next save that takes leaves the markers in line.
TEST(DevicesFile, OnlyDevicesWithAMarkerAreLoadedAndARemovalOnlyDeletesOne) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  const fs::path markers = dir / "paired";
  JsonFileStore store(path);
  EXPECT_EQ(store.record_removals(RegistrySnapshot{}), 0u) << "no file, nothing to record";
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(store.save(RegistrySnapshot{1, {full_device(), bare_device()}}));
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdA, kIdB}));
  EXPECT_EQ(mode_of(markers), 0700u);
  EXPECT_EQ(mode_of(markers / kIdA), 0600u);
  EXPECT_EQ(fs::file_size(markers / kIdA), 0u);
  EXPECT_EQ(mode_of(markers / kRecord), 0600u);
  EXPECT_EQ(read_file(markers / kRecord), kIdA + "\n" + kIdB + "\n");

  const std::string both = read_file(path);
  const RegistrySnapshot kept{1, {bare_device()}};
  EXPECT_EQ(store.record_removals(kept), 1u);
  EXPECT_EQ(store.record_removals(kept), 0u);
  EXPECT_EQ(read_file(path), both);
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdB}));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"devices.json", "paired"}));
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);

  // A stored device that lost its marker stays out as well; one that gains it back is loaded.
  ASSERT_TRUE(store.save(RegistrySnapshot{1, {full_device(), bare_device()}}));
  fs::remove(markers / kIdB);
  // Names that are not device ids are not markers.
  write_file(markers / (kIdB + "x"), "");
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (RegistrySnapshot{1, {full_device()}}));

  ASSERT_TRUE(store.save(kept));
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdB, kIdB + "x"}));
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);

  // Something other than a folder at the markers' name is not a folder without markers.
  fs::remove_all(markers);
  write_file(markers, "");
  loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "cannot access " + markers.native() + ": Not a directory (os error 20)");
}

// A data folder of the version before the markers: every listed device is loaded but those whose
// removal a link records, and the first save, even one that fails, puts markers in force for the
// devices loaded, clearing what an interrupted attempt left. Until then a removal is recorded by a link.
TEST(DevicesFile, AFolderWithoutMarkersGetsThemAtTheFirstSave) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  const fs::path markers = dir / "paired";
  const fs::path link_a = dir / ("devices.json.removed-" + kIdA);
  const RegistrySnapshot both{1, {full_device(), bare_device()}};
  const RegistrySnapshot kept{1, {bare_device()}};
  write_file(path, write_snapshot(both));
  fs::create_hard_link(path, link_a);
  // Names that do not end in a device id are not removals.
  write_file(dir / "devices.json.removed-", "");
  write_file(dir / ("devices.json.removed-" + kIdB + "x"), "");

  // A store that has not loaded records removals by links.
  JsonFileStore unloaded(path);
  EXPECT_EQ(unloaded.record_removals(kept), 0u);
  EXPECT_EQ(unloaded.record_removals(RegistrySnapshot{}), 1u);
  fs::remove(dir / ("devices.json.removed-" + kIdB));

  JsonFileStore store(path);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);
  EXPECT_FALSE(fs::exists(markers)) << "loading changes nothing";

  fs::create_directory(dir / "paired.tmp");
  write_file(dir / "paired.tmp" / kIdA, "");
  fs::create_directory(dir / "devices.json.tmp");  // the save cannot take
  ASSERT_FALSE(store.save(kept));
  EXPECT_EQ(names_in(markers), std::vector<std::string>{kIdB});
  EXPECT_FALSE(fs::exists(dir / "paired.tmp"));
  EXPECT_EQ(read_file(path), write_snapshot(both));

  // Now the removal of the kept device is a deleted marker.
  EXPECT_EQ(store.record_removals(RegistrySnapshot{}), 1u);
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE((*loaded)->devices.empty());

  fs::remove(dir / "devices.json.tmp");
  ASSERT_TRUE(store.save(kept));
  EXPECT_FALSE(fs::exists(link_a));
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdB}));
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);
}

// A list an older version saved over one of this version's (it skips the member "markers" and
// writes none, and makes no marker for the phone it pairs): every listed device is loaded, as the
// record does not name the one without a marker, a removal is recorded by a link as well, and the
// next save gives the devices their markers before the list that says it keeps them takes its place.
TEST(DevicesFile, AListAnOlderVersionSavedLosesNoDevice) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  const fs::path markers = dir / "paired";
  const fs::path link_a = dir / ("devices.json.removed-" + kIdA);
  ASSERT_TRUE(JsonFileStore(path).save(RegistrySnapshot{1, {full_device()}}));
  auto listed = read_snapshot(read_file(path));
  ASSERT_TRUE(listed) << listed.error();
  listed->devices.push_back(bare_device());
  write_file(path, write_snapshot(*listed, false));
  const std::string older = read_file(path);
  ASSERT_EQ(older.find("markers"), std::string::npos) << older;

  const RegistrySnapshot kept{1, {bare_device()}};
  holvane_base::log::ScopedCapture logs;
  JsonFileStore store(path);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (RegistrySnapshot{1, {full_device(), bare_device()}}));
  EXPECT_TRUE(logs.with_message("left out stored devices that have no marker of a paired device").empty());
  const auto noted = logs.with_message("loaded stored devices without a marker from a list that an older version wrote");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].field("device_ids"), kIdB);
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdA})) << "loading changes nothing";
  EXPECT_EQ(read_file(path), older);

  // A phone the older version paired would have no marker to delete.
  EXPECT_EQ(store.record_removals(kept), 1u);
  EXPECT_TRUE(fs::exists(link_a));
  EXPECT_EQ(names_in(markers), std::vector<std::string>{kRecord});
  loaded = JsonFileStore(path).load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);

  ASSERT_TRUE(store.save(kept));
  EXPECT_EQ(read_file(path), write_snapshot(kept));
  EXPECT_EQ(names_in(markers), (std::vector<std::string>{kRecord, kIdB}));
  EXPECT_FALSE(fs::exists(link_a));
  logs.clear();
  loaded = JsonFileStore(path).load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, kept);
  EXPECT_TRUE(logs.events().empty());
}

// A list that says it keeps the markers leaves out each listed device without one (a pairing cut
// short, a removal whose save did not take, a list copied from another data folder), and says so
// in one WARN with their count and ids.
TEST(DevicesFile, DevicesLeftOutForWantOfAMarkerAreNamedInOneWarning) {
  TempFolder dir;
  const fs::path path = dir / "devices.json";
  DeviceRecord third = bare_device();
  third.id = std::string(32, 'c');
  third.fingerprint = std::string(64, 'c');
  ASSERT_TRUE(JsonFileStore(path).save(RegistrySnapshot{1, {full_device(), bare_device(), third}}));
  fs::remove(dir / "paired" / kIdA);
  fs::remove(dir / "paired" / third.id);

  holvane_base::log::ScopedCapture logs;
  auto loaded = JsonFileStore(path).load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (RegistrySnapshot{1, {bare_device()}}));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, holvane_base::log::Level::Warn);
  EXPECT_EQ(events[0].target, "holvane_server::store");
  EXPECT_EQ(events[0].message, "left out stored devices that have no marker of a paired device");
  EXPECT_EQ(events[0].field("count"), "2");
  EXPECT_EQ(events[0].field("device_ids"), kIdA + ", " + third.id);
}

// Every path below `dir` with the content of each file, sorted.
std::vector<std::pair<std::string, std::string>> folder_state(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    state.emplace_back(fs::relative(entry.path(), dir).native(), entry.is_directory() ? "/" : read_file(entry.path()));
  }
  std::sort(state.begin(), state.end());
  return state;
}

std::vector<std::string> ids_in(const RegistrySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const DeviceRecord& d : snapshot.devices) ids.push_back(d.id);
  return ids;
}

// Where the list lacks the member "markers", a listed device without a marker is loaded only when
// an older version that knows nothing of the markers paired it on a folder of this version: the
// record beside the markers stands and does not name it. Not one whose marker a version deleted (a
// removal whose save could not take) or never made (a pairing whose save failed); none while the
// record is gone, as the previous version deletes it whenever it saves or removes; none of a list
// that says it keeps the markers. Those left out are named in one WARN, and stay out after a save
// that cannot take, one that does, and a restart.
TEST(DevicesFile, AListWithoutMarkersLoadsADeviceWithoutOneOnlyWhenTheRecordShowsItPairedSince) {
  const DeviceRecord a = full_device(), b = bare_device(), c = third_device();
  const auto list = [](std::initializer_list<DeviceRecord> devices) { return RegistrySnapshot{1, devices}; };
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& dir)> make;
    std::vector<std::string> loaded;
    std::string left_out;      // the ids the WARN names
    std::string paired_since;  // the ids loaded without a marker
  };
  const Case cases[] = {
      {"the previous version's folder",
       [&](const fs::path& dir) {
         write_file(dir / "devices.json", kPreviousVersionsList);
         fs::create_directory(dir / "paired");
         fs::permissions(dir / "paired", fs::perms::owner_all, fs::perm_options::replace);
         write_file(dir / "paired" / kIdB, "");
         fs::permissions(dir / "paired" / kIdB, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       {kIdB}, kIdA + ", " + c.id, ""},
      {"a phone that a version without markers paired, which kept a phone this version removed",
       [&](const fs::path& dir) {
         const JsonFileStore store(dir / "devices.json");
         ASSERT_TRUE(store.save(list({a, b})));
         // A removal whose save cannot take deletes the marker alone.
         fs::create_directory(dir / "devices.json.tmp");
         ASSERT_FALSE(store.save(list({b})));
         ASSERT_EQ(store.record_removals(list({b})), 1u);
         fs::remove(dir / "devices.json.tmp");
         // That version loads every listed device, pairs one and saves the list; it leaves the
         // markers alone.
         write_file(dir / "devices.json", write_snapshot(list({a, b, c}), false));
       },
       {kIdB, c.id}, kIdA, c.id},
      {"a phone that the previous version paired, then removed with a save that could not take",
       [&](const fs::path& dir) {
         ASSERT_TRUE(JsonFileStore(dir / "devices.json").save(list({a})));
         // Its save makes the new marker, then deletes those of the devices it does not list: the record.
         write_file(dir / "devices.json", write_snapshot(list({a, c}), false));
         write_file(dir / "paired" / c.id, "");
         fs::remove(dir / "paired" / kRecord);
         // Its removal deletes the marker.
         fs::remove(dir / "paired" / c.id);
       },
       {kIdA}, c.id, ""},
      {"a phone whose marker this version deleted before the record named it",
       [&](const fs::path& dir) {
         const fs::path path = dir / "devices.json";
         ASSERT_TRUE(JsonFileStore(path).save(list({a})));
         // A pairing that stopped after the marker, before the record.
         write_file(path, write_snapshot(list({a, c})));
         write_file(dir / "paired" / c.id, "");
         const JsonFileStore store(path);
         ASSERT_EQ(ids_in(**store.load()), (std::vector<std::string>{kIdA, c.id}));
         fs::create_directory(dir / "devices.json.tmp");
         ASSERT_FALSE(store.save(list({a})));
         ASSERT_EQ(store.record_removals(list({a})), 1u);
         fs::remove(dir / "devices.json.tmp");
         // A version without markers loads the list, which still holds the phone, and saves it.
         write_file(path, write_snapshot(list({a, c}), false));
       },
       {kIdA}, c.id, ""},
      {"this version's list copied from another data folder",
       [&](const fs::path& dir) {
         ASSERT_TRUE(JsonFileStore(dir / "devices.json").save(list({a})));
         write_file(dir / "devices.json", write_snapshot(list({a, c})));
       },
       {kIdA}, c.id, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempFolder dir;
    const fs::path path = dir / "devices.json";
    ASSERT_NO_FATAL_FAILURE(k.make(dir.path()));
    const auto before = folder_state(dir.path());

    holvane_base::log::ScopedCapture logs;
    const JsonFileStore store(path);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error().display());
    EXPECT_EQ(ids_in(**loaded), k.loaded);
    EXPECT_EQ(folder_state(dir.path()), before) << "loading changes nothing";
    const auto left_out = logs.with_message("left out stored devices that have no marker of a paired device");
    EXPECT_EQ(left_out.size(), 1u);
    for (const auto& event : left_out) {
      EXPECT_EQ(event.level, holvane_base::log::Level::Warn);
      EXPECT_EQ(event.field("device_ids"), k.left_out);
    }
    const auto since = logs.with_message("loaded stored devices without a marker from a list that an older version wrote");
    EXPECT_EQ(since.size(), k.paired_since.empty() ? 0u : 1u);
    for (const auto& event : since) EXPECT_EQ(event.field("device_ids"), k.paired_since);

    const RegistrySnapshot kept = **loaded;
    fs::create_directory(dir / "devices.json.tmp");
    EXPECT_FALSE(store.save(kept));
    fs::remove(dir / "devices.json.tmp");
    loaded = JsonFileStore(path).load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, kept) << "after a save that could not take";
    ASSERT_TRUE(store.save(kept));
    logs.clear();
    loaded = JsonFileStore(path).load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, kept) << "after a save and a restart";
    EXPECT_TRUE(logs.events().empty());
  }
}

// A save whose folder cannot be synced and whose old list cannot be put back may have taken or
// not. Whichever list the disk ends up with, the next load gives only the devices both hold: a
// device only the new list holds (a pairing the phone heard refused) and one only the old list
// holds (a confirmed removal) both stay out; also when the old list is one an older version wrote
// over this version's, with devices it paired, which have no marker. Loaded and saved in a child
// traced by strace.
TEST(DevicesFile, ASaveThatMayHaveTakenLeavesOnlyTheDevicesBothListsHold) {
  const RegistrySnapshot both_devices{1, {full_device(), bare_device()}};
  const RegistrySnapshot one_device{1, {bare_device()}};
  if (const char* traced = std::getenv("HOLVANE_TEST_TRACED_DIR")) {
    const bool removal = std::getenv("HOLVANE_TEST_REMOVAL") != nullptr;
    const JsonFileStore store(fs::path(traced) / "devices.json");
    const auto loaded = store.load();
    const auto saved = store.save(removal ? one_device : both_devices);
    std::printf("loaded: %zu, result: %s\n", loaded && *loaded ? (*loaded)->devices.size() : 0,
                saved ? "ok" : saved.error().display().c_str());
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "injecting faults with strace needs root";
  for (const bool older : {false, true}) {
    for (const bool removal : {true, false}) {
      SCOPED_TRACE(std::string(removal ? "removal" : "pairing") + (older ? " after an older version's save" : ""));
      const RegistrySnapshot& before = removal ? both_devices : one_device;
      const RegistrySnapshot& after = removal ? one_device : both_devices;
      TempFolder tmp;
      const fs::path dir = fs::canonical(tmp.path());
      const fs::path path = dir / "devices.json";
      ASSERT_TRUE(JsonFileStore(path).save(older ? RegistrySnapshot{} : before));
      if (older) write_file(path, write_snapshot(before, false));
      const std::vector<std::string> strace{"strace", "-f", "-qq", "-o", "/dev/null", "-P", dir.native(),
                                            "-e", "inject=fsync:error=EIO:when=1", "-e", "inject=renameat2:error=EIO:when=2"};
      test_support::ChildEnv env{{"HOLVANE_TEST_TRACED_DIR", dir.native()}, {"ASAN_OPTIONS", test_support::asan_options_when_traced()}};
      if (removal) env["HOLVANE_TEST_REMOVAL"] = "1";
      const auto run = test_support::run_test_in_child(env, std::chrono::seconds(60), {}, strace);
      ASSERT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find(fmt::format("loaded: {}, result: cannot access {}: Input/output error (os error 5)\n",
                                            before.devices.size(), dir.native())),
                std::string::npos)
          << run.output;
      EXPECT_EQ(read_file(path), write_snapshot(after)) << "the new list stays in place";

      for (const RegistrySnapshot* on_disk : {&after, &before}) {
        write_file(path, write_snapshot(*on_disk, on_disk == &after || !older));
        auto loaded = JsonFileStore(path).load();
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        EXPECT_EQ(**loaded, one_device);
      }
    }
  }
}

// Saves through one store never overlap. After two concurrent saves the file holds one whole
// snapshot, the second one when it started while the first was writing, and every save that
// reported success finds its snapshot on disk or a later one that also reported success.
TEST(DevicesFile, ConcurrentSavesLeaveOneWholeSnapshot) {
  // Snapshots of a MiB or more keep each write long enough for two writes to overlap.
  const auto large = [](char fill, size_t bytes) {
    DeviceRecord d = bare_device();
    d.name.assign(bytes, fill);
    return RegistrySnapshot{1, {d}};
  };
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows every byte written and parsed so much that an eighth overlaps as well,
  // and the 200 rounds stay within the test's time on a busy machine.
  constexpr int kShift = 3;
#else
  constexpr int kShift = 0;
#endif
  const RegistrySnapshot snapshots[2] = {large('a', (1 << 20) >> kShift), large('b', (3 << 19) >> kShift)};
  constexpr int kRounds = 200;

  TempFolder dir;
  const fs::path path = dir / "devices.json";
  const fs::path temp = dir / "devices.json.tmp";
  JsonFileStore store(path);
  const JsonFileStore copy = store;  // copies share the writer
  int torn = 0, wrong_winner = 0, untrue_success = 0, failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Odd rounds order the saves: the second starts once the first is writing its temporary.
    const bool ordered = round % 2 == 1;
    fs::remove(path);
    fs::remove(temp);
    bool ok[2] = {false, false};
    std::atomic<bool> first_done{false};
    std::latch start(2);
    std::thread first([&] {
      start.arrive_and_wait();
      ok[0] = store.save(snapshots[0]).has_value();
      first_done = true;
    });
    std::thread second([&] {
      start.arrive_and_wait();
      struct stat st;
      while (ordered && !first_done && ::lstat(temp.c_str(), &st) != 0) std::this_thread::yield();
      ok[1] = copy.save(snapshots[1]).has_value();
    });
    first.join();
    second.join();

    const auto parsed = read_snapshot(read_file(path));
    int on_disk = -1;
    for (int i = 0; i < 2; ++i) {
      if (parsed && *parsed == snapshots[i]) on_disk = i;
    }
    if (on_disk < 0) ++torn;
    if (ordered && on_disk == 0) ++wrong_winner;
    for (int i = 0; i < 2; ++i) {
      if (!ok[i]) ++failed;
      // Another snapshot may stand in for this one only when its own save succeeded too.
      if (ok[i] && on_disk != i && !(on_disk >= 0 && ok[on_disk])) ++untrue_success;
    }
  }
  const std::string counts = fmt::format("of {} rounds: {} files neither snapshot, {} won by the earlier save; "
                                         "of {} saves: {} successes not on disk, {} failures",
                                         kRounds, torn, wrong_winner, 2 * kRounds, untrue_success, failed);
  EXPECT_EQ(torn, 0) << counts;
  EXPECT_EQ(wrong_winner, 0) << counts;
  EXPECT_EQ(untrue_success, 0) << counts;
  EXPECT_EQ(failed, 0) << counts;
}

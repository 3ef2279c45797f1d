// The volume a folder lies on, as a session's uploads compare it: a card swapped for another in
// one reader slot and mounted at the same point is another volume, on a kernel that gives mount
// ids it never hands out again and, without them, by the disk's sequence number or, on a kernel
// without those too, by the UUID udev names the card's device by.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/folder.hpp"
#include "support/card_slot.hpp"
#include "support/mapped_card.hpp"
#include "temp_folder.hpp"

namespace holvane_server::folder {
void PrintTo(const VolumeId& v, std::ostream* out) {
  *out << "{mount " << v.mount << ", device " << v.device << ", fsid " << v.fsid << ", disk sequence " << v.disk_sequence
       << ", serial \"" << v.serial << "\"}";
}
}  // namespace holvane_server::folder

namespace {

namespace fs = std::filesystem;
using holvane_server::folder::same_volume;
using holvane_server::folder::set_volume_sources_for_tests;
using holvane_server::folder::volume_of;
using holvane_server::folder::volume_of_folder;
using holvane_server::folder::VolumeId;
using holvane_server::folder::VolumeSources;
using test_support::VolumeKind;

VolumeId volume(const fs::path& path, bool folder = true) {
  const auto read = folder ? volume_of_folder(path) : volume_of(path);
  EXPECT_TRUE(read) << path;
  return read.value_or(VolumeId{});
}

// udev's link for the card in the slot (a CardSlot or a MappedCard), in `links`: named by its UUID,
// leading to its device.
template <class Slot>
void link_card(const Slot& slot, const fs::path& links) {
  for (const auto& old : fs::directory_iterator(links)) fs::remove(old.path());
  const std::string uuid = slot.uuid();
  ASSERT_FALSE(uuid.empty()) << "no UUID on " << slot.device();
  fs::create_symlink(slot.device(), links / uuid);
}

// How the kernel tells volumes apart where a card may be swapped under a session: by unique mount
// ids (6.8 on), by the disk's sequence number (5.15 on; here without udev's links, as in a
// container), or by udev's UUID links alone (before 5.15).
enum class Source { UniqueMountIds, DiskSequence, UuidLinks };

const char* source_name(Source source) {
  switch (source) {
    case Source::UniqueMountIds: return "unique mount ids";
    case Source::DiskSequence: return "disk sequence numbers";
    case Source::UuidLinks: return "UUID links";
  }
  return "?";
}

// Volumes read as the kernel of `source` gives them, while it lives; `links` stands for udev's
// folder (its records are not read), `no_disks` for a sysfs that numbers no disks. With
// `read_devices` false, UUIDs come from the links only, as for a desktop user, who cannot read the
// devices.
class KernelOf {
 public:
  KernelOf(Source source, const fs::path& no_disks, const fs::path& links, bool read_devices = true) {
    if (source == Source::DiskSequence) {
      set_volume_sources_for_tests(
          {.unique_mount_ids = false, .uuid_links = links, .udev_records = false, .read_devices = read_devices});
    }
    if (source == Source::UuidLinks) {
      set_volume_sources_for_tests(
          {.unique_mount_ids = false, .disks = no_disks, .uuid_links = links, .udev_records = false, .read_devices = read_devices});
    }
  }
  ~KernelOf() { set_volume_sources_for_tests(VolumeSources{}); }
  KernelOf(const KernelOf&) = delete;
  KernelOf& operator=(const KernelOf&) = delete;
};

// One card in the slot, then the other: each the same volume for as long as it is mounted, files
// and folders alike, and another once the other card is in.
void swap_cards(Source source, VolumeKind kind, test_support::CardSlot::Layout layout) {
  test_support::CardSlot slot(kind, layout);
  if (!slot.mounted()) GTEST_SKIP() << slot.error();
  TempFolder links;
  TempFolder no_disks;
  const KernelOf kernel(source, no_disks.path(), links.path());
  if (source == Source::UuidLinks) link_card(slot, links.path());
  const VolumeId first = volume(slot.path());
  if (source == Source::DiskSequence) {
    EXPECT_NE(first.disk_sequence, 0u);
    // Read from the card itself: the links' folder is empty, as in a container.
    EXPECT_EQ(first.serial, slot.uuid());
  }
  if (source == Source::UuidLinks) {
    EXPECT_EQ(first.disk_sequence, 0u);
    EXPECT_EQ(first.serial, slot.uuid());
  }
  ASSERT_TRUE(fs::create_directory(slot.path() / "DCIM"));
  EXPECT_EQ(volume(slot.path()), first);
  EXPECT_EQ(volume(slot.path() / "DCIM", false), first);

  ASSERT_TRUE(slot.swap());
  if (source == Source::UuidLinks) link_card(slot, links.path());
  const VolumeId second = volume(slot.path());
  EXPECT_NE(second, first);
  EXPECT_EQ(volume(slot.path()), second);
}

// xfs and exFAT take the device's number as their file-system id, a FUSE driver run by a user
// (FAT32 here) reports 0 on an anonymous device; ext4's id comes from its UUID.
TEST(VolumeOf, ACardSwappedForAnotherInTheSameSlotIsAnotherVolume) {
  for (const Source source : {Source::UniqueMountIds, Source::DiskSequence, Source::UuidLinks}) {
    for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat, VolumeKind::Fat32, VolumeKind::Ext4}) {
      SCOPED_TRACE(std::string(source_name(source)) + ", " + test_support::volume_name(kind));
      swap_cards(source, kind, test_support::CardSlot::Layout::Whole);
    }
  }
}

// Cards come with a partition table: the partition's volume is told by the whole card's sequence
// number. (Skipped where the kernel reads no partition tables of loop devices.)
TEST(VolumeOf, ACardSwappedForAnotherIsAnotherVolumeInItsPartition) {
  for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat, VolumeKind::Fat32}) {
    SCOPED_TRACE(test_support::volume_name(kind));
    swap_cards(Source::DiskSequence, kind, test_support::CardSlot::Layout::Partitioned);
  }
}

// Two volumes that share a UUID (a card cloned with dd, an image attached twice) share udev's one
// link, which udev moves between them as they come and go. Where the kernel numbers disks, a card
// that stays in its slot stays one volume whichever of them the link leads to; a card swapped in
// stays another, by its number and its UUID.
TEST(VolumeOf, ACardKeepsItsVolumeWhileUdevMovesItsUuidLinkToACopy) {
  for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat, VolumeKind::Fat32}) {
    SCOPED_TRACE(test_support::volume_name(kind));
    test_support::CardSlot slot(kind);
    if (!slot.mounted()) GTEST_SKIP() << slot.error();
    TempFolder links;
    TempFolder no_disks;
    const KernelOf kernel(Source::DiskSequence, no_disks.path(), links.path(), false);
    link_card(slot, links.path());
    const VolumeId first = volume(slot.path());
    EXPECT_NE(first.disk_sequence, 0u);
    EXPECT_EQ(first.serial, slot.uuid());
    // The copy attached: the link moved to the copy's device, away from the slot's.
    for (const auto& old : fs::directory_iterator(links.path())) fs::remove(old.path());
    EXPECT_TRUE(same_volume(first, volume(slot.path())));
    // And detached again.
    link_card(slot, links.path());
    EXPECT_TRUE(same_volume(first, volume(slot.path())));
    ASSERT_TRUE(slot.swap());
    link_card(slot, links.path());
    EXPECT_FALSE(same_volume(first, volume(slot.path())));
  }
}

// A device-mapper device reloaded onto another card keeps its device number and its disk's sequence
// number, and its mount may get the same id again where the kernel hands ids out again: the UUID,
// read from the device or from udev's link, tells the cards apart.
TEST(VolumeOf, AMappedDeviceReloadedOntoAnotherCardIsAnotherVolume) {
  for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat}) {
    for (const bool read_devices : {true, false}) {
      SCOPED_TRACE(std::string(test_support::volume_name(kind)) +
                   (read_devices ? ", UUIDs read from the device" : ", UUIDs from udev's links"));
      test_support::MappedCard card(kind);
      if (!card.mounted()) GTEST_SKIP() << card.error();
      TempFolder links;
      TempFolder no_disks;
      const KernelOf kernel(Source::DiskSequence, no_disks.path(), links.path(), read_devices);
      if (!read_devices) link_card(card, links.path());
      const std::string first_uuid = card.uuid();
      const VolumeId first = volume(card.path());
      EXPECT_NE(first.disk_sequence, 0u);
      EXPECT_EQ(first.serial, first_uuid);

      ASSERT_TRUE(card.swap());
      if (!read_devices) link_card(card, links.path());
      ASSERT_NE(card.uuid(), first_uuid);
      const VolumeId second = volume(card.path());
      EXPECT_EQ(second.disk_sequence, first.disk_sequence);
      EXPECT_EQ(second.serial, card.uuid());
      EXPECT_FALSE(same_volume(first, second));
      EXPECT_TRUE(same_volume(second, volume(card.path())));
    }
  }
}

// The tests above tell cards apart by their UUIDs, so the fixtures give each card one of its own
// however quickly they make them: mkntfs seeds its serial with the second, mkfs.exfat draws its
// own from the clock. For each kind, both cards of two fixtures `Card(kind, args...)` made one after
// the other, as blkid reads them; why not, when the fixture cannot be made here.
template <class Card, class... Args>
std::string expect_uuids_of_their_own(std::initializer_list<VolumeKind> kinds, const Args&... args) {
  for (const VolumeKind kind : kinds) {
    SCOPED_TRACE(test_support::volume_name(kind));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      Card card(kind, args...);
      if (!card.mounted()) return card.error();
      uuids.push_back(card.uuid());
      if (const auto swapped = card.swap(); !swapped) {
        ADD_FAILURE() << swapped.message();
        break;
      }
      uuids.push_back(card.uuid());
    }
    std::ranges::sort(uuids);
    EXPECT_TRUE(!uuids.front().empty() && std::ranges::adjacent_find(uuids) == uuids.end())
        << ::testing::PrintToString(uuids);
  }
  return {};
}

constexpr std::initializer_list<VolumeKind> kEveryKind = {VolumeKind::Btrfs, VolumeKind::BtrfsMixed, VolumeKind::Xfs,
                                                          VolumeKind::Exfat, VolumeKind::Ntfs,       VolumeKind::Fat32,
                                                          VolumeKind::Ext4};

TEST(TestCards, EachCardInASlotHasAUuidOfItsOwn) {
  if (const std::string error = expect_uuids_of_their_own<test_support::CardSlot>(kEveryKind); !error.empty()) {
    GTEST_SKIP() << error;
  }
}

TEST(TestCards, EachPartitionedCardHasAUuidOfItsOwn) {
  if (const std::string error =
          expect_uuids_of_their_own<test_support::CardSlot>(kEveryKind, test_support::CardSlot::Layout::Partitioned);
      !error.empty()) {
    GTEST_SKIP() << error;
  }
}

// Kinds the kernel mounts, and exFAT through its FUSE driver.
TEST(TestCards, EachCardBehindAMappedDeviceHasAUuidOfItsOwn) {
  if (const std::string error = expect_uuids_of_their_own<test_support::MappedCard>(
          {VolumeKind::Btrfs, VolumeKind::BtrfsMixed, VolumeKind::Xfs, VolumeKind::Exfat, VolumeKind::Ext4});
      !error.empty()) {
    GTEST_SKIP() << error;
  }
}

// Where the disk's sequence number stays (a device-mapper device reloaded onto another card keeps
// its own), the UUID tells the volumes apart; one that lacks it does not count against the other.
TEST(SameVolume, TheSerialCountsWhereBothHaveOne) {
  const VolumeId numbered{.mount = 1, .device = 2, .fsid = 3, .disk_sequence = 4, .serial = "AAAA-0001"};
  const VolumeId unnumbered{.mount = 1, .device = 2, .fsid = 3, .serial = "AAAA-0001"};
  const auto with_serial = [](VolumeId v, std::string serial) {
    v.serial = std::move(serial);
    return v;
  };
  struct Case {
    const char* name;
    VolumeId then;
    VolumeId now;
    bool same;
  } const cases[] = {
      {"the same", numbered, numbered, true},
      {"another UUID, the same disk number", numbered, with_serial(numbered, "BBBB-0002"), false},
      {"the link gone, the same disk number", numbered, with_serial(numbered, ""), true},
      {"the link back", with_serial(numbered, ""), numbered, true},
      {"another disk number", numbered, VolumeId{.mount = 1, .device = 2, .fsid = 3, .disk_sequence = 5, .serial = "AAAA-0001"}, false},
      {"no disk numbers, the link gone", unnumbered, with_serial(unnumbered, ""), false},
      {"no disk numbers, another UUID", unnumbered, with_serial(unnumbered, "BBBB-0002"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_volume(c.then, c.now), c.same) << c.name;
}

}  // namespace

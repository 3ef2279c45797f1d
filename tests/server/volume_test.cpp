// The volume a folder lies on, as a session's uploads compare it: a card swapped for another in
// one reader slot and mounted at the same point is another volume, on a kernel that gives mount
// ids it never hands out again and, without them, by the disk's sequence number (and the devices
// under a mapped one) or, on a kernel without those too, by the card's UUID.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness_fixture.hpp"
#include "server/folder.hpp"
#include "support/card_slot.hpp"
#include "support/mapped_card.hpp"
#include "temp_folder.hpp"

namespace holvane_server::folder {
void PrintTo(const VolumeId& v, std::ostream* out) {
  *out << "{mount " << v.mount << ", device " << v.device << ", fsid " << v.fsid << ", disk sequence " << v.disk_sequence
       << ", under [";
  for (const VolumeId::Underlying& u : v.underlying) *out << " " << (u.device >> 32) << ":" << (u.device & 0xffffffffU) << " #" << u.disk_sequence;
  *out << " ], serial \"" << v.serial << "\"}";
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
  explicit KernelOf(VolumeSources sources) { set_volume_sources_for_tests(std::move(sources)); }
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
    EXPECT_EQ(first.underlying, std::vector<VolumeId::Underlying>{});
    // The number tells the card: its UUID is not read, though the card could be (the links' folder
    // is empty, as in a container).
    EXPECT_EQ(first.serial, "");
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
// is another, by its number.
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
    EXPECT_EQ(first.serial, "");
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

// The folder of the block device `device` in `disks` as a kernel before 5.15 has it: its uevent,
// which names its node under /dev, and no disk sequence number.
void lay_out_unnumbered(const fs::path& disks, const std::string& device) {
  struct stat st {};
  ASSERT_EQ(::stat(device.c_str(), &st), 0) << device;
  const std::string number = std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev));
  std::istringstream lines(read_file(fs::path("/sys/dev/block") / number / "uevent"));
  std::string uevent;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("DISKSEQ=")) uevent += line + "\n";
  }
  ASSERT_NE(uevent.find("DEVNAME="), std::string::npos) << uevent;
  fs::create_directories(disks / number);
  std::ofstream(disks / number / "uevent") << uevent;
}

// A device-mapper device reloaded onto another card keeps its device number and its disk's sequence
// number, and its mount may get the same id again where the kernel hands ids out again: the card
// under it tells the cards apart, by its device and its disk's sequence number, or before 5.15 the
// UUID, read from the device or from udev's link.
TEST(VolumeOf, AMappedDeviceReloadedOntoAnotherCardIsAnotherVolume) {
  for (const Source source : {Source::DiskSequence, Source::UuidLinks}) {
    for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat}) {
      for (const bool read_devices : {true, false}) {
        SCOPED_TRACE(std::string(source_name(source)) + ", " + test_support::volume_name(kind) +
                     (read_devices ? ", UUIDs read from the device" : ", UUIDs from udev's links"));
        test_support::MappedCard card(kind);
        if (!card.mounted()) GTEST_SKIP() << card.error();
        TempFolder links;
        TempFolder no_disks;
        const KernelOf kernel(source, no_disks.path(), links.path(), read_devices);
        if (!read_devices) link_card(card, links.path());
        if (source == Source::UuidLinks && read_devices) {
          ASSERT_NO_FATAL_FAILURE(lay_out_unnumbered(no_disks.path(), card.device()));
        }
        const std::string first_uuid = card.uuid();
        const VolumeId first = volume(card.path());
        if (source == Source::DiskSequence) {
          EXPECT_NE(first.disk_sequence, 0u);
          EXPECT_EQ(first.underlying.size(), 1u);
          EXPECT_EQ(first.serial, "");
        } else {
          EXPECT_EQ(first.serial, first_uuid);
        }

        ASSERT_TRUE(card.swap());
        if (!read_devices) link_card(card, links.path());
        ASSERT_NE(card.uuid(), first_uuid);
        const VolumeId second = volume(card.path());
        EXPECT_EQ(second.disk_sequence, first.disk_sequence);
        if (source == Source::DiskSequence) {
          EXPECT_EQ(second.underlying.size(), 1u);
          EXPECT_NE(second.underlying, first.underlying);
        } else {
          EXPECT_EQ(second.serial, card.uuid());
        }
        EXPECT_FALSE(same_volume(first, second));
        EXPECT_TRUE(same_volume(second, volume(card.path())));
      }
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

// Block devices laid out as sysfs has them, in place of /sys/dev/block: a folder per device, a
// partition's within its disk's, with its number (`dev`), a disk's sequence number (`diskseq`) and
// links to the folders of the devices it is mapped onto (`slaves`); block() links each
// MAJOR:MINOR to its device's folder.
class Sysfs {
 public:
  // Disks (MAJOR:MINOR and sequence number), partitions (MAJOR:MINOR and their disk's) and which
  // device is mapped onto which.
  struct Layout {
    std::vector<std::pair<std::string, uint64_t>> disks;
    std::vector<std::pair<std::string, std::string>> partitions;
    std::vector<std::pair<std::string, std::string>> under;
  };

  explicit Sysfs(const Layout& layout) {
    fs::create_directory(root_ / "block");
    for (const auto& [number, sequence] : layout.disks) {
      const fs::path folder = root_ / name_of(number);
      add(number, folder);
      write(folder / "diskseq", std::to_string(sequence) + "\n");
    }
    for (const auto& [number, disk] : layout.partitions) {
      const fs::path folder = folder_of(disk) / name_of(number);
      add(number, folder);
      write(folder / "partition", "1\n");
    }
    for (const auto& [device, below] : layout.under) {
      fs::create_directory_symlink(folder_of(below), folder_of(device) / "slaves" / name_of(below));
    }
  }
  fs::path block() const { return root_ / "block"; }

 private:
  static std::string name_of(std::string number) {
    number.replace(number.find(':'), 1, "_");
    return "dev" + number;
  }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  void add(const std::string& number, const fs::path& folder) {
    fs::create_directories(folder / "slaves");
    write(folder / "dev", number + "\n");
    fs::create_directory_symlink(folder, block() / number);
  }
  fs::path folder_of(const std::string& number) const { return fs::canonical(block() / number); }

  TempFolder root_;
};

// A FAT card served by fusefat from its image, its mount naming a block device node of the number
// `device` (made beside the image) as its source, as a FUSE driver run on a mapped device names
// that: the volume's device is then that number, which names no real device. Needs root.
class CardNamingDevice {
 public:
  explicit CardNamingDevice(dev_t device) {
    base_ = test_support::make_fixture_folder("named", error_);
    if (base_.empty()) return;
    if (error_ = test_support::enter_private_mount_namespace(); !error_.empty()) return;
    const fs::path image = base_ / "card.img";
    if (!test_support::volume_detail::make_image(VolumeKind::Fat32, image, error_)) return;
    const fs::path node = base_ / "device";
    if (::mknod(node.c_str(), S_IFBLK | 0600, device) != 0) {
      error_ = std::string("cannot make a device node: ") + std::strerror(errno);
      return;
    }
    daemon_ = test_support::volume_detail::start_daemon({"fusefat", "-f", "-o", "rw+,fsname=" + node.native(), image.native(), path()});
    mounted_ = test_support::volume_detail::wait_for_driver(daemon_, path());
    if (!mounted_) error_ = "cannot mount the card with fusefat";
  }
  ~CardNamingDevice() {
    test_support::volume_detail::unmount_with_driver(mounted_, daemon_, path());
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  CardNamingDevice(const CardNamingDevice&) = delete;
  CardNamingDevice& operator=(const CardNamingDevice&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  fs::path path() const { return base_ / "mnt"; }

 private:
  fs::path base_;
  std::string error_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// The devices under a mapped one, in sysfs's folders, tell it apart where its own disk sequence
// number stays: a card under it swapped, another partition of the same card, another device in the
// middle of a stack, one more device added. Each one's disk sequence number counts (a partition's is
// its disk's), and its device number. The volume is a real card's, on a device of a major that
// drivers of mapped devices get (252).
TEST(VolumeOf, AMappedDeviceIsAnotherVolumeOnceADeviceUnderItIsAnother) {
  const std::string top = "252:7";
  const CardNamingDevice card(::makedev(252, 7));
  if (!card.mounted()) GTEST_SKIP() << card.error();
  // The card's device mapped onto another mapped device (252:0), mapped onto the first partition
  // (250:1) of a card (250:0).
  const Sysfs::Layout stack{.disks = {{top, 100}, {"252:0", 50}, {"250:0", 7}},
                            .partitions = {{"250:1", "250:0"}},
                            .under = {{top, "252:0"}, {"252:0", "250:1"}}};
  const auto changed = [&](auto change) {
    Sysfs::Layout layout = stack;
    change(layout);
    return layout;
  };
  struct Case {
    const char* name;
    Sysfs::Layout layout;
    bool same;
  } const cases[] = {
      {"unchanged", stack, true},
      {"the card at the bottom swapped", changed([](Sysfs::Layout& l) { l.disks[2].second = 8; }), false},
      {"the middle reloaded onto the card's second partition",
       changed([](Sysfs::Layout& l) {
         l.partitions.push_back({"250:2", "250:0"});
         l.under[1].second = "250:2";
       }),
       false},
      {"the top reloaded onto another mapped device over the same partition",
       changed([&](Sysfs::Layout& l) {
         l.disks.push_back({"252:1", 51});
         l.under = {{top, "252:1"}, {"252:1", "250:1"}};
       }),
       false},
      {"the top reloaded onto the partition itself", changed([&](Sysfs::Layout& l) { l.under = {{top, "250:1"}}; }), false},
      {"a mirror added under the middle",
       changed([](Sysfs::Layout& l) {
         l.disks.push_back({"251:0", 3});
         l.under.push_back({"252:0", "251:0"});
       }),
       false},
  };
  TempFolder links;
  const Sysfs before(stack);
  VolumeId then;
  {
    const KernelOf kernel({.unique_mount_ids = false, .disks = before.block(), .uuid_links = links.path()});
    then = volume(card.path());
  }
  EXPECT_EQ(then.disk_sequence, 100u);
  EXPECT_EQ(then.underlying.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sysfs after(c.layout);
    const KernelOf kernel({.unique_mount_ids = false, .disks = after.block(), .uuid_links = links.path()});
    const VolumeId now = volume(card.path());
    EXPECT_EQ(now.disk_sequence, then.disk_sequence);
    EXPECT_EQ(same_volume(then, now), c.same) << testing::PrintToString(then) << " then, now " << testing::PrintToString(now);
  }
}

// As root without udev (no links, the devices readable), a volume on a numbered disk is told by
// sysfs alone: no call opens its device (libblkid's read of its UUID there took 1-2 ms a call). The
// test's own open of the device at the end shows that the trace sees one.
TEST(VolumeOf, OpensNoDeviceWhereTheDiskIsNumbered) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  if (read_file("/proc/self/status").find("TracerPid:\t0\n") == std::string::npos) {
    GTEST_SKIP() << "traced already: strace cannot attach a second tracer";
  }
  for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat}) {
    SCOPED_TRACE(test_support::volume_name(kind));
    test_support::CardSlot slot(kind);
    if (!slot.mounted()) GTEST_SKIP() << slot.error();
    TempFolder links;
    TempFolder no_disks;
    TempFolder trace;
    const KernelOf kernel(Source::DiskSequence, no_disks.path(), links.path());
    {
      harness_fixture::Tracer tracer(::getpid(), {slot.device()}, trace / "log", {});
      ASSERT_TRUE(tracer.attached());
      for (int i = 0; i < 3; ++i) EXPECT_NE(volume(slot.path()).disk_sequence, 0u);
      const int fd = ::open(slot.device().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }
    const std::string log = read_file(trace / "log");
    size_t opens = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("open") != std::string::npos && line.find("\"" + slot.device() + "\"") != std::string::npos) ++opens;
    }
    EXPECT_EQ(opens, 1u) << log;
  }
}

// Where the disk's sequence number stays (a device-mapper device reloaded onto another card keeps
// its own), the devices under it tell the volumes apart, each by its device number and its disk's
// sequence number, and the UUID where both have one; one that lacks it does not count against the
// other.
TEST(SameVolume, TheDevicesUnderItCountAndTheSerialWhereBothHaveOne) {
  const VolumeId numbered{.mount = 1, .device = 2, .fsid = 3, .disk_sequence = 4, .serial = "AAAA-0001"};
  const VolumeId unnumbered{.mount = 1, .device = 2, .fsid = 3, .serial = "AAAA-0001"};
  const VolumeId mapped{.mount = 1, .device = 2, .fsid = 3, .disk_sequence = 4, .underlying = {{.device = 7, .disk_sequence = 8}}};
  const auto with_serial = [](VolumeId v, std::string serial) {
    v.serial = std::move(serial);
    return v;
  };
  const auto under = [&](std::vector<VolumeId::Underlying> devices) {
    VolumeId v = mapped;
    v.underlying = std::move(devices);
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
      {"the same devices under it", mapped, mapped, true},
      {"its device's disk numbered anew", mapped, under({{.device = 7, .disk_sequence = 9}}), false},
      {"another device of the same disk under it", mapped, under({{.device = 8, .disk_sequence = 8}}), false},
      {"none under it any more", mapped, under({}), false},
      {"one more under it", mapped, under({{.device = 7, .disk_sequence = 8}, {.device = 9, .disk_sequence = 1}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_volume(c.then, c.now), c.same) << c.name;
}

}  // namespace

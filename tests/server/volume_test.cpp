// The volume a folder lies on, as a session's uploads compare it: a card swapped for another in
// one reader slot and mounted at the same point is another volume, on a kernel that gives mount
// ids it never hands out again and, without them, by the UUID udev names the card's device by.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "server/folder.hpp"
#include "support/card_slot.hpp"
#include "temp_folder.hpp"

namespace holvane_server::folder {
void PrintTo(const VolumeId& v, std::ostream* out) {
  *out << "{mount " << v.mount << ", device " << v.device << ", fsid " << v.fsid << ", serial \"" << v.serial << "\"}";
}
}  // namespace holvane_server::folder

namespace {

namespace fs = std::filesystem;
using holvane_server::folder::set_volume_sources_for_tests;
using holvane_server::folder::volume_of;
using holvane_server::folder::volume_of_folder;
using holvane_server::folder::VolumeId;
using test_support::VolumeKind;

// Volumes read as on a kernel without unique mount ids, with the UUID links in `links`, while it
// lives.
class OlderKernel {
 public:
  explicit OlderKernel(const fs::path& links) { set_volume_sources_for_tests(false, links); }
  ~OlderKernel() { set_volume_sources_for_tests(true, "/dev/disk/by-uuid"); }
  OlderKernel(const OlderKernel&) = delete;
  OlderKernel& operator=(const OlderKernel&) = delete;
};

VolumeId volume(const fs::path& path, bool folder = true) {
  const auto read = folder ? volume_of_folder(path) : volume_of(path);
  EXPECT_TRUE(read) << path;
  return read.value_or(VolumeId{});
}

// udev's link for the card in the slot, in `links`: named by its UUID, leading to its device.
void link_card(const test_support::CardSlot& slot, const fs::path& links) {
  for (const auto& old : fs::directory_iterator(links)) fs::remove(old.path());
  const std::string uuid = slot.uuid();
  ASSERT_FALSE(uuid.empty()) << "no UUID on " << slot.device();
  fs::create_symlink(slot.device(), links / uuid);
}

// xfs and exFAT take the device's number as their file-system id, a FUSE driver run by a user
// (FAT32 here) reports 0 on an anonymous device; ext4's id comes from its UUID. Each the same
// volume for as long as one card is mounted, files and folders alike, and another once the other
// card is in.
TEST(VolumeOf, ACardSwappedForAnotherInTheSameSlotIsAnotherVolume) {
  struct Source {
    const char* name;
    bool unique_mount_ids;
  };
  for (const Source source : {Source{"unique mount ids", true}, Source{"UUID links", false}}) {
    for (const VolumeKind kind : {VolumeKind::Xfs, VolumeKind::Exfat, VolumeKind::Fat32, VolumeKind::Ext4}) {
      SCOPED_TRACE(std::string(source.name) + ", " + test_support::volume_name(kind));
      test_support::CardSlot slot(kind);
      if (!slot.mounted()) GTEST_SKIP() << slot.error();
      TempFolder links;
      std::optional<OlderKernel> older;
      if (!source.unique_mount_ids) {
        older.emplace(links.path());
        link_card(slot, links.path());
      }
      const VolumeId first = volume(slot.path());
      if (!source.unique_mount_ids) {
        EXPECT_EQ(first.serial, slot.uuid());
      }
      ASSERT_TRUE(fs::create_directory(slot.path() / "DCIM"));
      EXPECT_EQ(volume(slot.path()), first);
      EXPECT_EQ(volume(slot.path() / "DCIM", false), first);

      ASSERT_TRUE(slot.swap());
      if (!source.unique_mount_ids) link_card(slot, links.path());
      const VolumeId second = volume(slot.path());
      EXPECT_NE(second, first);
      EXPECT_EQ(volume(slot.path()), second);
    }
  }
}

}  // namespace

/*
 * Checks how free and total bytes of a volume are worked out, first as plain arithmetic on made-up
 * counts, then against mounted file systems. The arithmetic cases call `space_from` directly, so
 * overflow and odd volumes need no real disk. The probe cases go through `StatvfsDiskProbe`,
 * including a volume that runs out of inodes and paths that cannot be read.
 */
#include "desktop/adapters/disk_probe.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/small_volume.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using holvane_core::ports::DiskSpace;
using holvane_desktop::adapters::disk::space_from;
using holvane_desktop::adapters::disk::StatvfsDiskProbe;

TEST(DiskSpaceFrom, MultipliesByTheFragmentSizeAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t frsize, bsize, avail, blocks;
    DiskSpace expected;
    // Rows that leave these out have free inodes, so they test the size arithmetic alone.
    uint64_t inodes = 1000, inodes_free = 10;
  };
  // The fourth row sits on the edge: 2 * (2^63 - 1) is kMax - 1 and still fits, while 2 * 2^63 is
  // one past kMax and saturates.
  const Case cases[] = {
      {4096, 8192, 10, 20, {40960, 81920}},
      {0, 512, 3, 7, {1536, 3584}},               // no fragment size: the block size counts
      {1u << 20, 4096, 1ull << 44, 1ull << 45, {kMax, kMax}},  // 2^64 and 2^65 do not wrap
      {2, 2, kMax / 2, kMax / 2 + 1, {kMax - 1, kMax}},
      {0, 0, 5, 5, {0, 0}},
      {4096, 4096, 10, 20, {0, 81920}, 1000, 0},       // no inode left: nothing can be created
      {4096, 4096, 10, 20, {40960, 81920}, 1000, 1},
      {4096, 4096, 10, 20, {40960, 81920}, 0, 0},      // a volume that does not count inodes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(space_from(c.frsize, c.bsize, c.avail, c.blocks, c.inodes, c.inodes_free), c.expected)
        << c.frsize << " " << c.avail << " " << c.inodes_free;
  }
}

TEST(StatvfsDiskProbe, AVolumeWithoutAFreeInodeHasNoFreeSpace) {
  SmallVolume volume("size=64m,nr_inodes=16");
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  const auto roomy = StatvfsDiskProbe().space(volume.path());
  ASSERT_TRUE(roomy);
  EXPECT_EQ(roomy->total, 64u << 20);
  EXPECT_GT(roomy->free, 60u << 20);
  ASSERT_TRUE(volume.use_up_inodes(volume.path()));
  EXPECT_EQ(StatvfsDiskProbe().space(volume.path()), (DiskSpace{0, 64u << 20}));
  // One freed inode is enough to bring the free space back. Equality with the first reading also
  // needs the remaining filler files to occupy no blocks.
  fs::remove(volume.path() / "filler-0");
  EXPECT_EQ(StatvfsDiskProbe().space(volume.path()), roomy);
}

TEST(StatvfsDiskProbe, ReadsTheVolumeOfAFolder) {
  test_support::TempDir dir;
  const auto space = StatvfsDiskProbe().space(dir.path());
  ASSERT_TRUE(space);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // The total is compared exactly, but free space only by its bound, since other processes may
  // write between the two calls.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  EXPECT_EQ(space->total, unit * st.f_blocks);
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->free, space->total);
}

TEST(StatvfsDiskProbe, AnUnreadableVolumeGivesNothingAndTwoDebugLines) {
  test_support::TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string kind;
  };
  // The explicit length 8 keeps the NUL inside the second path; a C string would end at "/tmp/a".
  const Case cases[] = {
      {dir.path() / "missing", "entity not found"},
      {std::filesystem::path(std::string("/tmp/a\0b", 8)), "invalid input parameter"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of two events from including the previous
    // case's.
    holvane_base::log::ScopedCapture capture;
    EXPECT_EQ(StatvfsDiskProbe().space(c.path), std::nullopt);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, holvane_base::log::Level::Debug);
    EXPECT_EQ(events[0].target, "holvane_desktop::adapters::disk");
    EXPECT_EQ(events[0].message, "cannot read the free space of a volume");
    EXPECT_EQ(events[0].field("kind"), c.kind);
    EXPECT_EQ(events[1].message, "the volume that cannot be read");
    EXPECT_EQ(events[1].field("path"), c.path.native());
  }
}

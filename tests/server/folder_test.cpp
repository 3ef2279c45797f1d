#include "server/folder.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "server/folder/identical.hpp"
#include "server/folder/internal.hpp"
#include "server/folder/mount_table.hpp"
#include "server/sync/refusal.hpp"
#include "server/temp_folder.hpp"
#include "server/thread_capabilities.hpp"
#include "support/child_process.hpp"
#include "support/drive_at.hpp"
#include "support/loop_volume.hpp"
#include "support/mounts.hpp"
#include "support/udev_records.hpp"

namespace holvane_server::folder::detail {
void PrintTo(const LearnedMount& m, std::ostream* os) {
  *os << "{" << m.folder << " through " << m.mount_point;
  if (m.beneath) *os << " over " << *m.beneath;
  if (!m.uuid.empty()) *os << " of " << m.uuid;
  *os << "}";
}
}  // namespace holvane_server::folder::detail

namespace fs = std::filesystem;
using namespace holvane_server::folder;
using holvane_base::IoError;
using holvane_base::IoErrorKind;
using holvane_server::UniqueFd;
using holvane_server::sync::refusal_reason;

namespace {

std::string sha_hex(std::string_view content) {
  return holvane_base::hex_lower(holvane_base::sha256(holvane_base::as_bytes(content)));
}

FolderIdentity id_of(const fs::path& p) {
  auto id = identity_of(p);
  EXPECT_TRUE(id) << p;
  return id.value_or(FolderIdentity{});
}

// "ok" or the refusal's reason code.
template <typename T>
std::string outcome(const std::expected<T, WriteRefusal>& r) {
  return r ? "ok" : refusal_reason(r.error());
}

// Installs a check hook for one test.
class ScopedHook {
 public:
  explicit ScopedHook(CheckHook hook) { set_check_hook_for_tests(std::move(hook)); }
  ~ScopedHook() { set_check_hook_for_tests(nullptr); }
};

// A download folder beside a data folder and a program folder, with the usual obstacles.
//   root/dl/{a/, file, link -> a, up/data/logs/old/}, root/{dl-link, data-link, logs-link, deep-link}
class Layout {
 public:
  Layout() {
    fs::create_directories(dl() / "a");
    write_file(dl() / "file", "x");
    fs::create_directory_symlink(dl() / "a", dl() / "link");
    fs::create_directories(dl() / "up" / "data");
    fs::create_directory_symlink(dl(), root / "dl-link");
    fs::create_directory_symlink(data(), root / "data-link");
    fs::create_directories(data() / "logs" / "old");
    fs::create_directory_symlink(data() / "logs", root / "logs-link");
    fs::create_directory_symlink(data() / "logs" / "old", root / "deep-link");
    fs::create_directories(root / "outside");
  }
  fs::path dl() const { return root / "dl"; }
  fs::path data() const { return root / "dl" / "up" / "data"; }
  FolderIdentity forbidden() const { return id_of(data()); }

  TempFolder root;
};

}  // namespace

TEST(IsPlainName, RefusesOnlyNamesThatCouldEscape) {
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"c:", false}, {"a\\b", false},
      {std::string("a\0b", 3), false}, {"...", true}, {" ", true}, {".hidden", true}, {"R\xC3\xA9sum\xC3\xA9", true},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_name(name), plain) << name;
}

TEST(WalkDirs, OutcomesAndRefusals) {
  Layout l;
  struct Case {
    fs::path folder;
    std::vector<std::string> components;
    bool create;
    std::string want;
  };
  const Case cases[] = {
      {l.dl(), {"a"}, false, "ok"},
      {l.dl(), {}, false, "ok"},
      {l.root / "dl-link", {"a"}, false, "ok"},  // the download folder itself may be a link
      {l.dl(), {"link"}, false, "unsafe_path"},  // even though it points inside
      {l.dl(), {"link", "x"}, true, "unsafe_path"},
      {l.dl(), {"up", "data"}, false, "unsafe_path"},
      {l.dl(), {"up", "data", "x"}, true, "unsafe_path"},
      {l.data(), {}, false, "unsafe_path"},
      {l.root / "data-link", {}, false, "unsafe_path"},
      {l.root / "logs-link", {}, false, "unsafe_path"},  // a folder inside the data folder
      {l.root / "deep-link", {"x"}, true, "unsafe_path"},
      {l.data() / "logs", {"x"}, true, "unsafe_path"},
      {l.dl(), {"file"}, false, "path_blocked"},
      {l.dl(), {"file", "x"}, true, "path_blocked"},
      {l.dl(), {"missing"}, false, "io:entity not found"},
      {l.dl(), {"a", ".."}, false, "unsafe_path"},
      {l.dl(), {"fresh", "a:b"}, true, "unsafe_path"},
      {l.root / "absent", {"a"}, false, "no_folder"},
      {l.dl() / "file", {}, false, "no_folder"},
  };
  for (const auto& c : cases) {
    auto got = walk_dirs(c.folder, c.components, l.forbidden(), c.create);
    EXPECT_EQ(outcome(got), c.want) << c.folder << " " << (c.components.empty() ? "" : c.components.back());
  }
  // A refused name touches nothing, not even the directories before it.
  EXPECT_FALSE(fs::exists(l.dl() / "fresh"));
  EXPECT_FALSE(fs::exists(l.data() / "x"));
  EXPECT_FALSE(fs::exists(l.data() / "logs" / "x"));
  EXPECT_FALSE(fs::exists(l.data() / "logs" / "old" / "x"));
}

// The look up from the download folder restarts from an opened level every few dozen levels: a
// data folder found at any depth above, on either side of a restart, is found.
TEST(WalkDirs, ADataFolderFarAboveTheDownloadFolderIsFound) {
  TempFolder root;
  fs::create_directory(root / "elsewhere");
  for (const int depth : {1, 31, 32, 33, 64, 65, 100}) {
    fs::path data = root / fmt::format("data{}", depth);
    fs::path deep = data;
    for (int i = 0; i < depth; ++i) deep /= "d";
    fs::create_directories(deep);
    EXPECT_EQ(outcome(walk_dirs(deep, {}, id_of(data), false)), "unsafe_path") << depth;
    // The same depth below a folder that is not the data folder is fine.
    EXPECT_EQ(outcome(walk_dirs(deep, {}, id_of(root / "elsewhere"), false)), "ok") << depth;
  }
}

TEST(WalkDirs, CreatesMissingDirectoriesAndReturnsTheWalkedOne) {
  Layout l;
  const std::vector<std::string> comps = {"a", "b", "c"};
  auto got = walk_dirs(l.dl(), comps, l.forbidden(), true);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ(got->path, l.dl() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(l.dl() / "a" / "b" / "c"));
  struct stat st;
  ASSERT_EQ(::fstat(got->fd.get(), &st), 0);
  EXPECT_EQ((FolderIdentity{st.st_dev, st.st_ino}), id_of(l.dl() / "a" / "b" / "c"));
  // A second walk over the existing directories gives the same.
  EXPECT_EQ(outcome(walk_dirs(l.dl(), comps, l.forbidden(), true)), "ok");
}

TEST(WalkDirs, SwapAfterTheCheckIsNeverFollowed) {
  struct Case {
    const char* name;
    bool to_link;  // a link to the outside folder, or another real directory
  };
  for (const Case c : {Case{"link", true}, Case{"other directory", false}}) {
    Layout l;
    fs::create_directory(l.root / "decoy");
    ScopedHook hook([&](std::string_view point, std::string_view name) {
      if (point != "walk" || name != "a") return;
      fs::rename(l.dl() / "a", l.root / "moved-away");
      if (c.to_link) {
        fs::create_directory_symlink(l.root / "outside", l.dl() / "a");
      } else {
        fs::rename(l.root / "decoy", l.dl() / "a");
      }
    });
    const std::vector<std::string> comps = {"a", "new"};
    EXPECT_EQ(outcome(walk_dirs(l.dl(), comps, l.forbidden(), true)), "unsafe_path") << c.name;
    EXPECT_TRUE(fs::is_empty(l.root / "outside")) << c.name;
    EXPECT_FALSE(fs::exists(l.dl() / "a" / "new")) << c.name;
  }
}

// A walk given the volume the folder lay on refuses the folder where it leads to another volume,
// before anything is made: the mount point its drive left behind, or a link to it now leading
// elsewhere. On its volume it walks and makes folders as without.
TEST(WalkDirs, AFolderNoLongerOnItsVolumeIsRefusedBeforeAnythingIsMade) {
  TempFolder root;
  const fs::path drive = root / "drive";
  const fs::path link = root / "link";
  fs::create_directories(root / "elsewhere");
  fs::create_directory(drive);
  if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
  fs::create_directory_symlink(drive, link);
  const auto volume = volume_of(drive);
  ASSERT_TRUE(volume);
  const std::vector<std::string> comps = {"DCIM", "Camera"};
  for (const auto& folder : {drive, link}) {
    EXPECT_EQ(outcome(walk_dirs(folder, comps, FolderIdentity{}, true, *volume)), "ok") << folder;
  }
  fs::remove_all(drive / "DCIM");

  fs::remove(link);
  fs::create_directory_symlink(root / "elsewhere", link);
  EXPECT_EQ(outcome(walk_dirs(link, comps, FolderIdentity{}, true, *volume)), "no_folder");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  ASSERT_TRUE(test_support::unmount(drive));
  for (const bool create : {true, false}) {
    EXPECT_EQ(outcome(walk_dirs(drive, comps, FolderIdentity{}, create, *volume)), "no_folder") << create;
    EXPECT_EQ(outcome(walk_dirs(drive, {}, FolderIdentity{}, create, *volume)), "no_folder") << create;
  }
  EXPECT_TRUE(fs::is_empty(drive));
}

TEST(PrepareFolder, RefusesFoldersNearTheDataFolderAndCreatesMissingOnes) {
  TempFolder root;
  const fs::path home = root / "home";
  const fs::path data = home / ".local" / "share" / "holvane";
  const fs::path program = root / "opt" / "holvane";
  fs::create_directories(data);
  fs::create_directories(program);
  fs::create_directories(home / "Pictures");
  write_file(home / "notes.txt", "");
  fs::create_directory_symlink(data, home / "data-alias");
  LearnedMounts learned(data);

  struct Case {
    fs::path folder;
    bool ok;
    bool exists_after;
  };
  const Case cases[] = {
      {home / "Pictures", true, true},
      {home / "Phone", true, true},  // created
      {home / "no-parent" / "Phone", false, false},
      {data, false, true},
      {data / "inside", false, false},  // nothing is created inside the data folder
      {home / "data-alias" / "x", false, false},
      {home / "data-alias", false, true},
      {home, false, true},  // holds the data folder
      {root / "opt", false, true},  // holds the program's folder
      {home / "notes.txt", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_folder(c.folder, learned, program).has_value(), c.ok) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), c.exists_after) << c.folder;
  }
  // Without a known program folder that one is fine.
  EXPECT_TRUE(prepare_folder(root / "opt", learned, std::nullopt));
}

// With a fresh volume mounted at `mount_point`, its missing folder "Phone" is made on it: nothing is
// left underneath once the volume is gone again.
void expect_made_on_fresh_volume(const fs::path& mount_point, LearnedMounts& learned) {
  ASSERT_EQ(test_support::mount_tmpfs(mount_point), "");
  EXPECT_TRUE(prepare_folder(mount_point / "Phone", learned, std::nullopt));
  EXPECT_TRUE(fs::is_directory(mount_point / "Phone"));
  ASSERT_TRUE(test_support::unmount(mount_point));
  EXPECT_TRUE(fs::is_empty(mount_point));
}

// A mount point with nothing mounted on it is an empty folder of the file system underneath; what
// is made or written there is hidden once its drive is back. A folder seen through a mount is not
// made again, nor used, while that mount is gone: below the mount point, the mount point itself,
// and a bind mount of a folder of the same file system. Mounted again (even without the folder),
// the folder is made on the mounted volume.
TEST(PrepareFolder, NeitherMakesNorUsesAFolderSeenThroughAMountThatIsGone) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path drive = root / "drive";
  const fs::path stick = root / "stick";
  const fs::path bound = root / "bound";
  for (const auto& dir : {data, drive, stick, bound, root / "source"}) fs::create_directory(dir);
  LearnedMounts learned(data);
  for (const auto& dir : {drive, stick}) {
    if (const std::string error = test_support::mount_tmpfs(dir); !error.empty()) GTEST_SKIP() << error;
  }
  ASSERT_EQ(test_support::bind_mount(root / "source", bound), "");

  struct Case {
    fs::path folder;
    fs::path mount_point;
  };
  const Case cases[] = {{drive / "Phone", drive}, {stick, stick}, {bound / "Phone", bound}};
  for (const auto& c : cases) {
    ASSERT_TRUE(prepare_folder(c.folder, learned, std::nullopt)) << c.folder;
    ASSERT_TRUE(fs::is_directory(c.folder)) << c.folder;
    // Deleted on a volume that is there: made again.
    if (c.folder != c.mount_point) {
      fs::remove(c.folder);
      EXPECT_TRUE(prepare_folder(c.folder, learned, std::nullopt)) << c.folder;
      EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
    }
    ASSERT_TRUE(test_support::unmount(c.mount_point)) << c.mount_point;
    for (int again = 0; again < 2; ++again) EXPECT_FALSE(prepare_folder(c.folder, learned, std::nullopt)) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), c.folder == c.mount_point) << c.folder;
  }

  // A fresh volume at the mount point, without the folder: it is made there.
  expect_made_on_fresh_volume(drive, learned);
}

// udisks removes a drive's mount point when it unmounts the drive: a folder below it then lacks its
// holder too, and is refused for its drive being away, whatever lies between.
TEST(PrepareFolder, AFolderWhoseMountPointWasRemovedWithItsDriveIsRefusedForTheDriveAway) {
  for (const fs::path& below : {fs::path("Phone"), fs::path("Phones") / "Pixel"}) {
    SCOPED_TRACE(below.native());
    TempFolder root;
    const fs::path data = root / "data";
    const fs::path drive = root / "media" / "LABEL";
    fs::create_directories(data);
    fs::create_directories(drive);
    LearnedMounts learned(data);
    if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
    fs::create_directories((drive / below).parent_path());
    ASSERT_TRUE(prepare_folder(drive / below, learned, std::nullopt));
    ASSERT_TRUE(test_support::unmount(drive));
    fs::remove(drive);
    const auto refused = prepare_folder(drive / below, learned, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, FolderUnavailable::Reason::DriveAway) << refused.error().text();
    EXPECT_FALSE(fs::exists(drive));
  }
}

// At start nothing was seen yet: a folder at or below a mount point of /etc/fstab (a disk or a
// network share) with nothing mounted on it is unavailable whether or not it is there, and nothing
// is made underneath. Mounted, it is made and used; swap areas and folders elsewhere are unaffected.
TEST(PrepareFolder, AFolderBelowAnUnmountedMountPointOfTheFileSystemTableIsUnavailable) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path disk = root / "disk";
  const fs::path share = root / "share";
  const fs::path smb = root / "smb";
  const fs::path mounted = root / "mounted";
  for (const auto& dir : {data, disk, share, smb, mounted, mounted / "inner", root / "other"}) fs::create_directory(dir);
  fs::create_directory(smb / "Phone");  // left on the system disk by someone else
  LearnedMounts learned(data);
  if (const std::string error = test_support::mount_tmpfs(mounted); !error.empty()) GTEST_SKIP() << error;
  fs::create_directory(mounted / "inner");
  test_support::TestFstab fstab(root.path(), "# a test table\n"
                                             "UUID=0b5e35b6-0000-4000-8000-000000000001 " + disk.native() + " ext4 noauto,nofail 0 2\n"
                                             "nas:/photos " + share.native() + " nfs noauto,_netdev 0 0\n"
                                             "//nas/photos " + smb.native() + " cifs noauto 0 0\n"
                                             "tmpfs " + mounted.native() + " tmpfs defaults 0 0\n"
                                             "/dev/sdz9 " + (mounted / "inner").native() + " ext4 noauto 0 0\n"
                                             "/dev/sdz8 none swap sw 0 0\n");
  if (!fstab.bound()) GTEST_SKIP() << fstab.error();

  struct Case {
    fs::path folder;
    bool ok;
  };
  const Case cases[] = {
      {disk / "Phone", false},          {disk, false},
      {share / "Phone", false},         {smb / "Phone", false},
      {mounted / "Phone", true},        {mounted / "inner" / "Phone", false},
      {root / "other" / "Phone", true},
  };
  for (const auto& c : cases) {
    const bool existed = fs::exists(c.folder);
    EXPECT_EQ(prepare_folder(c.folder, learned, std::nullopt).has_value(), c.ok) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), c.ok || existed) << c.folder;
  }

  expect_made_on_fresh_volume(disk, learned);
  ASSERT_TRUE(test_support::unmount(mounted));
}

// The mount point a folder was seen through is kept in the data folder: a later run on it, while
// the drive is away, neither uses the folder at the mount point nor makes the one below it. (A
// copy of the record in a data folder this process has not used stands for that run.) A check that
// learns nothing new writes nothing; a run on a data folder without the record cannot tell.
TEST(PrepareFolder, AMountPointSeenByAnEarlierRunIsKnownWhileItsDriveIsAway) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path later = root / "later";
  const fs::path drive = root / "drive";
  const fs::path stick = root / "stick";
  for (const auto& dir : {data, later, drive, stick}) fs::create_directory(dir);
  LearnedMounts learned(data);
  for (const auto& dir : {drive, stick}) {
    if (const std::string error = test_support::mount_tmpfs(dir); !error.empty()) GTEST_SKIP() << error;
  }
  struct Case {
    fs::path folder;
    fs::path mount_point;
  };
  const Case cases[] = {{drive / "Phone", drive}, {stick, stick}};
  for (const auto& c : cases) ASSERT_TRUE(prepare_folder(c.folder, learned, std::nullopt)) << c.folder;
  const fs::path record = data / "mounts.json";
  struct stat first {};
  ASSERT_EQ(::stat(record.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  for (const auto& c : cases) ASSERT_TRUE(prepare_folder(c.folder, learned, std::nullopt)) << c.folder;
  struct stat again {};
  ASSERT_EQ(::stat(record.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino) << "rewritten though nothing changed";
  fs::copy_file(record, later / "mounts.json");
  LearnedMounts later_run(later);

  for (const auto& c : cases) {
    ASSERT_TRUE(test_support::unmount(c.mount_point)) << c.mount_point;
    EXPECT_FALSE(prepare_folder(c.folder, later_run, std::nullopt)) << c.folder;
    EXPECT_TRUE(fs::is_empty(c.mount_point)) << c.folder;
  }
  expect_made_on_fresh_volume(drive, later_run);
}

// The entries with their folders and mount points only.
std::vector<detail::LearnedMount> points_of(std::vector<detail::LearnedMount> entries) {
  for (auto& entry : entries) entry.beneath.reset();
  return entries;
}

// The record's entry of the folder, as stored in the data folder.
std::optional<detail::LearnedMount> stored_entry(const fs::path& data, const fs::path& folder) {
  const auto stored = detail::read_learned_mounts(holvane_base::as_bytes(read_file(data / "mounts.json")));
  if (!stored) return std::nullopt;
  for (const auto& entry : *stored) {
    if (entry.folder == folder.native()) return entry;
  }
  return std::nullopt;
}

// The disk laid out anew: the partition mounted at mnt/photos held the folder mnt/photos/Phone; now
// the whole disk (a block device's own file system) is mounted at mnt and the folder is one of its
// folders. It lies on another file system than the one that held mnt/photos, so it is used, in this
// run and the next, and what was learned follows it: with that disk away the folder is not made
// underneath mnt either. An entry of the previous version's record, which does not say what held
// its mount point, refuses as before until a check passes through that point.
TEST(LearnedMounts, AFolderOnAnotherFileSystemThanTheOneUnderItsMountPointIsUsed) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path mnt = root / "mnt";
  const fs::path photos = mnt / "photos";
  const fs::path folder = photos / "Phone";
  fs::create_directories(photos);
  fs::create_directory(data);
  test_support::LoopVolume disk(test_support::VolumeKind::Ext4);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  const auto mount_disk = [&] {
    fs::create_directories(disk.path() / "photos" / "Phone");
    return test_support::bind_mount(disk.path(), mnt);
  };
  if (const std::string error = test_support::mount_tmpfs(photos); !error.empty()) GTEST_SKIP() << error;
  LearnedMounts learned(data);
  ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
  const auto first = stored_entry(data, folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mount_point, photos.native());
  EXPECT_TRUE(first->beneath);

  ASSERT_TRUE(test_support::unmount(photos));
  ASSERT_EQ(mount_disk(), "");
  EXPECT_TRUE(prepare_folder(folder, learned, std::nullopt));
  LearnedMounts next_run(data);
  EXPECT_TRUE(prepare_folder(folder, next_run, std::nullopt));
  const auto followed = stored_entry(data, folder);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->mount_point, mnt.native());
  EXPECT_EQ(followed->beneath, first->beneath);

  ASSERT_TRUE(test_support::unmount(mnt));
  LearnedMounts disk_away(data);
  EXPECT_FALSE(prepare_folder(folder, disk_away, std::nullopt));
  EXPECT_TRUE(fs::is_empty(photos));

  write_file(data / "mounts.json", R"({"version": 1, "folders": [{"folder": ")" + folder.native() + R"(", "mount_point": ")" +
                                       photos.native() + R"("}]})");
  LearnedMounts upgraded(data);
  ASSERT_EQ(mount_disk(), "");
  EXPECT_FALSE(prepare_folder(folder, upgraded, std::nullopt));
  ASSERT_TRUE(test_support::unmount(mnt));
  ASSERT_EQ(test_support::mount_tmpfs(photos), "");
  EXPECT_TRUE(prepare_folder(folder, upgraded, std::nullopt));
  EXPECT_EQ(stored_entry(data, folder), first);
  ASSERT_TRUE(test_support::unmount(photos));
  ASSERT_EQ(mount_disk(), "");
  EXPECT_TRUE(prepare_folder(folder, upgraded, std::nullopt));
  ASSERT_TRUE(test_support::unmount(mnt));
}

// What a restart puts between the drive's mount point and the system disk, where the drive's folder
// is found through it but no disk was laid out anew: a view of the system disk's own folder (an
// overlay whose lower layer it is), or a bind of a sub-folder of another file system holding the
// same path. With the folder already made under the empty mount point, neither holds the drive's
// folder: it is refused, as for the drive away.
TEST(LearnedMounts, AMountBetweenThatIsNoVolumeOfItsOwnHoldsNoFolderOfTheDrive) {
  test_support::LoopVolume other(test_support::VolumeKind::Ext4);
  if (!other.mounted()) GTEST_SKIP() << other.error();
  enum class Between { Overlay, SubfolderBind };
  for (const Between between : {Between::Overlay, Between::SubfolderBind}) {
    SCOPED_TRACE(between == Between::Overlay ? "overlay" : "bind of a sub-folder");
    TempFolder root;
    const fs::path data = root / "data";
    const fs::path media = root / "media";
    const fs::path point = media / "drive";
    const fs::path folder = point / "Phone";
    fs::create_directories(point);
    fs::create_directory(data);
    ASSERT_EQ(test_support::mount_tmpfs(point), "");
    {
      LearnedMounts learned(data);
      ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    }
    ASSERT_TRUE(test_support::unmount(point));
    // Chosen there once while the drive was away: the folder lies under the empty point.
    fs::create_directory(folder);
    fs::path source;
    if (between == Between::Overlay) {
      fs::create_directories(root / "layers");
      ASSERT_EQ(test_support::mount_tmpfs(root / "layers"), "");
      fs::create_directories(root / "layers" / "upper");
      fs::create_directories(root / "layers" / "work");
      const std::string options = "lowerdir=" + media.native() + ",upperdir=" + (root / "layers" / "upper").native() +
                                  ",workdir=" + (root / "layers" / "work").native();
      ASSERT_EQ(::mount("holvane-view", media.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    } else {
      source = other.path() / fs::path(root.path()).filename() / "media";
      fs::create_directories(source / "drive" / "Phone");
      ASSERT_EQ(test_support::bind_mount(source, media), "");
    }
    LearnedMounts next_run(data);
    const auto checked = prepare_folder(folder, next_run, std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().reason, FolderUnavailable::Reason::DriveAway);
    ASSERT_TRUE(test_support::unmount(media));
    if (between == Between::Overlay) {
      ASSERT_TRUE(test_support::unmount(root / "layers"));
    }
  }
}

// Choosing a folder forgets what was learned of it, and the check that follows stores what it
// learns in one write: the data folder holds the old entry until then, at every moment. Chosen
// again while its drive is there, the entry stays; a drive given up (the user makes its folder on
// the system disk and chooses it), the folder is taken for the empty mount point's until the
// choice, and then neither this run nor the next refuses it. Another data folder's record starts
// without what this one learned.
TEST(LearnedMounts, ForgettingAFolderLetsItBeUsedWhereverItLiesNow) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path other_data = root / "other-data";
  const fs::path drive = root / "drive";
  const fs::path folder = drive / "Phone";
  for (const auto& dir : {data, other_data, drive}) fs::create_directory(dir);
  if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
  LearnedMounts learned(data);
  ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
  const auto seen = stored_entry(data, folder);
  ASSERT_TRUE(seen);
  int saves = 0;
  bool kept_until_saved = true;
  ScopedHook hook([&](std::string_view point, std::string_view) {
    if (point != "save") return;
    ++saves;
    kept_until_saved = kept_until_saved && stored_entry(data, folder) == seen;
  });
  const auto choose = [&] {
    saves = 0;
    learned.forget(folder.native() + "/");
    EXPECT_EQ(stored_entry(data, folder), seen) << "forgotten in the data folder before the check";
    EXPECT_TRUE(prepare_folder(folder, learned, std::nullopt));
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(kept_until_saved);
  };
  choose();
  EXPECT_EQ(stored_entry(data, folder), seen);

  ASSERT_TRUE(test_support::unmount(drive));
  fs::create_directory(folder);
  EXPECT_FALSE(prepare_folder(folder, learned, std::nullopt));
  LearnedMounts other(other_data);
  EXPECT_TRUE(prepare_folder(folder, other, std::nullopt));
  choose();
  // The folder lies through the mount that holds the temporary folder: the root file system's
  // ("/", with nothing beneath), or another one.
  fs::path holder = fs::canonical(root.path());
  while (holder != holder.root_path() && !test_support::volume_detail::is_mount_point(holder)) holder = holder.parent_path();
  const auto now = stored_entry(data, folder);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->mount_point, holder.native());
  if (holder == holder.root_path()) {
    EXPECT_EQ(*now, (detail::LearnedMount{folder.native(), "/", std::nullopt, ""}));
  }
  LearnedMounts next_run(data);
  EXPECT_TRUE(prepare_folder(folder, next_run, std::nullopt));
}

// A folder chosen again keeps its stored entry while other folders' checks save the record: the
// data folder holds the entry until the folder's own check replaces it, and a power cut in between
// leaves the drive's mount point known.
TEST(LearnedMounts, AFolderChosenAgainKeepsItsStoredEntryUntilItsOwnCheck) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path drive = root / "drive";
  const fs::path a = drive / "A";
  const fs::path b = drive / "B";
  fs::create_directory(data);
  fs::create_directory(drive);
  if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
  LearnedMounts learned(data);
  ASSERT_TRUE(prepare_folder(a, learned, std::nullopt));
  ASSERT_TRUE(prepare_folder(b, learned, std::nullopt));
  const auto a_seen = stored_entry(data, a);
  ASSERT_TRUE(a_seen);

  learned.forget(a);
  // B's check learns something new and saves the record.
  ASSERT_EQ(test_support::mount_tmpfs(b), "");
  ASSERT_TRUE(prepare_folder(b, learned, std::nullopt));
  ASSERT_EQ(stored_entry(data, b).value_or(detail::LearnedMount{}).mount_point, b.native());
  EXPECT_EQ(stored_entry(data, a), a_seen);
  // Another run started now (after a power cut) refuses A's folder while its drive is away.
  ASSERT_TRUE(test_support::unmount(b));
  ASSERT_TRUE(test_support::unmount(drive));
  fs::create_directories(a);
  LearnedMounts after_a_cut(data);
  EXPECT_FALSE(prepare_folder(a, after_a_cut, std::nullopt));
  // A's own check replaces its entry: with the folder on the system disk now, by one through the
  // mount that holds the temporary folder.
  EXPECT_TRUE(prepare_folder(a, learned, std::nullopt));
  EXPECT_NE(stored_entry(data, a), a_seen);
  EXPECT_TRUE(stored_entry(data, b));
}

// A drive mounted over a folder that was used without it (chosen while the drive was away) hides
// what the folder received: the folder is used on the drive, and the log says so once, with the
// folder and the mount point. Known within the run for a folder on the system disk, and from the
// record for one on another drive (the nested drive back over its holder's folder).
TEST(LearnedMounts, ADriveMountedOverAFolderUsedWithoutItIsLoggedOnce) {
  constexpr std::string_view kCovered =
      "a drive is mounted over the download folder; what the folder received before lies hidden beneath it and is not asked "
      "for again";
  if (const std::string error = test_support::enter_private_mount_namespace(); !error.empty()) GTEST_SKIP() << error;
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path outer = root / "outer";
  const fs::path inner = outer / "inner";
  for (const auto& dir : {data, inner}) fs::create_directories(dir);
  const auto covered_once = [&](const fs::path& folder, const fs::path& mount_point, LearnedMounts& learned) {
    holvane_base::log::ScopedCapture capture;
    ASSERT_EQ(test_support::mount_tmpfs(mount_point), "");
    for (int again = 0; again < 2; ++again) EXPECT_TRUE(prepare_folder(folder, learned, std::nullopt)) << folder;
    const auto lines = capture.with_message(kCovered);
    ASSERT_EQ(lines.size(), 1u) << folder;
    EXPECT_EQ(lines[0].field("path"), folder.native());
    EXPECT_EQ(lines[0].field("mount_point"), mount_point.native());
  };
  {
    SCOPED_TRACE("on the system disk");
    const fs::path folder = inner / "Phone";
    LearnedMounts learned(data);
    ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    covered_once(folder, inner, learned);
    ASSERT_TRUE(test_support::unmount(inner));
  }
  {
    SCOPED_TRACE("on the system disk, in the next run");
    const fs::path folder = inner / "Elsewhere";
    {
      LearnedMounts learned(data);
      ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    }
    LearnedMounts next_run(data);
    covered_once(folder, inner, next_run);
    ASSERT_TRUE(test_support::unmount(inner));
  }
  {
    SCOPED_TRACE("on another drive, in the next run");
    const fs::path folder = inner;
    ASSERT_EQ(test_support::mount_tmpfs(outer), "");
    fs::create_directory(inner);
    {
      LearnedMounts learned(data);
      ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    }
    LearnedMounts next_run(data);
    covered_once(folder, inner, next_run);
    ASSERT_TRUE(test_support::unmount(inner));
    ASSERT_TRUE(test_support::unmount(outer));
  }
}

// udev's record and link of the file system that holds `folder` where it is a block device's (the
// system disk's), as udev makes them for every file system with a UUID: in `records` and `links`.
void name_system_disk(test_support::UdevRecords& records, const fs::path& links, const fs::path& folder) {
  const auto mount = detail::mount_of(folder);
  const auto table = detail::MountTable::read();
  const detail::MountEntry* entry = mount && mount->id && table ? table->with_id(*mount->id) : nullptr;
  const auto device = entry != nullptr ? entry->block_device() : std::nullopt;
  if (!device) return;
  // Read from the device, as root; a container may not let even root read it, and nothing names it.
  const std::string uuid = detail::uuid_of_device(*device);
  if (uuid.empty()) return;
  ASSERT_TRUE(records.record(*device, uuid));
  fs::create_symlink(entry->source, links / uuid);
}

// Drives of one label mounted in turn where the folder's drive was (a drive of the same model, a
// camera's card swapped in the slot, a reformatted drive), and a system-disk folder bound there
// while the drive is away: the folder is refused, at a start and within a run, logged once, and
// nothing is made there; its own drive back, it is used again. Chosen again, it takes the drive
// there now. An entry of the earlier format learns its drive at its next passed check. Read from
// the devices (root, a container without udev) and from udev's records and links alone (a desktop
// user, who cannot read the devices).
TEST(LearnedMounts, AnotherFileSystemAtTheLearnedMountPointIsRefusedUntilItsOwnIsBack) {
  constexpr std::string_view kOther =
      "another drive is mounted where the download folder's drive was; the folder is unavailable until its drive is back "
      "there, and choosing the folder again takes the drive there now";
  for (const bool from_udev : {false, true}) {
    SCOPED_TRACE(from_udev ? "UUIDs from udev's records and links" : "UUIDs read from the devices");
    TempFolder root;
    const fs::path data = root / "data";
    const fs::path point = root / "media" / "LABEL";
    const fs::path elsewhere = root / "elsewhere";
    const fs::path phone = point / "Phone";
    for (const auto& dir : {data, point, elsewhere}) fs::create_directories(dir);
    test_support::DriveAt mine(point);
    test_support::DriveAt other(point);
    if (!mine.usable()) GTEST_SKIP() << mine.error();
    if (!other.usable()) GTEST_SKIP() << other.error();
    TempFolder links;
    std::optional<test_support::UdevRecords> records;
    if (from_udev) {
      records.emplace();
      if (!records->usable()) GTEST_SKIP() << records->error();
      for (const auto* drive : {&mine, &other}) {
        ASSERT_TRUE(records->record(drive->device(), drive->uuid()));
        fs::create_symlink(drive->device(), links / drive->uuid());
      }
      // The system disk's, which the folder bound there lies on.
      name_system_disk(*records, links.path(), elsewhere);
      set_volume_sources_for_tests({.uuid_links = links.path(), .read_devices = false});
    }
    struct Restore {
      ~Restore() { set_volume_sources_for_tests(VolumeSources{}); }
    } restore;
    const auto refused_for = [&](LearnedMounts& learned, const fs::path& folder) {
      const auto checked = prepare_folder(folder, learned, std::nullopt);
      return checked ? std::string("used") : std::string(checked.error().text());
    };
    const std::string other_drive(FolderUnavailable{FolderUnavailable::Reason::OtherDrive}.text());

    ASSERT_TRUE(mine.plug());
    {
      LearnedMounts learned(data);
      for (const auto& folder : {phone, point}) ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    }
    ASSERT_FALSE(mine.uuid().empty());
    EXPECT_EQ(stored_entry(data, phone).value_or(detail::LearnedMount{}).uuid, mine.uuid());
    ASSERT_TRUE(mine.unplug());
    ASSERT_TRUE(other.plug());
    LearnedMounts next_run(data);
    {
      holvane_base::log::ScopedCapture capture;
      for (int again = 0; again < 2; ++again) {
        for (const auto& folder : {phone, point}) EXPECT_EQ(refused_for(next_run, folder), other_drive) << folder;
      }
      EXPECT_FALSE(fs::exists(phone));
      const auto lines = capture.with_message(kOther);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].field("mount_point"), point.native());
      EXPECT_EQ(lines[0].field("uuid_learned"), mine.uuid());
      EXPECT_EQ(lines[0].field("uuid_found"), other.uuid());
    }
    // Its own drive back, and away again within the run; a system-disk folder bound there.
    ASSERT_TRUE(other.unplug());
    ASSERT_TRUE(mine.plug());
    EXPECT_EQ(refused_for(next_run, phone), "used");
    ASSERT_TRUE(mine.unplug());
    ASSERT_TRUE(other.plug());
    EXPECT_EQ(refused_for(next_run, phone), other_drive);
    ASSERT_TRUE(other.unplug());
    ASSERT_EQ(test_support::bind_mount(elsewhere, point), "");
    EXPECT_EQ(refused_for(next_run, phone), other_drive);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ASSERT_TRUE(test_support::unmount(point));

    // Chosen again with the other drive there: the choice takes it, and the first is the other now.
    ASSERT_TRUE(other.plug());
    next_run.forget(phone);
    EXPECT_EQ(refused_for(next_run, phone), "used");
    EXPECT_EQ(stored_entry(data, phone).value_or(detail::LearnedMount{}).uuid, other.uuid());
    ASSERT_TRUE(other.unplug());
    ASSERT_TRUE(mine.plug());
    EXPECT_EQ(refused_for(next_run, phone), other_drive);

    // The earlier format's entry: checked by its mount point until a passed check learns the UUID.
    write_file(data / "mounts.json", R"({"version": 1, "folders": [{"folder": ")" + phone.native() + R"(", "mount_point": ")" +
                                         point.native() + R"("}]})");
    LearnedMounts upgraded(data);
    EXPECT_EQ(refused_for(upgraded, phone), "used");
    EXPECT_EQ(stored_entry(data, phone).value_or(detail::LearnedMount{}).uuid, mine.uuid());
    ASSERT_TRUE(mine.unplug());
    ASSERT_TRUE(other.plug());
    EXPECT_EQ(refused_for(upgraded, phone), other_drive);
    ASSERT_TRUE(other.unplug());
  }
}

// The folder's own drive at its learned mount point while udev's one link for its UUID leads to
// another device: a copy of the drive attached beside it (a backup made with dd), or the other
// device of a btrfs over two, which the mount table does not name. Read as a desktop user reads it
// (udev's records of the devices and its links, not the devices), the folder is used, within the
// run and after a restart, and keeps the UUID it learned. So it is where nothing can be read (a
// sandbox: no records, links or devices to read) after the UUID was learned elsewhere, while a
// file system without a device mounted in the drive's place, or a folder of the disk beneath bound
// there, is refused there all the same.
TEST(LearnedMounts, TheFoldersOwnDriveIsUsedWhereverUdevsLinkForItsUuidLeads) {
  enum class Layout { Clone, BtrfsPair };
  for (const Layout layout : {Layout::Clone, Layout::BtrfsPair}) {
    for (const bool sandbox : {false, true}) {
      SCOPED_TRACE(std::string(layout == Layout::Clone ? "a copy attached" : "a btrfs over two devices") +
                   (sandbox ? ", in a sandbox" : ", as a desktop user"));
      TempFolder root;
      const fs::path data = root / "data";
      const fs::path point = root / "media" / "LABEL";
      const fs::path phone = point / "Phone";
      for (const auto& dir : {data, point}) fs::create_directories(dir);
      test_support::UdevRecords records(sandbox);
      if (!records.usable()) GTEST_SKIP() << records.error();
      std::optional<test_support::DriveAt> drive;
      std::optional<test_support::BtrfsPair> pair;
      std::vector<std::string> devices;  // the volume's
      std::string listed;                // the one the mount table names
      std::string uuid;
      if (layout == Layout::Clone) {
        drive.emplace(point);
        if (!drive->usable()) GTEST_SKIP() << drive->error();
        ASSERT_TRUE(drive->plug());
        devices = {drive->device()};
        uuid = drive->uuid();
      } else {
        pair.emplace(point);
        if (!pair->usable()) GTEST_SKIP() << pair->error();
        ASSERT_TRUE(pair->plug());
        devices = pair->devices();
        uuid = pair->uuid();
      }
      listed = test_support::volume_detail::mount_source(point).value_or("");
      ASSERT_FALSE(uuid.empty());
      TempFolder links;
      const auto link_to = [&](const std::string& device) {
        fs::remove(links / uuid);
        fs::create_symlink(device, links / uuid);
      };
      struct Restore {
        ~Restore() { set_volume_sources_for_tests(VolumeSources{}); }
      } restore;
      if (!sandbox) {
        for (const std::string& device : devices) ASSERT_TRUE(records.record(device, uuid));
        link_to(listed);
        set_volume_sources_for_tests({.uuid_links = links.path(), .read_devices = false});
      }
      LearnedMounts learned(data);
      ASSERT_TRUE(prepare_folder(phone, learned, std::nullopt));
      ASSERT_EQ(stored_entry(data, phone).value_or(detail::LearnedMount{}).uuid, uuid);

      // The copy attached, which udev's link names now, or the link left on the other device.
      const fs::path copy = root / "copy.img";
      std::optional<test_support::LoopDevice> attached;
      if (layout == Layout::Clone) {
        ASSERT_EQ(test_support::volume_detail::run({"cp", "--sparse=always", listed, copy.native()}), 0);
        attached.emplace(copy);
        ASSERT_FALSE(attached->device().empty());
        if (!sandbox) {
          ASSERT_TRUE(records.record(attached->device(), uuid));
        }
        link_to(attached->device());
      } else {
        link_to(pair->unlisted());
      }
      if (sandbox) set_volume_sources_for_tests({.uuid_links = root / "no-links", .read_devices = false});
      const auto outcome = [&](LearnedMounts& run) {
        const auto checked = prepare_folder(phone, run, std::nullopt);
        return checked ? std::string("used") : std::string(checked.error().text());
      };
      EXPECT_EQ(outcome(learned), "used");
      LearnedMounts next_run(data);
      EXPECT_EQ(outcome(next_run), "used");
      EXPECT_EQ(stored_entry(data, phone).value_or(detail::LearnedMount{}).uuid, uuid);
      if (sandbox) {
        // A tmpfs, and a folder of the disk that holds the mount point bound there.
        const std::string other_drive(FolderUnavailable{FolderUnavailable::Reason::OtherDrive}.text());
        const fs::path elsewhere = root / "elsewhere";
        fs::create_directory(elsewhere);
        ASSERT_TRUE(drive ? drive->unplug() : pair->unplug());
        ASSERT_EQ(test_support::mount_tmpfs(point), "");
        EXPECT_EQ(outcome(next_run), other_drive);
        ASSERT_TRUE(test_support::unmount(point));
        ASSERT_EQ(test_support::bind_mount(elsewhere, point), "");
        EXPECT_EQ(outcome(next_run), other_drive);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        ASSERT_TRUE(test_support::unmount(point));
      }
    }
  }
}

// What a record holds comes back as it was written, a path that is not UTF-8 left out; anything
// else is refused whole.
// A btrfs subvolume whose name holds a comma is shown escaped among the mount's options
// (subvol=/a\054b) and plainly as the mount's root: it mounts the subvolume all the same.
TEST(MountTable, ABtrfsSubvolumeWhoseNameHoldsACommaIsAWholeVolume) {
  test_support::LoopVolume volume(test_support::VolumeKind::Btrfs);
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  const fs::path subvolume = volume.path() / "a,b";
  ASSERT_EQ(test_support::volume_detail::run({"btrfs", "subvolume", "create", subvolume.native()}), 0);
  const auto holding = detail::mount_of(volume.path());
  ASSERT_TRUE(holding && holding->id);
  auto table = detail::MountTable::read();
  ASSERT_TRUE(table);
  const detail::MountEntry* whole = table->with_id(*holding->id);
  ASSERT_NE(whole, nullptr);
  ASSERT_FALSE(whole->source.empty());
  // Mounted by its id: the options would end "subvol=/a,b" at the comma.
  const std::string id = test_support::volume_detail::output_of("btrfs inspect-internal rootid '" + subvolume.native() + "'");
  ASSERT_FALSE(id.empty());
  TempFolder root;
  const fs::path point = root / "point";
  fs::create_directory(point);
  const std::string options = "subvolid=" + id;
  ASSERT_EQ(::mount(whole->source.c_str(), point.c_str(), "btrfs", 0, options.c_str()), 0) << std::strerror(errno);
  const auto mounted = detail::mount_of(point);
  table = detail::MountTable::read();
  ASSERT_TRUE(mounted && mounted->id && table);
  const detail::MountEntry* entry = table->with_id(*mounted->id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->root, "/a,b");
  EXPECT_EQ(entry->subvolume, "/a,b");
  EXPECT_TRUE(entry->whole_volume());
  EXPECT_TRUE(test_support::unmount(point));
}

TEST(LearnedMounts, ReadBackAsWrittenAndRefusedWhenDamaged) {
  using detail::LearnedMount;
  const std::vector<LearnedMount> kept = {{"/media/me/Photos", "/media/me/Photos", "/", "2f6b1e0c-8a1d-4c52-9d0e-1f3a4b5c6d7e"},
                                          {"/home/me/Phone", "/", std::nullopt, ""},
                                          {"/mnt/a \"b\" \\c\n/Телефон", "/mnt/a \"b\" \\c\n", std::nullopt},
                                          {"/srv/card/Phone", "/srv/card", "/srv"}};
  std::vector<LearnedMount> written = kept;
  written.insert(written.begin() + 1, LearnedMount{"/mnt/\xff/Phone", "/mnt/\xff", "/"});
  const std::string content = detail::learned_mounts_content(written);
  EXPECT_EQ(detail::read_learned_mounts(holvane_base::as_bytes(content)), kept) << content;
  EXPECT_EQ(detail::read_learned_mounts(holvane_base::as_bytes(detail::learned_mounts_content({}))), std::vector<LearnedMount>{});
  // Members a later version may add are passed over, and so is what an earlier one stored of the
  // file system beneath: such an entry does not say what lies beneath its point.
  EXPECT_EQ(detail::read_learned_mounts(holvane_base::as_bytes(
                R"({"version": 1, "at": 5, "folders": [{"folder": "/a/b", "mount_point": "/a", "seen": true}]})")),
            (std::vector<LearnedMount>{{"/a/b", "/a", std::nullopt}}));
  EXPECT_EQ(detail::read_learned_mounts(holvane_base::as_bytes(
                R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": "/a", "underneath": {"device": 0, "fsid": 7}},)"
                R"( {"folder": "/c", "mount_point": "/c", "underneath": {"device": 2049, "fsid": 9}, "beneath": "/"}]})")),
            (std::vector<LearnedMount>{{"/a/b", "/a", std::nullopt}, {"/c", "/c", "/"}}));

  for (const std::string_view damaged : {"", "{", "[1, []]", "null", R"({"folders": []})", R"({"version": 2, "folders": []})",
                                         R"({"version": -1, "folders": []})", R"({"version": 1})",
                                         R"({"version": 1, "folders": {}})", R"({"version": 1, "folders": [7]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b"}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": 1}]})",
                                         R"({"version": 1, "folders": [{"folder": "a/b", "mount_point": "/a"}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": ""}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": "/a", "beneath": 7}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": "/a", "beneath": "a"}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": "/a", "beneath": null}]})",
                                         R"({"version": 1, "folders": [{"folder": "/a/b", "mount_point": "/a", "uuid": 7}]})",
                                         R"({"version": 1, "folders": []} x)"}) {
    EXPECT_EQ(detail::read_learned_mounts(holvane_base::as_bytes(damaged)), std::nullopt) << damaged;
  }
}

// A record that cannot be read (damaged, not a file, too large) is logged and counts as none: the
// checks go on, and the next thing learned replaces a damaged file with a whole new one. One that
// cannot be written is logged, and the folder serves all the same.
TEST(LearnedMounts, AnUnusableRecordNeitherStopsNorRefusesAnything) {
  TempFolder root;
  const fs::path drive = root / "drive";
  fs::create_directory(drive);
  if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced;
  };
  const Case cases[] = {
      {"damaged", [](const fs::path& p) { write_file(p, R"({"version": 1, "folders": [)"); }, true},
      {"too large", [](const fs::path& p) { write_file(p, std::string(5 << 20, ' ')); }, true},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root / ("data-" + std::to_string(n));
    const fs::path folder = drive / ("Phone-" + std::to_string(n++));
    fs::create_directory(data);
    c.make(data / "mounts.json");
    holvane_base::log::ScopedCapture capture;
    LearnedMounts learned(data);
    EXPECT_EQ(capture.with_message("cannot read the mount points of download folders learned earlier; they are learned again").size(), 1u);
    ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt));
    EXPECT_TRUE(fs::is_directory(folder));
    if (c.replaced) {
      const auto stored = detail::read_learned_mounts(holvane_base::as_bytes(read_file(data / "mounts.json")));
      ASSERT_TRUE(stored);
      EXPECT_EQ(points_of(*stored), (std::vector<detail::LearnedMount>{{folder.native(), drive.native(), std::nullopt}}));
    } else {
      EXPECT_EQ(capture.with_message("cannot keep the mount points of download folders; a start while a drive is away may not notice it").size(), 1u);
      EXPECT_TRUE(fs::is_directory(data / "mounts.json"));
    }
  }
  ASSERT_TRUE(test_support::unmount(drive));
}

// Two checks that learn at once write the record one after the other, and the one written last
// holds both folders: the second check, which learns while the first one's record is on its way to
// the disk, writes after it.
TEST(LearnedMounts, TwoChecksThatLearnAtOnceLeaveBothFoldersInTheRecord) {
  TempFolder root;
  const fs::path data = root / "data";
  const fs::path drive = root / "drive";
  fs::create_directory(data);
  fs::create_directory(drive);
  if (const std::string error = test_support::mount_tmpfs(drive); !error.empty()) GTEST_SKIP() << error;
  LearnedMounts learned(data);
  std::mutex mutex;
  std::condition_variable changed;
  int saves = 0;
  ScopedHook hook([&](std::string_view point, std::string_view) {
    if (point != "save") return;
    std::unique_lock lock(mutex);
    ++saves;
    changed.notify_all();
    // The first write waits a while for the second one to come, and gives it time to finish.
    if (saves == 1 && changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return saves > 1; })) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread first([&] { EXPECT_TRUE(prepare_folder(drive / "First", learned, std::nullopt)); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return saves > 0; });
  }
  EXPECT_TRUE(prepare_folder(drive / "Second", learned, std::nullopt));
  first.join();
  const auto stored = detail::read_learned_mounts(holvane_base::as_bytes(read_file(data / "mounts.json")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(points_of(*stored), (std::vector<detail::LearnedMount>{{(drive / "First").native(), drive.native(), std::nullopt},
                                                                  {(drive / "Second").native(), drive.native(), std::nullopt}}));
  ASSERT_TRUE(test_support::unmount(drive));
}

// A folder this run did not make may have been made by one cut short before it flushed the folder
// that holds it: the first use flushes that, later ones need not. A folder this run makes is
// flushed as it is made, once.
TEST(PrepareFolder, FlushesTheFolderThatHoldsItOnTheFirstUseOfARun) {
  TempFolder root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  fs::create_directories(root / "found");
  LearnedMounts learned(data);
  std::vector<std::string> synced;
  ScopedHook hook([&](std::string_view point, std::string_view name) {
    if (point == "sync") synced.emplace_back(name);
  });
  for (const auto& folder : {root / "found", root / "made"}) {
    synced.clear();
    for (int use = 0; use < 3; ++use) ASSERT_TRUE(prepare_folder(folder, learned, std::nullopt)) << folder;
    EXPECT_EQ(synced, std::vector<std::string>{root.path().native()}) << folder;
  }
}

// The start's measurement and a phone's manifest can both find the folder missing: whichever
// mkdir comes second finds the folder made, and that check uses it too.
TEST(PrepareFolder, TwoChecksThatMakeTheFolderAtOnceBothUseIt) {
  TempFolder root;
  const fs::path data = root / "data";
  fs::create_directories(data);
  LearnedMounts learned(data);
  int refused = 0;
  for (int round = 0; round < 200; ++round) {
    const fs::path folder = root / fmt::format("Phone-{}", round);
    std::barrier start(2);
    bool ok[2] = {};
    std::thread other([&] {
      start.arrive_and_wait();
      ok[1] = prepare_folder(folder, learned, std::nullopt).has_value();
    });
    start.arrive_and_wait();
    ok[0] = prepare_folder(folder, learned, std::nullopt).has_value();
    other.join();
    refused += !ok[0] + !ok[1];
    ASSERT_TRUE(fs::is_directory(folder));
  }
  EXPECT_EQ(refused, 0);
}

// The first use's flush of the holder is as much as this process may do: a folder in a shared
// tree that it can pass through but not list (mode 0711) is used all the same, run after run.
TEST(PrepareFolder, UsesAFolderWhoseHolderItCanPassThroughButNotList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempFolder root(TempFolder::Reach::EveryUser);
  if (!root.unreachable().empty()) GTEST_SKIP() << root.unreachable();
  const fs::path shared = root / "shared", data = root / "data";
  fs::create_directories(shared / "Phone");
  fs::create_directories(data);
  LearnedMounts learned(data);
  ASSERT_EQ(::chown((shared / "Phone").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0711), 0);
  const auto status = test_support::exit_status_as_nobody([&] {
    for (int use = 0; use < 2; ++use) {
      if (!prepare_folder(shared / "Phone", learned, std::nullopt)) return 1;
    }
    return 0;
  });
  ASSERT_TRUE(status) << "cannot act as nobody";
  EXPECT_EQ(*status, 0);
}

// A missing folder in a holder that this process may write into but not list (mode 1733, a drop
// folder) is made and used, run after run, as the same folder made by hand is.
TEST(PrepareFolder, MakesAndUsesAFolderInAHolderItCanWriteIntoButNotList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempFolder root(TempFolder::Reach::EveryUser);
  if (!root.unreachable().empty()) GTEST_SKIP() << root.unreachable();
  const fs::path drop = root / "drop", data = root / "data";
  fs::create_directories(drop);
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
  // Each child is a run of its own: the first makes the folder, the second finds it there.
  for (int run = 0; run < 2; ++run) {
    const auto status = test_support::exit_status_as_nobody([&] {
      LearnedMounts learned(data);
      for (int use = 0; use < 2; ++use) {
        if (!prepare_folder(drop / "Phone", learned, std::nullopt)) return 1 + use;
      }
      return 0;
    });
    ASSERT_TRUE(status) << "cannot act as nobody";
    EXPECT_EQ(*status, 0) << "run " << run << " refused the folder at use " << *status;
  }
  struct stat st {};
  ASSERT_EQ(::stat((drop / "Phone").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST(FolderChecks, DoubtCountsAsInside) {
  TempFolder root;
  fs::create_directories(root / "data");
  fs::create_directories(root / "elsewhere");
  EXPECT_FALSE(is_in_data_dir(root / "elsewhere", root / "data"));
  EXPECT_TRUE(is_in_data_dir(root / "data" / ".." / "data", root / "data"));
  EXPECT_TRUE(is_in_data_dir(root / "missing", root / "data"));
  EXPECT_TRUE(is_in_data_dir(root / "elsewhere", root / "missing"));
  EXPECT_FALSE(holds_dir(root / "elsewhere", root / "data"));
  EXPECT_TRUE(holds_dir(root.path(), root / "data"));
  EXPECT_TRUE(holds_dir(root / "elsewhere", root / "missing"));
}

TEST(DirSet, KnowsDirectoriesByIdentity) {
  TempFolder root;
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root / "a", root / "alias");
  const fs::path paths[] = {root / "alias", root / "missing"};
  DirSet set(paths);
  const auto a = id_of(root / "a");
  EXPECT_TRUE(set.contains(a.device, a.inode));
  const auto r = id_of(root.path());
  EXPECT_FALSE(set.contains(r.device, r.inode));
}

TEST(RemovePartFile, Outcomes) {
  Layout l;
  const std::string device = "0123456789abcdef0123456789abcdef";
  write_file(l.dl() / "a" / "photo.jpg.01234567.holvane.part", "part");
  write_file(l.dl() / "a" / "kept.jpg", "keep");
  fs::create_symlink(l.dl() / "a" / "kept.jpg", l.dl() / "a" / "linked.jpg.01234567.holvane.part");
  fs::create_directory(l.dl() / "a" / "dir.jpg.01234567.holvane.part");
  write_file(l.dl() / "short.jpg.abc.holvane.part", "");

  struct Case {
    fs::path folder;
    std::string device;
    std::string relative;
    std::string want;  // "removed", "nothing" or a reason code
  };
  const Case cases[] = {
      {l.dl(), device, "a/photo.jpg", "removed"},
      {l.dl(), device, "a/photo.jpg", "nothing"},
      {l.dl(), device, "a/linked.jpg", "removed"},
      {l.dl(), "abc", "short.jpg", "removed"},
      {l.dl(), device, "a/dir.jpg", "path_blocked"},
      {l.dl(), device, "gone/photo.jpg", "nothing"},
      {l.root / "deleted", device, "a/photo.jpg", "nothing"},
      {l.dl(), device, "a/../photo.jpg", "unsafe_path"},
      {l.dl(), device, "link/photo.jpg", "unsafe_path"},
      {l.dl(), device, "file/photo.jpg", "path_blocked"},
      {l.dl(), "x/../../", "a/photo.jpg", "unsafe_path"},  // the id is part of the name
  };
  for (const auto& c : cases) {
    auto got = remove_part_file(c.folder, l.forbidden(), c.device, c.relative);
    const std::string text = got ? (*got ? "removed" : "nothing") : refusal_reason(got.error());
    EXPECT_EQ(text, c.want) << c.relative;
  }
  EXPECT_EQ(read_file(l.dl() / "a" / "kept.jpg"), "keep");  // the link's target stays
}

class Place : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir());
    walked_ = open_target();
  }
  fs::path dir() const { return root_ / "dl"; }
  WalkedDir open_target() {
    auto walked = walk_dirs(root_.path(), std::vector<std::string>{"dl"}, FolderIdentity{}, false);
    EXPECT_TRUE(walked);
    return std::move(*walked);
  }
  // Writes a partial file and places it as `final_name`.
  std::expected<std::string, WriteRefusal> put(std::string_view content, std::string_view final_name,
                                               bool from_index = false) {
    write_file(dir() / "part", content);
    const std::string sha = sha_hex(content);
    const PlannedContent planned{content.size(), sha, from_index};
    const TargetLook look = look_at_target(planned, walked_, final_name);
    std::lock_guard lock(placing_lock());
    return place(planned, walked_, "part", final_name, look);
  }

  TempFolder root_;
  WalkedDir walked_;
};

TEST_F(Place, NumbersNamesAndKeepsIdenticalFiles) {
  EXPECT_EQ(put("one", "photo.jpg").value_or("?"), "photo.jpg");
  EXPECT_EQ(put("one", "photo.jpg").value_or("?"), "photo.jpg");  // identical: kept
  EXPECT_EQ(put("two", "photo.jpg").value_or("?"), "photo (2).jpg");  // same size, other hash
  EXPECT_EQ(put("three", "photo.jpg").value_or("?"), "photo (3).jpg");  // other size
  EXPECT_EQ(put("two", "photo.jpg").value_or("?"), "photo (4).jpg");  // only the plain name is compared
  fs::create_directory(dir() / "folder.txt");
  EXPECT_EQ(put("d", "folder.txt").value_or("?"), "folder (2).txt");
  EXPECT_EQ(put("h", ".hidden").value_or("?"), ".hidden");
  EXPECT_EQ(put("h2", ".hidden").value_or("?"), ".hidden (2)");

  EXPECT_EQ(read_file(dir() / "photo.jpg"), "one");
  EXPECT_EQ(read_file(dir() / "photo (2).jpg"), "two");
  EXPECT_EQ(read_file(dir() / "photo (3).jpg"), "three");
  EXPECT_FALSE(fs::exists(dir() / "part"));
}

TEST_F(Place, AFileChangedAfterItWasHashedIsNotTakenForIdentical) {
  write_file(dir() / "photo.jpg", "same");
  const std::string sha = sha_hex("same");
  const PlannedContent planned{4, sha, false};
  const TargetLook look = look_at_target(planned, walked_, "photo.jpg");
  EXPECT_TRUE(look.identical);
  // Same size, other content, written after the look: the look no longer describes it.
  fs::remove(dir() / "photo.jpg");
  write_file(dir() / "photo.jpg", "diff");
  fs::last_write_time(dir() / "photo.jpg", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(dir() / "part", "same");
  std::lock_guard lock(placing_lock());
  EXPECT_EQ(place(planned, walked_, "part", "photo.jpg", look).value_or("?"), "photo (2).jpg");
  EXPECT_EQ(read_file(dir() / "photo.jpg"), "diff");
  EXPECT_EQ(read_file(dir() / "photo (2).jpg"), "same");
}

TEST_F(Place, AnUnreadableFileOfThePlannedSizeFailsThePlacing) {
  struct Case {
    std::string existing;
    bool from_index;
    std::string want;  // the placed name, or the reason code of the failure
  };
  const Case cases[] = {
      {"same", false, "io:permission denied"},
      {"longer", false, "photo (2).jpg"},  // another size: not read at all
      {"same", true, "photo.jpg"},         // replaced without being read
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directory(dir());
    walked_ = open_target();
    write_file(dir() / "photo.jpg", c.existing);
    ::chmod((dir() / "photo.jpg").c_str(), 0);
    std::expected<std::string, WriteRefusal> got;
    bool dropped = false;
    // Without these root reads any file whatever its mode.
    std::thread([&] {
      dropped = drop_thread_capabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
      if (dropped) got = put("mine", "photo.jpg", c.from_index);
    }).join();
    ASSERT_TRUE(dropped) << "cannot drop the capabilities that read any file";
    EXPECT_EQ(got ? *got : refusal_reason(got.error()), c.want) << c.existing << " " << c.from_index;
    if (!got) {
      EXPECT_EQ(read_file(dir() / "part"), "mine");  // left where it was
      EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);  // no numbered name taken
    }
  }
}

TEST_F(Place, LinksAtTheTargetAreNeitherFollowedNorReplaced) {
  write_file(root_ / "outside.txt", "outside");
  fs::create_symlink(root_ / "outside.txt", dir() / "a.txt");
  EXPECT_EQ(put("new", "a.txt").value_or("?"), "a (2).txt");
  EXPECT_EQ(read_file(root_ / "outside.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(dir() / "a.txt"));

  // The same size and content behind the link does not count as an identical file either.
  EXPECT_EQ(put("outside", "a.txt").value_or("?"), "a (3).txt");
}

TEST_F(Place, NamesThatLeaveTheDirectoryAreRefused) {
  fs::create_directory(root_ / "outside");
  write_file(dir() / "part", "mine");
  const std::string sha = sha_hex("mine");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"part", "../outside/f.txt"}, {"part", ".."}, {"part", ""}, {"../dl/part", "f.txt"}};
  for (const auto& [part, final_name] : cases) {
    auto got = place(PlannedContent{4, sha, false}, walked_, part, final_name, TargetLook{});
    EXPECT_EQ(outcome(got), "unsafe_path") << part << " " << final_name;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(read_file(dir() / "part"), "mine");
}

TEST_F(Place, FromIndexReplacesTheEarlierFile) {
  write_file(dir() / "doc.pdf", "earlier");
  EXPECT_EQ(put("later", "doc.pdf", true).value_or("?"), "doc.pdf");
  EXPECT_EQ(read_file(dir() / "doc.pdf"), "later");
}

TEST_F(Place, FailsWhenEveryNumberedNameIsTaken) {
  write_file(dir() / "x.bin", "other");
  for (int n = 2; n <= 1000; ++n) write_file(dir() / ("x (" + std::to_string(n) + ").bin"), "");
  auto got = put("mine", "x.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(refusal_reason(got.error()), "io:other error");
  EXPECT_EQ(std::get<WriteRefusal::Io>(got.error().value).error.display(), "no free name for a received file");
  EXPECT_EQ(read_file(dir() / "part"), "mine");  // left where it was
}

TEST_F(Place, NameTakenBetweenCheckAndRenameIsNotOverwritten) {
  write_file(root_ / "victim", "victim");
  ScopedHook hook([&](std::string_view point, std::string_view name) {
    if (point == "place" && name == "race.jpg") fs::create_symlink(root_ / "victim", dir() / "race.jpg");
  });
  EXPECT_EQ(put("mine", "race.jpg").value_or("?"), "race (2).jpg");
  EXPECT_EQ(read_file(root_ / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(dir() / "race.jpg"));
  EXPECT_EQ(read_file(dir() / "race (2).jpg"), "mine");
}

TEST_F(Place, UsesTheWalkedDirectoryEvenWhenItsPathIsSwapped) {
  write_file(dir() / "part", "mine");
  fs::create_directory(root_ / "elsewhere");
  fs::rename(dir(), root_ / "walked");
  fs::create_directory_symlink(root_ / "elsewhere", dir());
  const std::string sha = sha_hex("mine");
  auto got = place(PlannedContent{4, sha, false}, walked_, "part", "f.txt", TargetLook{});
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ(read_file(root_ / "walked" / "f.txt"), "mine");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(HashOf, HashesTheWholeFileFromTheStart) {
  TempFolder dir;
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {big, sha_hex(big)},
  };
  for (const auto& [content, want] : cases) {
    write_file(dir / "f", content);
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), 1, SEEK_SET);
    EXPECT_EQ(hash_of(fd.get()).value_or("?"), want) << content.size();
  }
  EXPECT_FALSE(hash_of(-1));
}

TEST(SetModifiedLogged, SetsOnlyTheModificationTime) {
  TempFolder dir;
  write_file(dir / "f", "x");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  struct stat before;
  ASSERT_EQ(::fstat(fd.get(), &before), 0);

  set_modified_logged(fd.get(), std::nullopt);
  set_modified_logged(fd.get(), holvane_base::TimePoint{1'600'000'000, 250});
  struct stat after;
  ASSERT_EQ(::fstat(fd.get(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 250);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  holvane_base::log::ScopedCapture log;
  set_modified_logged(-1, holvane_base::TimePoint{1, 0});
  auto events = log.with_message("cannot set the modification time of a received file");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, holvane_base::log::Level::Debug);
  EXPECT_TRUE(events[0].field("kind").has_value());
}

TEST(MarksAsDownloaded, MatchesTheLastExtensionIgnoringAsciiCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Setup.EXE", true}, {"report.docx", true}, {".exe", true}, {"a.tar.zip", true}, {"x.settingcontent-ms", true},
      {"photo.jpg", false}, {"README", false}, {"archive.", false}, {"notes.txt", false}, {"zip", false},
  };
  for (const auto& [name, marked] : cases) EXPECT_EQ(marks_as_downloaded(name), marked) << name;
}

TEST(SyncFolder, SyncsOrReportsTheError) {
  TempFolder dir;
  EXPECT_TRUE(sync_folder(dir.path()));
  auto missing = sync_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(RefusalReason, Codes) {
  using R = WriteRefusal;
  const std::pair<WriteRefusal, std::string> cases[] = {
      {R{R::Index{holvane_server::index::IndexError{holvane_server::index::IndexError::Closed{}}}}, "index_failed"},
      {R{R::NoFolder{}}, "no_folder"},
      {R{R::UnsafePath{}}, "unsafe_path"},
      {R{R::PathBlocked{}}, "path_blocked"},
      {R{R::BadOffset{}}, "bad_offset"},
      {R{R::Io{IoError::from_errno(ENOSPC)}}, "io:no storage space"},
      {R{R::Io{IoError::from_errno(EACCES)}}, "io:permission denied"},
  };
  for (const auto& [refusal, code] : cases) EXPECT_EQ(refusal_reason(refusal), code);
}

namespace {

using test_support::VolumeKind;

// What each file system a folder may lie on is known to hold: FAT (here through its FUSE driver)
// no file of 4 GiB or more; the others nothing an offered file could reach.
class LargestFile : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(LargestFile, IsKnownForFatOnly) {
  test_support::LoopVolume volume(GetParam());
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  const fs::path folder = volume.path() / "Phone";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::optional<uint64_t> expected =
      GetParam() == VolumeKind::Fat32 ? std::optional<uint64_t>(4'294'967'295) : std::nullopt;
  EXPECT_EQ(holvane_server::folder::largest_file(folder), expected);
  EXPECT_EQ(holvane_server::folder::largest_file(volume.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Volumes, LargestFile,
                         ::testing::Values(VolumeKind::Fat32, VolumeKind::Exfat, VolumeKind::Ntfs, VolumeKind::Btrfs,
                                           VolumeKind::Xfs),
                         [](const auto& info) { return std::string(test_support::volume_name(info.param)); });

TEST(LargestFileOf, TmpfsAndAMissingFolderHaveNoLimit) {
  // tmpfs holds large files although the C library's pathconf answers 32 bits for it.
  EXPECT_EQ(holvane_server::folder::largest_file("/dev/shm"), std::nullopt);
  TempFolder dir;
  EXPECT_EQ(holvane_server::folder::largest_file(dir.path()), std::nullopt);
  EXPECT_EQ(holvane_server::folder::largest_file(dir / "missing"), std::nullopt);
}

}  // namespace

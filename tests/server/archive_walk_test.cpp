/*
 * Runs the archive walk and the clean-up after deletion on real temporary trees. Each walk test
 * builds a tree, passes the root, the identity of a data folder and a set of excluded folders,
 * then compares the names taken in order and, in most tests, the skipped count. The last test
 * starts from the other end: it deletes files itself and hands over the list, so that only the
 * removal of folders is left to check.
 */
#include "server/archive/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/archive/deletion.hpp"
#include "server/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = holvane_server::archive;
using holvane_server::folder::DirSet;
using holvane_server::folder::FolderIdentity;

// Identifies a folder by device and inode, not by path. stat follows links, so a link to a folder
// gives the id of its target.
FolderIdentity id_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Keeps the order of the walk, so comparing the result with a list also checks the sorting.
std::vector<std::string> relative_names(const archive::Walked& walked) {
  std::vector<std::string> out;
  for (const auto& t : walked.files) out.push_back(archive::entry_name(t));
  return out;
}

void put(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  write_file(p, content);
}

TEST(ArchiveWalk, TakesUsableFilesInComponentOrder) {
  TempFolder root;
  TempFolder data;
  put(root / "a" / "b");
  put(root / "a-c");
  put(root / ".thumbnails" / "a.jpg");
  put(root / "photo.jpg.0123abcd.holvane.part");
  put(root / "PHOTO.JPG.0123ABCD.HOLVANE.PART");
  put(root / "x.holvane.partial");
  put(root / "notes:1.txt");
  put(root / "back\\slash.txt");
  put(root / "tab\there.txt");
  put(root / "del\x7f.txt");
  put(root / "bad\xff.txt");
  put(root / ".bad\xff");
  fs::create_symlink(root / "a-c", root / "link-file");
  fs::create_directory_symlink(root / "a", root / "link-dir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Folders the walk stays out of: another device's folder and an archives folder.
  put(root / "other" / "o.jpg");
  put(root / "arch" / "z.zip");

  const fs::path excluded_paths[] = {root / "other", root / "arch"};
  const DirSet excluded(excluded_paths);
  auto walked = archive::walk(root.path(), id_of(data.path()), excluded);
  ASSERT_TRUE(walked.has_value());
  // Comparing whole strings would put "a-c" before "a/b", because '-' (0x2D) sorts below '/'
  // (0x2F). By component, "a" comes before "a-c".
  EXPECT_EQ(relative_names(*walked), (std::vector<std::string>{"a/b", "a-c", "x.holvane.partial"}));
  // Not everything left out is counted: seventeen entries were made for the walk to judge, three
  // are taken and six count as skipped.
  EXPECT_EQ(walked->skipped, 6u);
  EXPECT_FALSE(walked->limit.has_value());
  EXPECT_EQ(walked->files[0].path, root / "a" / "b");
  EXPECT_EQ(walked->files[0].meta.size, 1u);
}

TEST(ArchiveWalk, NeverEntersTheDataFolder) {
  TempFolder root;
  put(root / "data" / "index.sqlite");
  put(root / "keep.jpg");
  const DirSet none(std::span<const fs::path>{});
  // The excluded set is empty and the data folder lies inside the root, so its identity alone has
  // to keep index.sqlite out.
  auto walked = archive::walk(root.path(), id_of(root / "data"), none);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(relative_names(*walked), std::vector<std::string>{"keep.jpg"});
}

TEST(ArchiveWalk, RelativePathLimit) {
  TempFolder root;
  TempFolder data;
  // 20 folders of 200 bytes and their separators take 4,020 bytes.
  // The absolute path is longer than PATH_MAX: everything is made through descriptors.
  int dir = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Each round makes one folder below the last and moves the descriptor down, so no call sees more
  // than one 200-byte name. O_PATH is enough, as the descriptor only serves as a base for the *at
  // calls.
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string(199, 'd') + static_cast<char>('a' + i);
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(dir);
    dir = next;
  }
  auto make = [&](size_t length) {
    const int fd = ::openat(dir, std::string(length, 'f').c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  make(76);  // 4,096 bytes
  make(77);  // 4,097 bytes
  ::close(dir);
  const DirSet none(std::span<const fs::path>{});
  auto walked = archive::walk(root.path(), id_of(data.path()), none);
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->files.size(), 1u);
  // 4,020 + 76 = 4,096 bytes is still taken. One byte more is skipped and counted, without failing
  // the walk.
  EXPECT_EQ(walked->files[0].components.back().size(), 76u);
  EXPECT_EQ(walked->skipped, 1u);
}

TEST(ArchiveWalk, UnlistableFolders) {
  TempFolder root;
  TempFolder data;
  const DirSet none(std::span<const fs::path>{});
  // A root that cannot be listed fails the whole walk. Further down, a closed subfolder costs one
  // skip and one log line, and its siblings are still taken.
  auto missing = archive::walk(root / "missing", id_of(data.path()), none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason, 2);

  // Permission bits do not stop root, so chmod 0 would close nothing. The check stands here so
  // that the missing-root part runs for root too.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  put(root / "closed" / "a.jpg");
  put(root / "open" / "b.jpg");
  ASSERT_EQ(::chmod((root / "closed").c_str(), 0), 0);
  holvane_base::log::ScopedCapture logs;
  auto walked = archive::walk(root.path(), id_of(data.path()), none);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(relative_names(*walked), std::vector<std::string>{"open/b.jpg"});
  EXPECT_EQ(walked->skipped, 1u);
  EXPECT_EQ(logs.with_message("cannot list a folder to archive").size(), 1u);
}

// Removing a/b/c empties a/b, and that in turn empties a, so the order must be deepest first. x/b
// stays because of keep.txt, and y/e stays although it is empty, because no deleted file was in
// it.
TEST(ArchiveDeletion, EmptiedFoldersGoDeepestFirst) {
  TempFolder root;
  TempFolder data;
  put(root / "a/b/c/f.jpg");
  put(root / "a/b/g.jpg");
  put(root / "a/h.jpg");
  put(root / "x/b/f.jpg");
  put(root / "x/b/keep.txt");
  fs::create_directories(root / "y/e");
  put(root / "y/i.jpg");
  // Sized up front, because deleted holds pointers into this vector and growing it would
  // invalidate them.
  std::vector<archive::Taken> files(5);
  const char* names[][4] = {{"a", "b", "c", "f.jpg"}, {"a", "b", "g.jpg"}, {"a", "h.jpg"}, {"x", "b", "f.jpg"}, {"y", "i.jpg"}};
  // The rows of names are padded with null pointers up to four, so the real lengths are needed to
  // keep a null out of the components.
  const size_t counts[] = {4, 3, 2, 3, 2};
  std::vector<const archive::Taken*> deleted;
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].components.assign(names[i], names[i] + counts[i]);
    fs::remove(root.path() / archive::entry_name(files[i]));
    deleted.push_back(&files[i]);
  }
  archive::remove_emptied_folders(root.path(), id_of(data.path()), deleted);
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "x/b/keep.txt"));
  EXPECT_TRUE(fs::exists(root / "y/e"));
  EXPECT_TRUE(fs::exists(root.path()));
}

}  // namespace

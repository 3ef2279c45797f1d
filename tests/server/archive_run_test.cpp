/*
 * Runs whole archive jobs on real folders and a real index, then checks the outcome, the files
 * left on disk, the zip as Python reads it and the index rows. A run packs the files below the
 * download folder, records their content, and then deletes the originals and the folders this
 * empties. Hooks called before each copy and each deletion let a test change the folder in the
 * middle of a run. They are global, so TearDown clears them. The last suite repeats the main path
 * on mounted volumes of other kinds.
 */
#include "server/archive/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "server/archive/deletion.hpp"
#include "server/archive/walk.hpp"
#include "server/archive/zip.hpp"
#include "server/archive_fixture.hpp"
#include "server/folder.hpp"
#include "harness_fixture.hpp"
#include "server/sync/receive.hpp"
#include "support/loop_volume.hpp"
#include "support/mounts.hpp"

namespace {

using holvane_core::archive::ArchiveOutcome;
namespace archive = holvane_server::archive;

// Returns standard output and error together. *status gets the wait status from pclose, which is 0
// only when the command ended with exit code 0. If the pipe cannot be opened the text is empty and
// *status keeps the caller's value.
std::string run_command(const std::string& command, int* status = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Comes after reading to the end, since pclose waits for the command, and a command blocked on a
  // full pipe would not finish.
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

// The line break belongs to the comparison, because echo ends its output with one.
bool have(const char* tool) { return run_command(std::string("command -v ") + tool + " >/dev/null && echo yes") == "yes\n"; }

std::string sha_hex(std::string_view data) {
  return holvane_base::hex_lower(holvane_base::sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
}

// The same seed gives the same bytes on every run, as the generator's sequence is fixed by the C++
// standard. Such data barely compresses, so the archive holds about as much as the file.
std::string noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// UTIME_OMIT leaves the access time alone, and a link is changed itself, not its target. The
// ASSERT ends only this helper, not the calling test.
void set_mtime(const fs::path& p, int64_t secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A folder that does not exist gives an empty list, because the error code is ignored. Sorted,
// since a directory is read in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// The archive's entries as Python's zipfile reads them.
nlohmann::json python_entries(const fs::path& zip) {
  // A second zip implementation keeps the writer from being tested against its own reader. z.read
  // also verifies each entry's checksum, and the upper 16 bits of external_attr hold the Unix
  // mode.
  const std::string script =
      "import json,sys,zipfile,hashlib\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([dict(name=i.filename,time=list(i.date_time),mode=i.external_attr>>16,flags=i.flag_bits,"
      "method=i.compress_type,system=i.create_system,sha=hashlib.sha256(z.read(i)).hexdigest()) for i in z.infolist()]))\n";
  // Two levels above the zip, next to the archives folder, so the script does not turn up in the
  // folder listings the tests compare.
  const fs::path py = zip.parent_path().parent_path() / "read.py";
  write_file(py, script);
  int status = 0;
  const std::string out = run_command("python3 " + shell_quoted(py.native()) + " " + shell_quoted(zip.native()), &status);
  EXPECT_EQ(status, 0) << out;
  // With exceptions off, text that is not JSON gives a discarded value, which fails the callers'
  // is_array check.
  return nlohmann::json::parse(out, nullptr, false);
}

class ArchiveRun : public ArchiveFolders {
 public:
  // Hooks left set would run in the next test, with pointers to objects of this one.
  void TearDown() override {
    archive::before_copy_hook = nullptr;
    archive::before_delete_hook = nullptr;
  }
  // Runs in the calling thread with the job as it is now, so a test may change the job between two
  // runs.
  ArchiveOutcome go() { return archive::run(job, *shared); }
  fs::path archive_file() const { return archives / job.file_name; }
};

TEST_F(ArchiveRun, PacksVerifiesDeletesAndRecords) {
  const std::string photo = noise(300'000, 1);
  put("DCIM/Camera/IMG_1.jpg", photo);
  put("DCIM/Zoë.jpg", "zoe");
  put("notes.txt", std::string(5000, 'n'));
  put("empty.txt", "");
  ::chmod((download / "notes.txt").c_str(), 0600);
  set_mtime(download / "DCIM/Camera/IMG_1.jpg", 1710072059);  // 2024-03-10 12:00:59 UTC
  put(".hidden/skip.jpg", "hidden");
  put("bad:name.txt", "counted");
  disk->set(uint64_t{3'000'000'000});

  holvane_base::log::ScopedCapture logs;
  const ArchiveOutcome outcome = go();
  const auto* archived = std::get_if<ArchiveOutcome::Archived>(&outcome.value);
  ASSERT_NE(archived, nullptr) << outcome.value.index();
  // Four files with 300000 + 3 + 5000 + 0 = 305003 bytes. The 1 is bad:name.txt, which is counted
  // but not packed; the file in .hidden is not counted at all.
  EXPECT_EQ(*archived, (ArchiveOutcome::Archived{4, 300'000 + 3 + 5000, 0, 1, 0}));
  ASSERT_EQ(logs.with_message("archived a download folder").size(), 1u);

  // Originals gone, their emptied folders too; the hidden and unusable names stay.
  EXPECT_EQ(names_in(download), (std::vector<std::string>{".hidden", "bad:name.txt"}));
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{job.file_name}));

  const nlohmann::json entries = python_entries(archive_file());
  ASSERT_TRUE(entries.is_array()) << entries;
  ASSERT_EQ(entries.size(), 4u);
  // Also the expected order of the entries: sorted by byte value, where capitals come before small
  // letters.
  const std::vector<std::string> names = {"DCIM/Camera/IMG_1.jpg", "DCIM/Zoë.jpg", "empty.txt", "notes.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i]["name"], names[i]);
    // notes.txt was set to 0600 above and still gets 0644: the archive does not carry over the
    // permissions of the original.
    EXPECT_EQ(entries[i]["mode"], 0100644);
    // Deflate is used for every entry, even for the empty file.
    EXPECT_EQ(entries[i]["method"], 8);
    EXPECT_EQ(entries[i]["system"], 3);
    // Bit 0x800 says that the name is UTF-8. It is set only for the name that is not plain ASCII.
    EXPECT_EQ((entries[i]["flags"].get<int>() & 0x800) != 0, names[i] == "DCIM/Zoë.jpg");
  }
  // 12:00:59 UTC plus the job's 120 minutes is 14:00:59. Zip times count in steps of two seconds,
  // so 59 becomes 58.
  EXPECT_EQ(entries[0]["time"], nlohmann::json::parse("[2024,3,10,14,0,58]"));
  EXPECT_EQ(entries[0]["sha"], sha_hex(photo));
  EXPECT_EQ(entries[2]["sha"], sha_hex(""));

  if (have("unzip")) {
    int status = 0;
    const std::string out = run_command("unzip -t " + shell_quoted(archive_file().native()), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
  // undeletable_in is null for a file whose original is gone, so all four must have it empty.
  EXPECT_EQ(index_sql(*index, "SELECT count(*) FROM archived WHERE undeletable_in IS NULL"), "4\n");
  EXPECT_EQ(index_sql(*index, "SELECT count(*) FROM archived WHERE sha256 = '" + sha_hex(photo) + "' AND size = 300000"),
            "1\n");
}

TEST_F(ArchiveRun, AFileChangedDuringTheCopyIsLeftOutAndKept) {
  put("a.txt", "first");
  const fs::path grows = put("b.txt", "second");
  put("c.txt", "third");
  // Static so that the hook's lambda can use it without a capture.
  static fs::path target;
  target = grows;
  archive::before_copy_hook = [](const archive::Taken& file) {
    if (file.path != target) return;
    // The file grows after the walk noted it and before its copy begins.
    FILE* f = std::fopen(file.path.c_str(), "ab");
    std::fputs("+", f);
    std::fclose(f);
  };
  const ArchiveOutcome outcome = go();
  // "first" and "third" make 10 bytes. The changed file is the 1: it is missing from the archive,
  // and for that reason it must not be deleted.
  EXPECT_EQ(outcome, (ArchiveOutcome{ArchiveOutcome::Archived{2, 10, 0, 1, 0}}));
  EXPECT_EQ(read_file(grows), "second+");
  EXPECT_EQ(names_in(download), (std::vector<std::string>{"b.txt"}));
  const nlohmann::json entries = python_entries(archive_file());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "a.txt");
  EXPECT_EQ(entries[1]["name"], "c.txt");
}

// A file whose content an earlier archive holds is not packed again, and is deleted.
TEST_F(ArchiveRun, AKeptFileHeldByAnEarlierArchiveIsNotPackedAgain) {
  put("one.jpg", "kept content");
  ASSERT_TRUE(std::holds_alternative<ArchiveOutcome::Archived>(go().value));
  // The file comes back (its removal had failed) and its content is flagged as kept.
  put("sub/one copy.jpg", "kept content");
  // Makes by hand the state a failed deletion leaves: undeletable_in names the archive that holds
  // the content of the file still lying in the download folder.
  index_sql(*index, "UPDATE archived SET undeletable_in = '" + archive_file().native() + "'");

  job.serial = 8;
  const ArchiveOutcome outcome = go();
  // Nothing was packed and the 1 stands for the kept file, found by its content although its name
  // and folder are new. The emptied folder "sub" goes with it.
  EXPECT_EQ(outcome, (ArchiveOutcome{ArchiveOutcome::NothingToArchive{0, 0, 1}}));
  EXPECT_EQ(names_in(download), std::vector<std::string>{});
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{job.file_name}));
  EXPECT_EQ(index_sql(*index, "SELECT count(*) FROM archived WHERE undeletable_in IS NOT NULL"), "0\n");

  // Flagged again, but the archive no longer holds it: packed into a new archive.
  put("one.jpg", "kept content");
  index_sql(*index, "UPDATE archived SET undeletable_in = '" + archive_file().native() + "'");
  // Ten bytes cannot hold a zip, so the flag now names an archive without the file. Deleting the
  // file on the strength of the flag alone would lose its last copy.
  ASSERT_EQ(::truncate(archive_file().c_str(), 10), 0);
  holvane_base::log::ScopedCapture logs;
  const ArchiveOutcome again = go();
  EXPECT_EQ(again, (ArchiveOutcome{ArchiveOutcome::Archived{1, 12, 0, 0, 0}}));
  EXPECT_EQ(logs.with_message("an earlier archive no longer holds a kept file; archiving it again").size(), 1u);
  // The damaged archive keeps its name and the new one takes the next free number. "(2)" sorts
  // first because a space comes before a dot.
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{"Phone-2024-03 (2).zip", job.file_name}));
}

// Swaps during deletion are never followed, and nothing outside the download folder is touched.
TEST_F(ArchiveRun, SwapsDuringDeletionAreNeverFollowed) {
  TempFolder outside;
  write_file(outside / "f.jpg", "outside");
  write_file(outside / "g.jpg", "outside");
  put("a/f.jpg", "inside f");
  put("g.jpg", "inside g");
  put("h.jpg", "inside h");
  static const TempFolder* out = nullptr;
  static fs::path root;
  out = &outside;
  root = download;
  // Runs between the decision to delete a file and its removal, the moment at which a check by
  // path would be out of date.
  archive::before_delete_hook = [](const archive::Taken& file) {
    const std::string name = archive::entry_name(file);
    if (name == "a/f.jpg") {
      // The folder moves aside and a link to the outside takes its place.
      fs::rename(root / "a", root / "a-moved");
      fs::create_directory_symlink(out->path(), root / "a");
    } else if (name == "g.jpg") {
      fs::rename(root / "g.jpg", root / "g-moved.jpg");
      fs::create_symlink(out->path() / "g.jpg", root / "g.jpg");
    } else if (name == "h.jpg") {
      fs::remove(root / "h.jpg");
      fs::create_directory(root / "h.jpg");
    }
  };
  const ArchiveOutcome outcome = go();
  // Three files of 8 bytes are packed. Two could not be deleted, g.jpg and h.jpg, as neither name
  // leads to the packed file any more; a/f.jpg was still reached through its moved folder.
  EXPECT_EQ(outcome, (ArchiveOutcome{ArchiveOutcome::Archived{3, 24, 2, 0, 0}}));
  EXPECT_EQ(read_file(outside / "f.jpg"), "outside");
  EXPECT_EQ(read_file(outside / "g.jpg"), "outside");
  EXPECT_TRUE(fs::is_symlink(download / "g.jpg"));
  // symlink_status does not follow links, so a link to a folder would not pass for the folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(download / "h.jpg")));
  // The walked file itself went, from where its folder now is.
  EXPECT_FALSE(fs::exists(download / "a-moved/f.jpg"));
  EXPECT_EQ(read_file(download / "g-moved.jpg"), "inside g");
}

TEST_F(ArchiveRun, TheClosingFlagStopsTheRunWithoutATemporary) {
  put("a.txt", "a");
  put("b.txt", "b");
  static holvane_server::index::Index* closing = nullptr;
  closing = index.get();
  // The index closes after the walk and before the first file is copied, so the run meets the
  // closed index while it is packing.
  archive::before_copy_hook = [](const archive::Taken&) { closing->close(); };
  holvane_base::log::ScopedCapture logs;
  EXPECT_EQ(go(), (ArchiveOutcome{ArchiveOutcome::Failed{7}}));
  const auto lines = logs.with_message("cannot archive a download folder");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("reason"), "list_failed");
  // The run made the archives folder and removes it again, temporary and all.
  EXPECT_FALSE(fs::exists(archives));
  EXPECT_EQ(names_in(download), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// Only a regular file whose name has exactly 16 lower-case hex digits counts as a leftover.
// Capitals, a shorter number and a folder with a fitting name all stay. The cleaning happens even
// though there is nothing to archive.
TEST_F(ArchiveRun, LeftoversOfAnInterruptedRunAreRemoved) {
  fs::create_directory(archives);
  write_file(archives / ".holvane-archive-00000000000000ff.tmp", "half");
  write_file(archives / ".holvane-archive-00000000000000FF.tmp", "other");
  write_file(archives / ".holvane-archive-ff.tmp", "other");
  fs::create_directory(archives / ".holvane-archive-0000000000000abc.tmp");
  EXPECT_EQ(go(), (ArchiveOutcome{ArchiveOutcome::NothingToArchive{0, 0, 0}}));
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{".holvane-archive-00000000000000FF.tmp",
                                                          ".holvane-archive-0000000000000abc.tmp",
                                                          ".holvane-archive-ff.tmp"}));
}

// One more set of folders inside a test.
struct Sandbox : ArchiveRun {
  // Makes the class concrete so that a test can create it as a local object. googletest does not
  // drive such an object, so the test calls SetUp and TearDown itself.
  void TestBody() override {}
};

TEST_F(ArchiveRun, FailureCodes) {
  struct Case {
    const char* what;
    // Runs after SetUp and after keep.jpg is written, so it spoils a set of folders that would
    // otherwise be archived.
    std::function<void(Sandbox&)> arrange;
    uint8_t code;
  };
  // The disk case is one byte below two billion although keep.jpg has only 7 bytes, so the limit
  // is a reserve and not the size of the files.
  const std::vector<Case> cases = {
      {"download folder is a file", [](Sandbox& t) { t.job.folder = t.base / "file"; write_file(t.job.folder, "x"); }, 2},
      {"download folder inside the data folder",
       [](Sandbox& t) { t.job.folder = t.data / "inner"; fs::create_directory(t.job.folder); }, 2},
      {"download folder holds the data folder", [](Sandbox& t) { t.job.folder = t.base.path(); }, 3},
      {"archives folder is a file", [](Sandbox& t) { write_file(t.archives, "x"); }, 1},
      {"archives folder is another device's folder",
       [](Sandbox& t) {
         fs::create_directory(t.archives);
         t.job.other_folders = {t.archives};
       },
       1},
      {"archives folder inside the download folder", [](Sandbox& t) { t.job.archives = t.download / "arch"; }, 1},
      {"archives folder's parent missing", [](Sandbox& t) { t.job.archives = t.base / "none" / "arch"; }, 0},
      {"not enough space for a few small files", [](Sandbox& t) { t.disk->set(uint64_t{1'999'999'999}); }, 4},
      {"recording fails",
       [](Sandbox& t) {
         // Makes every insert into the table fail, so the run fails at recording, before an
         // original may be deleted.
         index_sql(*t.index, "CREATE TRIGGER refuse BEFORE INSERT ON archived BEGIN SELECT RAISE(ABORT, 'no'); END;");
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox t;
    t.SetUp();
    t.put("keep.jpg", "content");
    c.arrange(t);
    EXPECT_EQ(t.go(), (ArchiveOutcome{ArchiveOutcome::Failed{c.code}}));
    // The rule common to all codes: a run that fails keeps the originals.
    EXPECT_EQ(read_file(t.download / "keep.jpg"), "content");
    // With code 7 this shows that an archive which could not be recorded does not stay behind. The
    // cases with code 1 are left out of this check.
    if (c.code != 1) {
      EXPECT_FALSE(fs::exists(t.archives / t.job.file_name));
    }
    t.TearDown();
  }
}

// A download folder that is a mount point of the file-system table with nothing mounted on it holds
// only what was left on the file system underneath: it is unavailable, and no archives folder is
// made beside it.
TEST_F(ArchiveRun, AFolderWhoseDriveIsNotMountedIsUnavailable) {
  put("keep.jpg", "content");
  // Declares the download folder as a mount point while nothing is mounted there; the folder
  // itself exists and can be read.
  test_support::TestFstab fstab(base.path(), "UUID=0b5e35b6-0000-4000-8000-000000000003 " + download.native() + " ext4 noauto 0 2\n");
  if (!fstab.bound()) GTEST_SKIP() << fstab.error();
  EXPECT_EQ(go(), (ArchiveOutcome{ArchiveOutcome::Failed{2}}));
  EXPECT_EQ(read_file(download / "keep.jpg"), "content");
  EXPECT_FALSE(fs::exists(archives));
}

TEST_F(ArchiveRun, EmptyFolderEndsWithNothingAndTouchesNothing) {
  // A partial file of an upload is neither packed nor counted nor deleted, so the folder is
  // treated as empty.
  put("x.jpg.0123abcd.holvane.part", "partial");
  EXPECT_EQ(go(), (ArchiveOutcome{ArchiveOutcome::NothingToArchive{0, 0, 0}}));
  EXPECT_FALSE(fs::exists(archives));
}

TEST_F(ArchiveRun, IndexRowsOfDeletedFilesAreForgotten) {
  const std::string content = "photo bytes";
  put("DCIM/p.jpg", content);
  const auto dev = device_id('a');
  // The row names the file by its path below the download folder, which is how the run finds it
  // again after the deletion.
  ASSERT_TRUE(index->record_file(dev, {"/sdcard/DCIM/p.jpg", "DCIM/p.jpg", sha_hex(content), content.size()}).has_value());
  // A row whose path cannot be judged stays; so does one whose file is still there.
  ASSERT_TRUE(index->record_file(dev, {"/sdcard/odd", "a/../b", sha_hex(content), content.size()}).has_value());
  holvane_base::log::ScopedCapture logs;
  ASSERT_TRUE(std::holds_alternative<ArchiveOutcome::Archived>(go().value));
  // Only the row with ".." in its path is left. It holds the same content as the deleted file, so
  // rows are dropped by path and not by hash.
  EXPECT_EQ(index_sql(*index, "SELECT path FROM files ORDER BY path"), "/sdcard/odd\n");
  const auto info = logs.with_message("sanitized the file index");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("files"), "1");
  const auto unsure = logs.with_message("rows kept because their path could not be judged");
  ASSERT_EQ(unsure.size(), 1u);
  EXPECT_EQ(unsure[0].field("unsure"), "1");
}

}  // namespace

namespace {

// The flags of kept files, straight from candidates and their deletion codes.
TEST_F(ArchiveRun, FlagsFollowWhatStayed) {
  // The sizes 1, 2 and 3 serve as short names for the three contents in the queries below.
  const std::vector<holvane_server::index::Content> contents = {{1, sha('1')}, {2, sha('2')}, {3, sha('3')}};
  ASSERT_TRUE(index->record_archived(job.fingerprints, contents).has_value());
  index_sql(*index, "UPDATE archived SET undeletable_in = '/old/earlier.zip' WHERE size = 3");
  archive::Taken a, b, c, d;
  archive::Already earlier{c, 3, sha('3'), "/old/earlier.zip", {}};
  const std::vector<archive::Candidate> candidates = {
      {&a, sha('1'), 1, nullptr},  // removal failed: flagged with the new archive
      {&b, sha('1'), 1, nullptr},  // another copy deleted: the flag still goes on
      {&d, sha('2'), 2, nullptr},  // deleted, never flagged: untouched
      {&c, sha('3'), 3, &earlier},  // deleted, was kept: cleared
  };
  // Matched to `candidates` by position, so both lists need the same length and order.
  const std::vector<archive::Deletion> deletions = {archive::Deletion::Failed, archive::Deletion::Deleted,
                                                    archive::Deletion::Deleted, archive::Deletion::Deleted};
  // Contents that carried a flag before the run; the function clears a flag only for what was kept
  // and is now gone.
  const archive::KeptSet kept = {{3, sha('3')}};
  archive::store_flags(*shared, job.fingerprints, fs::path("/new/this.zip"), kept, candidates, deletions);
  // Content 1 has one failed and one successful deletion, and a single remaining copy is enough
  // for the flag. Content 2 had no flag and gets none, and content 3 loses its old one.
  EXPECT_EQ(index_sql(*index, "SELECT size, ifnull(undeletable_in, '-') FROM archived ORDER BY size"),
            "1|/new/this.zip\n2|-\n3|-\n");

  // Without fingerprints the index is not touched, even when closed.
  index->close();
  holvane_base::log::ScopedCapture logs;
  archive::store_flags(*shared, {}, fs::path("/new/this.zip"), kept, candidates, deletions);
  EXPECT_TRUE(logs.with_message("cannot store the flags of kept files").empty());
  archive::store_flags(*shared, job.fingerprints, fs::path("/new/this.zip"), kept, candidates, deletions);
  // The same call with fingerprints does reach the closed index and reports it once, so the
  // silence before it came from the empty list.
  EXPECT_EQ(logs.with_message("cannot store the flags of kept files").size(), 1u);
}

// Records the folder check hook's "sync" calls while it lives.
struct SyncLog {
  SyncLog() {
    holvane_server::folder::set_check_hook_for_tests([this](std::string_view point, std::string_view name) {
      std::lock_guard lock(mutex);
      if (point == "sync") synced.emplace_back(name);
    });
  }
  // Unhooks before the members are destroyed, so that no later call reaches a dead mutex or list.
  ~SyncLog() { holvane_server::folder::set_check_hook_for_tests(nullptr); }
  bool has(const fs::path& dir) {
    std::lock_guard lock(mutex);
    return std::find(synced.begin(), synced.end(), dir.native()) != synced.end();
  }
  std::mutex mutex;
  std::vector<std::string> synced;
};

TEST_F(ArchiveRun, FlushesANewArchivesFolderAndTheFolderItWasMadeIn) {
  put("a.jpg", "a");
  disk->set(uint64_t{3'000'000'000});
  SyncLog log;
  const ArchiveOutcome outcome = go();
  ASSERT_TRUE(std::holds_alternative<ArchiveOutcome::Archived>(outcome.value)) << outcome.value.index();
  // Flushing the archives folder makes the zip's name durable. The folder's own name is stored in
  // the folder above it, which needs a flush of its own.
  EXPECT_TRUE(log.has(archives));
  EXPECT_TRUE(log.has(base.path()));
}

// When the folder that names the archive cannot be flushed, a power cut could lose the archive:
// it is taken away again and every original stays. The archives folder and, for one this run
// made, the folder that holds it; the fsync fails through strace attached to this process.
TEST_F(ArchiveRun, AnArchiveWhoseFolderCannotBeFlushedIsRemovedAndTheOriginalsStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching strace needs root";
  // Two different flushes are made to fail: that of the archives folder when it was there before,
  // and that of its parent when this run makes it.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "an archives folder this run makes" : "an archives folder that was there");
    Sandbox t;
    t.SetUp();
    t.put("DCIM/a.jpg", "photo");
    t.put("b.txt", "text");
    t.disk->set(uint64_t{3'000'000'000});
    if (!made) fs::create_directory(t.archives);
    {
      const fs::path traced = made ? t.base.path() : t.archives;
      // Every fsync on the traced folder returns EIO while the tracer lives. The block around it
      // ends before the second run, which then has to succeed.
      harness_fixture::Tracer tracer(::getpid(), {traced}, t.base / "trace", {"fsync:error=EIO"});
      ASSERT_TRUE(tracer.attached());
      EXPECT_EQ(t.go(), (ArchiveOutcome{ArchiveOutcome::Failed{5}}));
    }
    EXPECT_EQ(read_file(t.download / "DCIM/a.jpg"), "photo");
    EXPECT_EQ(read_file(t.download / "b.txt"), "text");
    EXPECT_EQ(names_in(t.archives), std::vector<std::string>{});
    // The run cleans up only what it made: a folder it created goes, one that was there stays and
    // is empty.
    EXPECT_EQ(fs::exists(t.archives), !made);
    EXPECT_EQ(index_sql(*t.index, "SELECT count(*) FROM archived"), "0\n");
    // Shows that the run did reach an fsync on the traced folder, so the failure above has the
    // intended cause.
    EXPECT_NE(read_file(t.base / "trace").find("fsync("), std::string::npos) << read_file(t.base / "trace");
    // Nothing is left in the way of the next run.
    ASSERT_TRUE(std::holds_alternative<ArchiveOutcome::Archived>(t.go().value));
    EXPECT_EQ(names_in(t.archives), std::vector<std::string>{t.job.file_name});
    EXPECT_FALSE(fs::exists(t.download / "b.txt"));
    t.TearDown();
  }
}

// The archive run removes a folder it emptied just as an upload walks into it, or makes it, for its
// partial file: the removal waits for the partial file, and then the folder is no longer empty.
TEST_F(ArchiveRun, NeverRemovesTheFolderAnUploadWalkedToForItsPartialFile) {
  // The upload and the removal are given the same key of the data folder.
  const auto data_key = holvane_server::folder::identity_of(data);
  ASSERT_TRUE(data_key);
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "an emptied folder" : "a folder the upload makes");
    const std::string dir = exists ? "Emptied" : "Made";
    if (exists) fs::create_directory(download / dir);
    holvane_core::protocol::sync::PlannedFile planned;
    planned.path = dir + "/x.bin";
    planned.mapped = planned.path;
    planned.sha256 = sha_hex("x");
    planned.size = 1;
    const holvane_server::sync::FileTarget target{device_id('a'), download, *holvane_server::folder::volume_of(download), planned};
    // gone.jpg never exists on disk. Listing it as deleted is enough to make its folder a
    // candidate for removal.
    const archive::Taken gone{{}, {dir, "gone.jpg"}, download / dir / "gone.jpg"};
    const std::vector<const archive::Taken*> deleted = {&gone};

    std::future<void> removal;
    std::atomic<bool> started{false};
    holvane_server::folder::set_check_hook_for_tests([&](std::string_view point, std::string_view name) {
      // Only the first walk into the folder counts. exchange makes this hold even if the removal,
      // on its own thread, calls the hook as well.
      if (point != "walk" || name != dir || started.exchange(true)) return;
      // The run removes the folder between the upload's check of it and its partial file.
      removal = std::async(std::launch::async, [&] { archive::remove_emptied_folders(download, *data_key, deleted); });
      (void)removal.wait_for(std::chrono::milliseconds(200));
    });
    auto opened = holvane_server::sync::prepare_part(*index, *data_key, target, 0);
    holvane_server::folder::set_check_hook_for_tests(nullptr);
    // An ASSERT, because without the hook's call `removal` has no task, and waiting on such a
    // future is undefined.
    ASSERT_TRUE(started);
    removal.wait();
    EXPECT_TRUE(opened) << "the upload lost its folder";
    EXPECT_TRUE(fs::is_directory(download / dir));
    // The one name in the folder is the upload's partial file, which is what kept the folder from
    // being removed.
    EXPECT_EQ(names_in(download / dir).size(), opened ? 1u : 0u);
  }
}

}  // namespace

namespace {

using test_support::VolumeKind;

// The download and archives folders on a volume of their own, whose FUSE driver refuses a rename
// that must not replace (RENAME_NOREPLACE) with EINVAL; the data folder stays where it was.
class ArchiveRunOnVolume : public ArchiveRun, public ::testing::WithParamInterface<VolumeKind> {
 public:
  // The paths are moved to the volume before the base SetUp, which creates the download folder and
  // copies both paths into the job. The index stays in the data folder outside the volume.
  void SetUp() override {
    if (!volume.mounted()) GTEST_SKIP() << volume.error();
    download = volume.path() / "Phone";
    archives = volume.path() / "Phone archives";
    ArchiveRun::SetUp();
  }
  // Mounted while the fixture is constructed, so the parameter is read here already; SetUp then
  // only has to ask whether it worked.
  test_support::LoopVolume volume{GetParam()};
};

// The outcome has to match the one on an ordinary file system: 300000 + 5000 = 305000 bytes
// packed, both originals gone and both contents recorded.
TEST_P(ArchiveRunOnVolume, PacksVerifiesAndDeletesTheOriginalsAsOnAnyVolume) {
  const std::string photo = noise(300'000, 1);
  put("DCIM/Camera/IMG_1.jpg", photo);
  put("notes.txt", std::string(5000, 'n'));
  disk->set(uint64_t{3'000'000'000});

  const ArchiveOutcome outcome = go();
  EXPECT_EQ(outcome, (ArchiveOutcome{ArchiveOutcome::Archived{2, 305'000, 0, 0, 0}}));
  EXPECT_EQ(names_in(download), std::vector<std::string>{});
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{job.file_name}));
  const nlohmann::json entries = python_entries(archive_file());
  ASSERT_TRUE(entries.is_array()) << entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "DCIM/Camera/IMG_1.jpg");
  EXPECT_EQ(entries[0]["sha"], sha_hex(photo));
  EXPECT_EQ(entries[1]["name"], "notes.txt");
  EXPECT_EQ(entries[1]["sha"], sha_hex(std::string(5000, 'n')));
  EXPECT_EQ(index_sql(*index, "SELECT count(*) FROM archived"), "2\n");

  // A second run never replaces the first archive: the next free name takes the new one.
  put("later.jpg", "later");
  job.serial = 8;
  // One file of 5 bytes. Where the file system cannot refuse to replace a name, the run still has
  // to find the taken name and go on to the next.
  EXPECT_EQ(go(), (ArchiveOutcome{ArchiveOutcome::Archived{1, 5, 0, 0, 0}}));
  EXPECT_EQ(names_in(archives), (std::vector<std::string>{"Phone-2024-03 (2).zip", job.file_name}));
  // The first archive is still readable with both its entries, so its content was not overwritten
  // either.
  EXPECT_EQ(python_entries(archive_file()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Fuse, ArchiveRunOnVolume, ::testing::Values(VolumeKind::Exfat, VolumeKind::Ntfs),
                         [](const auto& info) { return std::string(test_support::volume_name(info.param)); });

}  // namespace

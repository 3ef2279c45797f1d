/*
 * Checks how a sync manifest is planned against a real index and a real download folder, and tests
 * two helpers the planning leans on. A fixture builds both folders, the index and the hashing
 * budget. Its helpers pass that shared state to the planner, so a test arranges files, rows or
 * limits first and plans afterwards. Results are read from the returned lists and counters, from
 * the index by SQL, and from the disk. Table tests rebuild the fixture before each case, because
 * rows, files and the used budget would otherwise carry over.
 */
#include "server/sync/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/protocol/sync_adoption.hpp"
#include "server/folder/identical.hpp"
#include "server/index_fixture.hpp"
#include "server/small_volume.hpp"
#include "server/temp_folder.hpp"

namespace proto = holvane_core::protocol::sync;
using holvane_server::folder::FileMeta;
using holvane_server::folder::FolderIdentity;
using holvane_server::index::Content;
using holvane_server::index::Index;
using holvane_server::sync::AdoptionBudget;
using holvane_server::sync::Planned;
using holvane_server::sync::PlanError;
using holvane_server::sync::StillPaired;
using namespace std::chrono_literals;

namespace {

// Gives lower-case hex, the form the planner compares with: the same digest in upper case is not
// matched, as one adoption case below shows.
std::string sha_hex(std::string_view content) {
  return holvane_base::hex_lower(holvane_base::sha256(holvane_base::as_bytes(content)));
}

// Size and hash both come from the content and the modification time is fixed, so two entries
// differ just by path and content.
proto::ManifestEntry entry(std::string path, std::string_view content) {
  return proto::ManifestEntry{std::move(path), content.size(), 1'700'000'000, sha_hex(content)};
}

// Keeps the planner's order, so comparing the result with a literal list checks the sorting as
// well.
std::vector<std::string> paths_of(const std::vector<proto::NeededFile>& needed) {
  std::vector<std::string> out;
  for (const auto& n : needed) out.push_back(n.path);
  return out;
}

// Joins path and reason as "a/.hidden:hidden_path", so one comparison covers the order, the path
// and the reason.
std::vector<std::string> paths_of(const std::vector<proto::Refused>& refused) {
  std::vector<std::string> out;
  for (const auto& r : refused) out.push_back(r.path + ":" + r.reason);
  return out;
}

// Installs a check hook for one scope. The destructor sets it back to none, not to an earlier
// hook, so two of these must not be nested.
class ScopedHook {
 public:
  explicit ScopedHook(holvane_server::folder::CheckHook hook) { holvane_server::folder::set_check_hook_for_tests(std::move(hook)); }
  ~ScopedHook() { holvane_server::folder::set_check_hook_for_tests(nullptr); }
};

// A data folder with a real index beside a device's download folder.
class SyncPlan : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // Starts again with empty folders and an empty index, for each case of a table.
  void fresh() {
    // The old index is let go before the folder that holds its database is replaced.
    index_.reset();
    root_ = std::make_unique<TempFolder>();
    fs::create_directories(data());
    fs::create_directories(dl());
    auto opened = Index::open(data());
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
    auto id = holvane_server::folder::identity_of(data());
    ASSERT_TRUE(id);
    // The planner gets the data folder as an identity, not a path; a test can point this at
    // another folder to have that one treated as the data folder.
    data_id_ = *id;
    folder_ = dl();
    // A new budget also clears what earlier plans used. The deadline starts here, so the plans of
    // a case share ten seconds from this point unless the test sets another.
    budget_ = AdoptionBudget{};
    budget_.deadline = std::chrono::steady_clock::now() + 10s;
  }

  fs::path root() const { return root_->path(); }
  fs::path data() const { return root() / "data"; }
  fs::path dl() const { return root() / "dl"; }

  // Writes a file below the download folder, creating its folders.
  void put(const std::string& relative, std::string_view content) {
    // For a name without a folder the parent is the download folder itself, which exists already;
    // creating it again does nothing.
    fs::create_directories((dl() / relative).parent_path());
    write_file(dl() / relative, content);
  }

  std::string sql(std::string_view text) { return index_sql(*index_, text); }

  // Plans with the fixture's current state. The budget's use can be read afterwards in
  // `budget_.used`. The default callback says the device stays paired; tests of unpairing pass
  // their own.
  std::expected<Planned, PlanError> run(std::vector<proto::ManifestEntry> files, bool accepts_deferred = false,
                                        const StillPaired& still_paired = [] { return true; }) {
    proto::Manifest manifest{std::move(files), 0, accepts_deferred};
    return holvane_server::sync::plan(*index_, data_id_, dev_, fp_, folder_, manifest, budget_, still_paired, largest_);
  }

  // For tests that expect success. A failure is reported and an empty plan returned, so the caller
  // goes on; a test that looks names up in the result checks the lists with an ASSERT first where
  // that matters.
  Planned planned(std::vector<proto::ManifestEntry> files, bool accepts_deferred = false) {
    auto result = run(std::move(files), accepts_deferred);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : Planned{};
  }

  // One line per row as "path|mapped|size", sorted by path so that the order of insertion does not
  // show. Rows of other devices would be listed too.
  std::string files_rows() { return sql("SELECT path, mapped, size FROM files ORDER BY path"); }

  // Declared before `index_` and so destroyed after it: the index is released while its folder
  // still exists.
  std::unique_ptr<TempFolder> root_;
  // Kept apart from `dl()` so that a test can plan into a deeper folder or one spelled with
  // trailing slashes.
  fs::path folder_;
  std::shared_ptr<Index> index_;
  FolderIdentity data_id_;
  AdoptionBudget budget_;
  // `fresh` leaves this alone; a test that sets it keeps it until its end.
  std::optional<uint64_t> largest_;  // the largest file the folder's file system holds, when known
  // Rows in the index belong to the device id, while archived contents are recorded under the
  // fingerprint below, so a test that prepares both needs both.
  const holvane_core::registry::DeviceId dev_ = device_id('a');
  const holvane_core::protocol::Fingerprint fp_ = fingerprint(7);
};

}  // namespace

// The manifest order is mixed on purpose. Sorted by bytes, "Zed.jpg" comes first, since 'Z' is
// 0x5A and 'a' is 0x61.
TEST_F(SyncPlan, ListsAreByteSortedAndHeldFilesAreInNone) {
  // This file is never written to disk: a row with the same path, size and hash is enough for it
  // to count as held.
  sql(fmt::format("INSERT INTO files VALUES ('{}', 'held.jpg', 'held.jpg', 4, '{}')", dev_.str(), sha_hex("held")));
  const auto p = planned({entry("b/new.jpg", "new"), entry("held.jpg", "held"), entry("a/.hidden", "x"),
                          entry("Zed.jpg", "zed"), entry("empty.jpg", ""), entry("a/x.jpg", "ax")});

  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"Zed.jpg", "a/x.jpg", "b/new.jpg"}));
  EXPECT_EQ(paths_of(p.refused), (std::vector<std::string>{"a/.hidden:hidden_path", "empty.jpg:empty_file"}));
  EXPECT_TRUE(p.deferred.empty());
  // Three of the six entries are needed, and just those have an entry in `files`; held and refused
  // ones have none.
  ASSERT_EQ(p.files.size(), 3u);
  for (const auto& n : p.needed) {
    EXPECT_EQ(n.offset, 0u);
    EXPECT_TRUE(p.files.contains(n.path)) << n.path;
  }
  // The counters are unsigned, so a sum of zero shows that none of the four kinds of work took
  // place.
  EXPECT_EQ(p.adopted + p.archived + p.discarded + p.too_long, 0u);
  EXPECT_EQ(files_rows(), "held.jpg|held.jpg|4\n");
}

// The search starts at the mapped name and goes on to numbers 2, 3 and so on. A missing name ends
// it, and number 10 is the last one tried. "other" has the 5 bytes of "photo", so content must
// tell them apart, while "longer one" differs in size already.
TEST_F(SyncPlan, AdoptsOnlyAnIdenticalFileUnderTheMappedOrANumberedName) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // relative path, content
  Files up_to_11 = {{"DCIM/x.jpg", "other"}, {"DCIM/x (11).jpg", "photo"}};
  // Fills numbers 2 to 10 without a gap. Otherwise a missing name would end the search early and
  // the case would not show the upper bound.
  for (uint32_t n = 2; n <= 10; ++n) up_to_11.emplace_back("DCIM/" + holvane_core::paths::with_number("x.jpg", n), "longer one");
  struct Case {
    const char* what;
    Files on_disk;
    std::string adopted;  // empty: still needed
  };
  const Case cases[] = {
      {"identical at the mapped name", {{"DCIM/x.jpg", "photo"}}, "DCIM/x.jpg"},
      {"identical under number 3",
       {{"DCIM/x.jpg", "other"}, {"DCIM/x (2).jpg", "longer one"}, {"DCIM/x (3).jpg", "photo"}},
       "DCIM/x (3).jpg"},
      {"same size, other content", {{"DCIM/x.jpg", "other"}}, ""},
      {"nothing under number 2 ends the search", {{"DCIM/x.jpg", "other"}, {"DCIM/x (3).jpg", "photo"}}, ""},
      {"identical only under number 11", up_to_11, ""},
      {"uppercase sha256 in the manifest", {{"DCIM/x.jpg", "photo"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    for (const auto& [relative, content] : c.on_disk) put(relative, content);
    auto offered = entry("DCIM/x.jpg", "photo");
    // This case is chosen by the start of its description; rewording that text in the table would
    // silently turn it into the first case, with the opposite result.
    if (std::string_view(c.what).starts_with("uppercase")) {
      // The cast to unsigned char is needed because `toupper` is undefined for negative values
      // other than EOF.
      for (char& ch : offered.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }

    const auto p = planned({offered});
    if (c.adopted.empty()) {
      // Not adopting leaves the file needed and writes no row, whatever the reason for turning the
      // candidate down.
      EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"DCIM/x.jpg"});
      EXPECT_EQ(p.adopted, 0u);
      EXPECT_EQ(files_rows(), "");
    } else {
      EXPECT_TRUE(p.needed.empty());
      EXPECT_TRUE(p.files.empty());
      EXPECT_EQ(p.adopted, 1u);
      // The row keeps the offered path and maps it to the name found on disk; 5 is the length of
      // "photo".
      EXPECT_EQ(files_rows(), "DCIM/x.jpg|" + c.adopted + "|5\n");
    }
  }
}

// A claimed name is passed over without ending the search, unlike a name that is missing on disk.
// So "x (2).jpg" is skipped although its content matches, and "x (3).jpg" is adopted.
TEST_F(SyncPlan, ClaimedNamesAreSkippedAndTheDataFolderIsNotEntered) {
  // Another row claims "x (2).jpg" (in another case): it is not looked at, and nothing under 3 either.
  sql(fmt::format("INSERT INTO files VALUES ('{}', 'old', 'DCIM/X (2).JPG', 5, '{}')", dev_.str(), sha_hex("photo")));
  put("DCIM/x.jpg", "other");
  put("DCIM/x (2).jpg", "photo");
  put("DCIM/x (3).jpg", "photo");
  // The data folder inside the download folder holds an identical file.
  put("data-inside/y.jpg", "photo");
  // From here on this subfolder counts as the data folder. Its file matches the offer in size and
  // hash, yet stays needed.
  data_id_ = *holvane_server::folder::identity_of(dl() / "data-inside");

  const auto p = planned({entry("DCIM/x.jpg", "photo"), entry("data-inside/y.jpg", "photo")});
  EXPECT_EQ(p.adopted, 1u);
  EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"data-inside/y.jpg"});
  EXPECT_EQ(files_rows(), "DCIM/x.jpg|DCIM/x (3).jpg|5\nold|DCIM/X (2).JPG|5\n");
}

// A row's numbered name is claimed in its own folder, the download folder itself included, and
// nowhere else.
TEST_F(SyncPlan, ARowsNumberedNameIsClaimedInItsFolderOnly) {
  // The file under number 2 is identical to the offer. If the row claims that name, number 3 is
  // adopted; if the row's name lies in another folder, number 2 is.
  struct Case {
    const char* row;  // the mapped path of another file's row
    const char* folder;
    const char* adopted;
  };
  const Case cases[] = {
      {"X (2).JPG", "", "x (3).jpg"},
      {"DCIM/X (2).JPG", "DCIM/", "DCIM/x (3).jpg"},
      {"Other/X (2).JPG", "DCIM/", "DCIM/x (2).jpg"},
      {"DCIM/Sub/x (2).jpg", "DCIM/", "DCIM/x (2).jpg"},
      {"X (2).JPG", "DCIM/", "DCIM/x (2).jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row + std::string(" / ") + c.folder);
    fresh();
    sql(fmt::format("INSERT INTO files VALUES ('{}', 'old', '{}', 5, '{}')", dev_.str(), c.row, sha_hex("photo")));
    const std::string folder = c.folder;
    put(folder + "x.jpg", "other");
    put(folder + "x (2).jpg", "photo");
    put(folder + "x (3).jpg", "photo");
    const auto p = planned({entry(folder + "x.jpg", "photo")});
    EXPECT_EQ(p.adopted, 1u);
    // Asks for the offered file's row alone, as the claiming row "old" is still in the table.
    EXPECT_EQ(sql(fmt::format("SELECT mapped FROM files WHERE path = '{}x.jpg'", folder)), c.adopted + std::string("\n"));
  }
}

// Content known from an archive is neither sent again nor looked for on disk under its name: it
// gets a row with the first free name. Names 1 and 2 are taken by other files, so the row says "x
// (3).jpg" although no such file exists.
TEST_F(SyncPlan, ArchivedContentIsRecognisedUnderAFreeName) {
  ASSERT_TRUE(index_->record_archived(std::vector{fp_}, std::vector{Content{5, sha_hex("photo")}}));
  put("DCIM/x.jpg", "a different, longer file");  // the mapped name is taken on disk
  put("DCIM/x (2).jpg", "also taken");
  // "other" has 5 bytes like the archived "photo", so the hash is what keeps y.jpg needed.
  const auto p = planned({entry("DCIM/x.jpg", "photo"), entry("DCIM/y.jpg", "other")});

  EXPECT_EQ(p.archived, 1u);
  EXPECT_EQ(p.adopted, 0u);
  EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"DCIM/y.jpg"});
  EXPECT_EQ(files_rows(), "DCIM/x.jpg|DCIM/x (3).jpg|5\n");
}

// Each case offers two files that have a candidate on disk and one whose content is archived. The
// table shows where the second candidate goes: to `deferred` if the phone accepts that, else to
// `needed`, to be sent in full.
TEST_F(SyncPlan, BudgetAndDeadlineDeferOnlyLaterCandidatesAndOnlyWhenAccepted) {
  struct Case {
    const char* what;
    bool deadline_passed;
    bool accepts_deferred;
    std::vector<std::string> needed;
    std::vector<std::string> deferred;
    uint64_t adopted;
  };
  const Case cases[] = {
      // The first file is larger than the whole budget and is hashed all the same.
      {"budget, deferral accepted", false, true, {}, {"c.jpg"}, 1},
      {"budget, deferral refused", false, false, {"c.jpg"}, {}, 1},
      // A passed deadline leaves the first candidate needed and defers the rest unexamined.
      {"deadline, deferral accepted", true, true, {"b.jpg"}, {"c.jpg"}, 0},
      {"deadline, deferral refused", true, false, {"b.jpg", "c.jpg"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The contents are 18 and 19 bytes. With nothing used yet the first is hashed although 18
    // exceeds 10; after that the budget is spent and the second is not hashed.
    budget_.limit = 10;
    if (c.deadline_passed) budget_.deadline = std::chrono::steady_clock::now() - 1s;
    put("b.jpg", "first file, twenty");
    put("c.jpg", "second file, twenty");
    // Deferred or not, content an archive holds ends adopted.
    ASSERT_TRUE(index_->record_archived(std::vector{fp_}, std::vector{Content{3, sha_hex("arc")}}));

    const auto p = planned({entry("b.jpg", "first file, twenty"), entry("c.jpg", "second file, twenty"),
                            entry("d.jpg", "arc")},
                           c.accepts_deferred);
    EXPECT_EQ(paths_of(p.needed), c.needed);
    EXPECT_EQ(p.deferred, c.deferred);
    EXPECT_EQ(p.adopted, c.adopted);
    EXPECT_EQ(p.archived, 1u);
    // 18 is the first file's length. A deadline already passed means nothing was hashed, so
    // nothing was used.
    EXPECT_EQ(budget_.used, c.deadline_passed ? 0u : 18u);
    // A deferred path must not have an entry in `files`, which holds the needed ones.
    for (const auto& d : c.deferred) EXPECT_FALSE(p.files.contains(d));
  }
}

TEST_F(SyncPlan, StalePartialFilesAreDeletedUnlessANeededFileUsesThem) {
  // A partial file's name comes from the final file name and the device id, and it lies in the
  // folder of the final file.
  const std::string gone_part = holvane_core::paths::part_name("gone.jpg", dev_.str());
  const std::string used_part = holvane_core::paths::part_name("Keep.jpg", dev_.str());
  put("old/" + gone_part, "partial");
  put("old/" + used_part, "partial");
  sql(fmt::format("INSERT INTO parts VALUES ('{0}', 'old/gone.jpg', 'old/gone.jpg', 9, '{1}');"
                  "INSERT INTO parts VALUES ('{0}', 'old/Keep.jpg', 'old/Keep.jpg', 9, '{1}')",
                  dev_.str(), sha('1')));
  // A new content for old/keep.jpg: its mapped path equals the row's ignoring case.
  const auto p = planned({entry("old/keep.jpg", "new content")});

  // Just gone.jpg's partial file is counted. The one for Keep.jpg stays on disk, since the needed
  // old/keep.jpg has the same path ignoring case.
  EXPECT_EQ(p.discarded, 1u);
  EXPECT_FALSE(fs::exists(dl() / "old" / gone_part));
  EXPECT_TRUE(fs::exists(dl() / "old" / used_part));
  // Both rows go, also the one whose partial file stays: it described another content than the one
  // now offered.
  EXPECT_EQ(sql("SELECT count(*) FROM parts"), "0\n");
  EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"old/keep.jpg"});
}

// A partial file of 4 bytes resumes at 4, and a complete one at 10, with nothing left to send. One
// longer than the offered 10 bytes cannot be a beginning of the file, so it starts again at 0,
// like a missing one.
TEST_F(SyncPlan, ResumeOffsetsComeFromThePartialFile) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // nothing: no partial file
    uint64_t offset;
  };
  const std::string content = "0123456789";
  const Case cases[] = {
      {"missing.bin", std::nullopt, 0},
      {"shorter.bin", std::string("0123"), 4},
      {"equal.bin", content, 10},
      {"longer.bin", content + "!", 0},
  };
  std::vector<proto::ManifestEntry> files;
  for (const auto& c : cases) {
    if (c.partial) put(holvane_core::paths::part_name(c.name, dev_.str()), *c.partial);
    // The row names the same size and hash as the offer, which is what makes the partial file
    // usable for it.
    sql(fmt::format("INSERT INTO parts VALUES ('{0}', '{1}', '{1}', 10, '{2}')", dev_.str(), c.name, sha_hex(content)));
    files.push_back(entry(c.name, content));
  }
  const auto p = planned(files);
  ASSERT_EQ(p.needed.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto it = std::find_if(p.needed.begin(), p.needed.end(), [&](const auto& n) { return n.path == c.name; });
    ASSERT_NE(it, p.needed.end()) << c.name;
    EXPECT_EQ(it->offset, c.offset) << c.name;
    // `resume` follows from the matching row, not from the offset: it is set also for the two
    // files that start at 0.
    EXPECT_TRUE(p.files.find(c.name).value().resume) << c.name;
  }
  EXPECT_EQ(p.discarded, 0u);
}

// A needed file larger than the folder's file system holds is refused as too large, and what an
// earlier try left of it, grown as far as the file system let it, is deleted with its row; files
// held already, and files of exactly the limit, are as ever.
TEST_F(SyncPlan, NeededFilesLargerThanTheFileSystemHoldsAreRefusedAndTheirPartialFilesDeleted) {
  const std::string big = "0123456789";
  const std::string part = holvane_core::paths::part_name("big.bin", dev_.str());
  // Eight bytes, exactly the limit set below, as if the file system had stopped the earlier try
  // there.
  put(part, "01234567");
  sql(fmt::format("INSERT INTO parts VALUES ('{0}', 'big.bin', 'big.bin', 10, '{1}');"
                  "INSERT INTO files VALUES ('{0}', 'held.bin', 'held.bin', 9, '{2}')",
                  dev_.str(), sha_hex(big), sha_hex("held file")));
  // With a limit of 8, big.bin (10 bytes) is refused and fits.bin (8) is needed. held.bin has 9
  // bytes but is held already, so it is in neither list.
  largest_ = 8;
  const auto p = planned({entry("big.bin", big), entry("held.bin", "held file"), entry("fits.bin", "12345678")});
  EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"fits.bin"});
  EXPECT_EQ(paths_of(p.refused), std::vector<std::string>{"big.bin:too_large"});
  EXPECT_EQ(p.discarded, 1u);
  EXPECT_FALSE(fs::exists(dl() / part));
  EXPECT_EQ(sql("SELECT path FROM parts"), "");
}

TEST_F(SyncPlan, PartialFilePathsOf4096BytesAreRefusedAndRowsCapped) {
  // A real folder of 3750 bytes, whatever the temporary folder's length; trailing "/" characters
  // of the folder path do not count. The partial file's full path: folder, "/", a 200-byte folder,
  // "/", name and 22 bytes; so the partial files of 4095 to 4098 bytes have names of 143 to 146
  // bytes, each within a file name's 255.
  constexpr size_t kDepth = 3750;
  fs::path deep = dl();
  ASSERT_LT(deep.native().size() + 2, kDepth) << "the temporary folder's path is too long for this test";
  while (kDepth - deep.native().size() > 252) deep /= std::string(250, 'd');
  deep /= std::string(kDepth - deep.native().size() - 1, 'd');
  fs::create_directories(deep);
  const std::string base = deep.native();
  ASSERT_EQ(base.size(), kDepth);
  // The two extra separators would push the 4095-byte path over the limit if they were counted.
  folder_ = base + "//";
  const std::string sub(200, 's');
  // Solves for the name's length. For 4095: 4095 - 3750 - 1 - 200 - 1 - 22 - 4 = 117 letters, then
  // ".jpg". The letter keeps the names distinct and sets their order.
  const auto path_of = [&](size_t total, char c) {
    return sub + "/" + std::string(total - base.size() - 1 - sub.size() - 1 - holvane_core::paths::kPartNameExtra - 4, c) +
           ".jpg";
  };
  // Checks the arithmetic of `path_of` against the function under test's own measure before the
  // limits are tried.
  ASSERT_EQ(proto::part_path_length(folder_.native(), path_of(4095, 'a'), dev_.str()), 4095u);

  // Puts 998 rows in place, two short of the 1000 a device may have.
  sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
                  "INSERT INTO too_long (device_id, path) SELECT '{}', 'old' || i FROM n",
                  dev_.str()));
  budget_.deadline = std::chrono::steady_clock::now() - 1s;  // every candidate after the first is deferred
  const auto p = planned({entry("first.jpg", "1"), entry(path_of(4095, 'a'), "2"), entry(path_of(4096, 'b'), "3"),
                          entry(path_of(4097, 'c'), "4"), entry(path_of(4098, 'e'), "5")},
                         true);

  EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"first.jpg"});
  EXPECT_EQ(p.deferred, std::vector<std::string>{path_of(4095, 'a')});
  EXPECT_EQ(paths_of(p.refused), (std::vector<std::string>{path_of(4096, 'b') + ":path_too_long",
                                                           path_of(4097, 'c') + ":path_too_long",
                                                           path_of(4098, 'e') + ":path_too_long"}));
  // Counts the refusals, not the rows written, so it is 3 although two rows were added.
  EXPECT_EQ(p.too_long, 3u);
  // 998 rows before: two more fit; the third long path is refused all the same but not recorded.
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM too_long WHERE device_id = '{}'", dev_.str())), "1000\n");
  // The last path in order is the one that found the table full.
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM too_long WHERE path = '{}'", path_of(4098, 'e'))), "0\n");
}

// The planner asks twice whether the device is still paired. Answering no the first time leaves
// partial files and rows as they were. The second time comes after stale partial files were
// deleted, and then the device's too-long rows are removed, earlier ones included. In neither case
// is the adoption of x.jpg recorded.
TEST_F(SyncPlan, ADeviceUnpairedWhilePlanningLeavesNoRowsBehind) {
  for (const int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    fresh();
    sql(fmt::format("INSERT INTO files VALUES ('{0}', 'kept.jpg', 'kept.jpg', 4, '{1}');"
                    "INSERT INTO too_long (device_id, path) VALUES ('{0}', 'earlier');"
                    "INSERT INTO parts VALUES ('{0}', 'stale.jpg', 'stale.jpg', 9, '{1}')",
                    dev_.str(), sha('1')));
    const std::string stale_part = holvane_core::paths::part_name("stale.jpg", dev_.str());
    put(stale_part, "partial");
    put("x.jpg", "photo");
    int calls = 0;
    std::string too_long;
    // Sixteen folders of 251 bytes with their slash, a 64-byte name and the 22 extra bytes make
    // 4102, over the limit even before the download folder's own path. Each single name stays
    // within 255 bytes.
    for (int i = 0; i < 16; ++i) too_long += std::string(250, 'd') + "/";
    too_long += std::string(60, 'n') + ".jpg";
    const auto result =
        run({entry("x.jpg", "photo"), entry(too_long, "long")}, false, [&] { return ++calls != failing_call; });

    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<PlanError::RemovedDevice>(result.error().value));
    // Planning stops at the first refusal and does not ask again.
    EXPECT_EQ(calls, failing_call);
    EXPECT_EQ(files_rows(), "kept.jpg|kept.jpg|4\n");
    if (failing_call == 1) {
      EXPECT_EQ(sql("SELECT path FROM too_long"), "earlier\n");
      EXPECT_TRUE(fs::exists(dl() / stale_part));
    } else {
      EXPECT_EQ(sql("SELECT count(*) FROM too_long"), "0\n");
      EXPECT_FALSE(fs::exists(dl() / stale_part));
    }
  }
}

// The hook runs between finding the name and opening it, and puts something else in its place. A
// link leads to the very same content, so adopting it would show that it was followed; opening a
// FIFO for reading can wait forever for a writer.
TEST_F(SyncPlan, AnEntrySwappedInBeforeTheOpenIsNeitherFollowedNorBlocksNorAdopted) {
  enum class Swap { Link, Fifo, Directory };
  for (const Swap swap : {Swap::Link, Swap::Fifo, Swap::Directory}) {
    SCOPED_TRACE(static_cast<int>(swap));
    fresh();
    put("x.jpg", "photo");
    const fs::path at = dl() / "x.jpg";
    const fs::path moved = root() / "moved.jpg";
    bool swapped = false;
    ScopedHook hook([&](std::string_view point, std::string_view name) {
      // The hook is called with other points and names too; the flag makes the swap happen once,
      // since a second rename would move the swapped-in entry.
      if (point != "identical" || name != "x.jpg" || swapped) return;
      swapped = true;
      fs::rename(at, moved);  // the same inode, reachable through a link
      switch (swap) {
        case Swap::Link: fs::create_symlink(moved, at); break;
        case Swap::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Swap::Directory: fs::create_directory(at); break;
      }
    });
    holvane_base::log::ScopedCapture capture;
    // Runs on another thread so that a blocked open fails the test instead of hanging it. The
    // future is declared after the hook and the capture, so on an early return its destructor
    // waits for the thread while both still exist.
    auto running = std::async(std::launch::async, [&] { return run({entry("x.jpg", "photo")}); });
    if (running.wait_for(10s) != std::future_status::ready) {
      // Release a reader stuck in the FIFO's open before failing.
      const int fd = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      FAIL() << "planning blocked on the swapped-in entry";
    }
    const auto result = running.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(result->adopted, 0u);
    EXPECT_EQ(paths_of(result->needed), std::vector<std::string>{"x.jpg"});
    EXPECT_EQ(files_rows(), "");
    const auto open_failures = capture.with_message("cannot open a file to compare it");
    // Just the link makes the open itself fail, with the loop error a no-follow open gives. The
    // FIFO and the directory are turned down without that log line.
    if (swap == Swap::Link) {
      // The open refused the link: it was never followed.
      EXPECT_EQ(open_failures.size(), 1u);
      for (const auto& line : open_failures) {
        EXPECT_EQ(line.target, "holvane_server::folder");
        EXPECT_EQ(line.field("kind"), std::string(holvane_base::kind_text(holvane_base::IoErrorKind::FilesystemLoop)));
      }
    } else {
      EXPECT_TRUE(open_failures.empty());
    }
  }
}

// The plan asks the index about the names it needs; planning in memory against every row of the
// device gives the same lists and names, on rows and manifests made to collide ignoring case,
// files against folders, numbered names, Unicode case pairs, and another device's rows.
TEST_F(SyncPlan, NamesLookedUpInTheIndexPlanAsEveryRowInMemoryDoes) {
  const std::vector<std::string> dirs = {"", "DCIM/", "dcim/", "DCIM/Sub/", "dcim/SUB/", "a.jpg/", "Música/", "MÚSICA/",
                                         "ΣΑΣ/", "σας/", "İx/", "i\xCC\x87x/"};
  const std::vector<std::string> names = {"a.jpg", "A.JPG", "a (2).jpg", "A (3).JPG", "sub", "Sub", "dcim", "İx.jpg",
                                          "i\xCC\x87x.jpg", "ß.png", "ẞ.png", "Σ.txt", "σ.txt", "ς.txt", "\xE2\x84\xAA.txt",
                                          "k.txt", "a:b.jpg", "a_b.jpg", "Cafe\xCC\x81.jpg", "Café.jpg", "x", "X (2)", ".hidden"};
  const holvane_core::registry::DeviceId other = device_id('b');
  // The seed is the loop counter, and numbers are reduced with % rather than a library
  // distribution, so a seed named in a failure gives the same case again in the same build.
  for (uint32_t seed = 0; seed < 150; ++seed) {
    fresh();
    std::mt19937 rng(seed);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    // Two folder parts may be chosen, and "a.jpg/" is among them, so a name can be a file in one
    // path and a folder in another.
    const auto path = [&] { return pick(dirs) + pick(dirs) + pick(names); };
    std::map<std::string, proto::IndexedFile> rows;
    for (uint32_t i = rng() % 40; i > 0; --i) {
      std::string p = path();
      // Most rows live at their mapped path; some were numbered or moved when received.
      std::string mapped = rng() % 3 == 0 ? path() : p;
      const proto::IndexedFile row{p, mapped, sha_hex(p), p.size()};
      if (rng() % 4 == 0) {
        // Path and mapped name are swapped for the other device. These rows are left out of
        // `rows`, so if they influenced the plan it would differ from the reference.
        ASSERT_TRUE(index_->record_file(other, proto::IndexedFile{mapped, p, row.sha256, row.size}));
      } else {
        ASSERT_TRUE(index_->record_file(dev_, row));
        // A path drawn twice keeps its last row here, as the index is expected to.
        rows[p] = row;
      }
    }
    std::set<std::string> offered;
    std::vector<proto::ManifestEntry> entries;
    for (uint32_t i = rng() % 40; i > 0; --i) {
      // About a third of the offers reuse a held path. The check for an empty map comes before the
      // modulo by its size, which would otherwise divide by zero.
      std::string p = rng() % 3 == 0 && !rows.empty() ? std::next(rows.begin(), rng() % rows.size())->first : path();
      if (!offered.insert(p).second) continue;
      // Rows were made with the path as content, so offering the path again means an unchanged
      // file, and the longer text a changed one.
      entries.push_back(entry(p, rng() % 2 == 0 ? p : p + "changed"));
    }
    std::vector<proto::IndexedFile> all;
    for (const auto& [p, row] : rows) all.push_back(row);
    const proto::SessionPlan reference = proto::plan_session(entries, all, {});

    // The download folder is empty in this test, so nothing can be adopted and the two plans can
    // differ by their name lookups alone.
    const Planned p = planned(entries);
    std::vector<std::string> needed, mapped;
    for (const auto& f : reference.files) {
      if (!f.needed) continue;
      needed.push_back(f.path);
      mapped.push_back(f.mapped);
    }
    // Must stop the test on a difference, as the loop below looks up each of these names in
    // `p.files`.
    ASSERT_EQ(paths_of(p.needed), needed) << "seed " << seed;
    EXPECT_EQ(paths_of(p.refused), paths_of(reference.refused)) << "seed " << seed;
    for (size_t i = 0; i < needed.size(); ++i) {
      EXPECT_EQ(p.files.find(needed[i]).value().mapped, mapped[i]) << "seed " << seed << ": " << needed[i];
    }
  }
}

// Names made with another Unicode version's case mappings that the open cannot make again, for
// another program's write transaction or a full volume, are not used: the plan reads the rows, so
// a new file whose name differs from a held one only in case is numbered. A later open makes them
// again.
TEST_F(SyncPlan, NamesOfAnotherUnicodeVersionAreNotUsedUntilTheyAreMadeAgain) {
  constexpr std::string_view kCannot = "cannot set up the index's name lookups; plans read every row instead";
  SmallVolume volume("size=8m");
  if (!volume.mounted()) GTEST_SKIP() << volume.error();
  const proto::IndexedFile held{"old.jpg", "DCIM/Photo.JPG", sha_hex("old"), 3};
  const std::vector<proto::ManifestEntry> offered = {entry("dcim/photo.jpg", "new")};
  // The expected name comes from planning in memory, which does not use the index's stored names.
  // The check below makes sure that the collision really changes the name.
  const std::string numbered = proto::plan_session(offered, std::vector{held}, {}).files.at(0).mapped;
  ASSERT_NE(numbered, "dcim/photo.jpg");
  const auto mapped = [&] {
    const Planned p = planned(offered);
    EXPECT_EQ(paths_of(p.needed), std::vector<std::string>{"dcim/photo.jpg"});
    return p.needed.empty() ? std::string() : p.files.find("dcim/photo.jpg").value().mapped;
  };
  // Closes first, also when the test has closed the index already, and then opens the database at
  // the given place.
  const auto reopen = [&](const fs::path& at) {
    index_->close();
    auto opened = Index::open(at);
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  };

  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full volume" : "another program's write transaction");
    fresh();
    // On the full-volume pass the database must lie on the small volume, so the index `fresh`
    // opened is closed and another opened there.
    const fs::path at = full ? volume.path() / "data" : data();
    if (full) {
      fs::create_directory(at);
      reopen(at);
    }
    ASSERT_TRUE(index_->record_file(dev_, held));
    EXPECT_EQ(mapped(), numbered);
    // The names as another version lowercased them.
    sql("UPDATE meta SET value = '0.0' WHERE key = 'names'; UPDATE names SET name = 'dcim/photo.jpg.old'");

    {
      std::optional<SqliteShell> writer;
      const fs::path filler = volume.path() / "filler";
      // Closed before the obstacle is set up, so that the next open is the one that meets it.
      index_->close();
      if (full) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        // Writes until the volume takes no more; a short write still counts as progress, and the
        // next one then fails. `errno` is checked before `close`, which could change it.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
      } else {
        writer.emplace(at / "index.sqlite", root() / "sqlite3.err");
        // BEGIN IMMEDIATE takes the write lock at once, and the answer to SELECT shows that it is
        // held before the index is opened.
        ASSERT_EQ(writer->sql("BEGIN IMMEDIATE; SELECT 1;"), "1");
      }
      holvane_base::log::ScopedCapture capture;
      reopen(at);
      EXPECT_EQ(capture.with_message(kCannot).size(), 1u);
      // Planned twice: the fallback to reading the rows has to hold for each plan after such an
      // open, not just the first.
      EXPECT_EQ(mapped(), numbered);
      EXPECT_EQ(mapped(), numbered);
      if (writer) {
        EXPECT_EQ(writer->sql("COMMIT; SELECT 1;"), "1");
      }
      // The index is closed before the space is given back, so the repair is left to the open
      // below. In the other pass there is no filler, and removing a missing file is no error.
      index_->close();
      fs::remove(filler);
    }

    holvane_base::log::ScopedCapture capture;
    reopen(at);
    EXPECT_TRUE(capture.with_message(kCannot).empty());
    EXPECT_EQ(mapped(), numbered);
    // The stored version and the name are both back: "DCIM/Photo.JPG" lowercased, without the
    // ".old" that stood for another version's result.
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'names'"), holvane_base::unicode::case_version() + "\n");
    EXPECT_EQ(sql("SELECT name FROM names"), "dcim/photo.jpg\n");
    // The volume is local to the test while the fixture outlives it, so the database must be
    // closed before the volume goes.
    index_->close();
  }
}

TEST(UnchangedSince, OnlyTheSameFileWithTheSameLengthAndTimeCounts) {
  TempFolder dir;
  const fs::path file = dir / "f";
  // Uses lstat, so a link would be described as itself and not as its target.
  const auto meta_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return FileMeta::of(st);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool unchanged;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"another modification time",
       [&] {
         // Leaves the access time alone and sets the modification time to 1 second and 5
         // nanoseconds; content and length stay the same.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       false},
      {"longer", [&] { write_file(file, "abcd"); }, false},
      {"replaced", [&] { write_file(dir / "g", "abc"); fs::rename(dir / "g", file); }, false},
      {"a link to it", [&] { fs::rename(file, dir / "g"); fs::create_symlink(dir / "g", file); }, false},
      {"gone", [&] { fs::remove(file); }, false},
  };
  // In the link case, following the link would find the same file with the same length and time,
  // so "changed" shows that the path itself is examined.
  for (const auto& c : cases) {
    write_file(file, "abc");
    const FileMeta recorded = meta_of(file);
    c.change();
    EXPECT_EQ(holvane_server::folder::unchanged_since(recorded, file), c.unchanged) << c.what;
    std::error_code ec;
    // Both names go before the next case; a link left at `file` would send the next write into its
    // target.
    fs::remove(file, ec);
    fs::remove(dir / "g", ec);
  }
}

// The first sum is folder 2, separator 1, name 5 and 22 extra bytes, 30 in all. A trailing
// backslash is dropped like a slash, and the invalid byte counts as 3, the UTF-8 length of its
// replacement.
TEST(PartPathLength, CountsTheFolderAsTextWithoutTrailingSeparators) {
  const std::string id(32, 'a');
  const struct {
    std::string folder;
    std::string mapped;
    size_t length;
  } cases[] = {
      {"/f", "a.jpg", 2 + 1 + 5 + 22},
      {"/f//", "a.jpg", 2 + 1 + 5 + 22},
      {"/f\\/", "a.jpg", 2 + 1 + 5 + 22},
      {"/f", "dir/a.jpg", 2 + 1 + 4 + 5 + 22},
      {"/\xff", "a.jpg", 1 + 3 + 1 + 5 + 22},  // an invalid byte counts as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(proto::part_path_length(c.folder, c.mapped, id), c.length) << c.folder;
}

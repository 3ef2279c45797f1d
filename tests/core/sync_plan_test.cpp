/*
 * Exercises the planning of a sync session: offered entries, indexed files and partial-file
 * records go in, and lists of planned files, refusals and stale partial files come out. An entry
 * first passes validation, then gets a mapped path that is either kept from its index row or
 * numbered until it is free, and finally its needed, from_index and resume flags. Stale parts
 * depend on those flags, so the tests also recompute them after the flags change. The plan's lists
 * are expected in byte order of the phone path, whatever order the input had.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/sync.hpp"

using namespace holvane_core::protocol::sync;

namespace {

// Two well-formed hashes that stand for unchanged and changed content.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// The defaults for size and hash agree with those of row() and part(), so the same path passed to
// all three describes the same content. A test overrides just the value whose mismatch it needs.
ManifestEntry entry(std::string path, uint64_t size = 10, int64_t mtime = 1'700'000'000, std::string sha = kSha) {
  return ManifestEntry{std::move(path), size, mtime, std::move(sha)};
}

IndexedFile row(std::string path, std::string mapped, uint64_t size = 10, std::string sha = kSha) {
  return IndexedFile{std::move(path), std::move(mapped), std::move(sha), size};
}

PartRecord part(std::string path, std::string mapped, uint64_t size = 10, std::string sha = kSha) {
  return PartRecord{std::move(path), std::move(mapped), std::move(sha), size};
}

// The mapped path of each planned file, by phone path; refusals as "!reason".
std::vector<std::pair<std::string, std::string>> outcome(const SessionPlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : plan.files) out.emplace_back(f.path, f.mapped);
  // The mark keeps refusals and mapped paths apart in one list, so a single comparison covers
  // both.
  for (const auto& r : plan.refused) out.emplace_back(r.path, "!" + r.reason);
  // Refusals were appended behind the files, so the merged list is sorted again. Pairs compare by
  // phone path first and by bytes, which puts "Photo.jpg" before "photo.jpg" in the expected
  // tables.
  std::sort(out.begin(), out.end());
  return out;
}

// Slashes stand between components only, so the result has components * component_bytes +
// components - 1 bytes: 16 components of 250 give 4015.
std::string repeat_path(size_t components, size_t component_bytes) {
  std::string p;
  for (size_t i = 0; i < components; ++i) {
    if (i > 0) p.push_back('/');
    p.append(component_bytes, 'd');
  }
  return p;
}

}  // namespace

// The first failing test decides the reason: a/../b is an invalid path although ".." starts with a
// dot, and .a/b with size 0 is hidden rather than empty. The part-name test looks at the last
// component alone, so a folder may carry that suffix. Lengths are checked twice, on the raw
// component and again after mapping.
TEST(PlanSession, EntryTestsInOrder) {
  struct Case {
    std::string name;
    ManifestEntry e;
    std::string reason;  // empty: accepted
  };
  // Sixteen folders with their slashes take 16 * 251 = 4016 bytes, and 80 more reach 4096.
  // Component lengths and the component count stay within their own limits, so the extra byte of
  // the next case can fail on total length alone.
  const std::string exact4096 = repeat_path(16, 250) + "/" + std::string(4096 - 16 * 251, 'f');
  std::string composed_233(213, 'n');  // ten decomposed e-acute: 243 bytes that compose to 233
  for (int i = 0; i < 10; ++i) composed_233 += "e\xCC\x81";
  // The 233-byte limit applies to the mapped file name, so 243 raw bytes pass once they compose to
  // 233. Folders may use 255 bytes: "con." plus 251 bytes is 255 as sent, but the underscore added
  // to the reserved stem makes it 256 and refuses the entry. The size and mtime limits are
  // inclusive.
  const std::vector<Case> cases = {
      {"plain", entry("DCIM/a.jpg"), ""},
      {"empty path", entry(""), "invalid_path"},
      {"4096 bytes", entry(exact4096), ""},
      {"4097 bytes", entry(exact4096 + "f"), "invalid_path"},
      {"NUL byte", entry(std::string("a\0b", 3)), "invalid_path"},
      {"64 components", entry(repeat_path(64, 1)), ""},
      {"65 components", entry(repeat_path(65, 1)), "invalid_path"},
      {"255-byte component", entry(std::string(255, 'c') + "/x"), ""},
      {"256-byte component", entry(std::string(256, 'c') + "/x"), "invalid_path"},
      {"leading slash", entry("/a"), "invalid_path"},
      {"trailing slash", entry("a/"), "invalid_path"},
      {"doubled slash", entry("a//b"), "invalid_path"},
      {"dot component", entry("a/./b"), "invalid_path"},
      {"dot-dot before hidden", entry("a/../b"), "invalid_path"},
      {"part name", entry("a/b.jpg.holvane.part"), "invalid_path"},
      {"part name upper case", entry("b.HOLVANE.PART"), "invalid_path"},
      {"part suffix on a folder", entry("x.holvane.part/b.jpg"), ""},
      {"hidden folder", entry(".git/config"), "hidden_path"},
      {"hidden inner folder", entry("DCIM/.thumbnails/x.jpg"), "hidden_path"},
      {"hidden beats empty", entry(".a/b", 0), "hidden_path"},
      {"empty file", entry("a", 0), "empty_file"},
      {"2^40 bytes", entry("a", uint64_t{1} << 40), ""},
      {"2^40 + 1 bytes", entry("a", (uint64_t{1} << 40) + 1), "too_large"},
      {"mtime 0", entry("a", 1, 0), ""},
      {"latest mtime", entry("a", 1, 253'402'300'799), ""},
      {"mtime after 9999", entry("a", 1, 253'402'300'800), "invalid_mtime"},
      {"negative mtime", entry("a", 1, -1), "invalid_mtime"},
      {"name maps to 233 bytes", entry("d/" + std::string(229, 'n') + ".jpg"), ""},
      {"name maps to 234 bytes", entry("d/" + std::string(230, 'n') + ".jpg"), "name_too_long"},
      {"composition shortens a long name", entry(composed_233), ""},
      {"composed name one byte too long", entry("n" + composed_233), "name_too_long"},
      {"reserved stem pushes a folder to 256", entry("con." + std::string(251, 'x') + "/a"), "name_too_long"},
  };
  for (const auto& c : cases) {
    // With no index rows and no partial files, an accepted entry has to come out as needed.
    const SessionPlan plan = plan_session(std::vector{c.e}, {}, {});
    if (c.reason.empty()) {
      EXPECT_TRUE(plan.refused.empty()) << c.name << ": " << (plan.refused.empty() ? "" : plan.refused[0].reason);
      ASSERT_EQ(plan.files.size(), 1u) << c.name;
      EXPECT_TRUE(plan.files[0].needed) << c.name;
    } else {
      ASSERT_EQ(plan.refused.size(), 1u) << c.name;
      // A refusal carries the path as it was sent, not a mapped form.
      EXPECT_EQ(plan.refused[0], (Refused{c.e.path, c.reason})) << c.name;
      EXPECT_TRUE(plan.files.empty()) << c.name;
    }
  }
}

TEST(PlanSession, MapsEveryComponent) {
  const SessionPlan plan = plan_session(std::vector{entry("Música:/con/a?.jpg.")}, {}, {});
  ASSERT_EQ(plan.files.size(), 1u);
  // Each component is mapped by itself, so the reserved folder name in the middle and the trailing
  // dot at the end are both changed. The phone's spelling stays in path, which is what index rows
  // and part records are matched by.
  EXPECT_EQ(plan.files[0].mapped, "Música_/con_/a_.jpg_");
  EXPECT_EQ(plan.files[0].path, "Música:/con/a?.jpg.");
}

// Names collide when they are equal after normalisation and without regard to case, and numbers
// are tried from 2 upwards until one is free. Entries are named in byte order of the phone path,
// so "Photo.jpg" keeps its name and "photo.jpg" is numbered. Folders claim their names before
// files are named: "photos" sorts before "photos/a.jpg" and still becomes "photos (2)".
TEST(PlanSession, NumbersCollidingNames) {
  struct Case {
    std::string name;
    std::vector<IndexedFile> rows;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> want;  // sorted by phone path
  };
  // Fits the 233-byte limit until " (2)" adds four bytes. Its twin, which differs in the case of
  // the first letter, sorts first and takes the plain name, so this one is refused after
  // validation has already accepted it.
  const std::string long_name = std::string(230, 'n') + ".a";  // 232 bytes; numbered 236
  const std::vector<Case> cases = {
      {"case collision", {}, {"photo.jpg", "Photo.jpg"}, {{"Photo.jpg", "Photo.jpg"}, {"photo.jpg", "photo (2).jpg"}}},
      {"index row shares the memo",
       {row("old", "IMG.jpg")},
       {"img.jpg", "IMG.JPG"},
       {{"IMG.JPG", "IMG (2).JPG"}, {"img.jpg", "img (3).jpg"}}},
      {"numbered variants already held",
       {row("x", "a.jpg"), row("y", "A (2).jpg")},
       {"a.jpg"},
       {{"a.jpg", "a (3).jpg"}}},
      {"Unicode case and normalisation",
       {},
       {"\xC3\x84.jpg", "a\xCC\x88.jpg", "A\xCC\x88.jpg"},
       {{"A\xCC\x88.jpg", "\xC3\x84.jpg"}, {"a\xCC\x88.jpg", "\xC3\xA4 (2).jpg"}, {"\xC3\x84.jpg", "\xC3\x84 (3).jpg"}}},
      {"file sorted before its folder", {}, {"photos", "photos/a.jpg"}, {{"photos", "photos (2)"}, {"photos/a.jpg", "photos/a.jpg"}}},
      {"file sorted after its folder", {}, {"A/b", "a"}, {{"A/b", "A/b"}, {"a", "a (2)"}}},
      {"folder held by the index", {row("p/a.jpg", "photos/a.jpg")}, {"photos"}, {{"photos", "photos (2)"}}},
      {"folders are claimed, never tested", {row("f", "photos")}, {"photos/a.jpg"}, {{"photos/a.jpg", "photos/a.jpg"}}},
      {"numbered in its own folder", {}, {"d/x.jpg", "D/X.JPG"}, {{"D/X.JPG", "D/X.JPG"}, {"d/x.jpg", "d/x (2).jpg"}}},
      {"numbered name too long", {}, {long_name, "N" + long_name.substr(1)}, {{"N" + long_name.substr(1), "N" + long_name.substr(1)}, {long_name, "!name_too_long"}}},
      {"index row keeps its mapped path",
       {row("a:b", "kept-name"), row("other", "a_b")},
       {"a:b"},
       {{"a:b", "kept-name"}}},
  };
  for (const auto& c : cases) {
    std::vector<ManifestEntry> entries;
    // The hash differs from that of the rows, so "a:b" arrives with new content and must still
    // keep the mapped path from its row. A fresh mapping would give "a_b", which another row
    // holds.
    for (const auto& p : c.paths) entries.push_back(entry(p, 10, 0, kOtherSha));
    const SessionPlan plan = plan_session(entries, c.rows, {});
    EXPECT_EQ(outcome(plan), c.want) << c.name;
  }
}

TEST(PlanSession, NeededResumeAndFromIndex) {
  // One row per outcome: "same" matches its entry, "changed" will differ in hash and "resized" in
  // size, 99 against the offered 10. Either difference makes the file needed again.
  const std::vector<IndexedFile> rows = {row("same", "same-mapped"), row("changed", "changed-mapped"), row("resized", "r", 99)};
  const std::vector<PartRecord> parts = {
      part("changed", "changed-mapped", 10, kOtherSha),  // matches the new content: resumed
      part("new", "new", 10, kSha),                     // other content than offered: stale
      part("resized", "r", 10, kSha),                   // resumed
      part("gone", "g"),                                // no longer offered: stale
      part("same", "same-mapped"),                      // not needed any more: stale
      part("moved", "old-name"),                        // mapped elsewhere now: stale
  };
  const std::vector<ManifestEntry> entries = {entry("same"), entry("changed", 10, 0, kOtherSha), entry("resized"),
                                              entry("new", 10, 0, kOtherSha), entry("moved")};
  const SessionPlan plan = plan_session(entries, rows, parts);
  ASSERT_TRUE(plan.refused.empty());
  struct Want {
    std::string path, mapped;
    // needed means that no row matches size and hash; from_index means that a row exists for the
    // path, matching or not; resume means that a needed file has a part record with equal path,
    // mapped path, size and hash.
    bool needed, from_index, resume;
  };
  // Listed in path order, not in the order of the entries above, because the loop compares by
  // index.
  const Want want[] = {
      {"changed", "changed-mapped", true, true, true},
      {"moved", "moved", true, false, false},
      {"new", "new", true, false, false},
      {"resized", "r", true, true, true},
      {"same", "same-mapped", false, true, false},
  };
  // Stops the test on a wrong count, since the loop below indexes plan.files by the length of
  // want.
  ASSERT_EQ(plan.files.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const PlannedFile& f = plan.files[i];
    EXPECT_EQ(f.path, want[i].path);
    EXPECT_EQ(f.mapped, want[i].mapped) << f.path;
    EXPECT_EQ(f.needed, want[i].needed) << f.path;
    EXPECT_EQ(f.from_index, want[i].from_index) << f.path;
    EXPECT_EQ(f.resume, want[i].resume) << f.path;
  }
  // The resumed parts, "changed" and "resized", are absent. The last member tells whether a needed
  // file maps to the same partial file: "moved" is needed too, but its old part lies under another
  // mapped path, so it stays false.
  const std::vector<StalePart> stale = {
      {"gone", "g", kSha, 10, false},
      {"moved", "old-name", kSha, 10, false},
      {"new", "new", kSha, 10, true},  // a needed file will write this partial file
      {"same", "same-mapped", kSha, 10, false},
  };
  EXPECT_EQ(plan.stale, stale);
  EXPECT_TRUE(plan.deferred.empty());

  // Of the four needed files, the two without an index row are candidates. "changed" and "resized"
  // have a row and a part to resume, and are left out.
  const auto candidates = adoption_candidates(plan.files);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0]->path, "moved");
  EXPECT_EQ(candidates[1]->path, "new");
}

TEST(PlanSession, StalePartsFollowNeededFlagsAndCase) {
  // The first file has no part to resume, the second resumes its own. Part "z" belongs to another
  // phone path but has the mapped path A.jpg in different case, so it counts as in use; part "a"
  // has a matching path but the wrong mapped path, so it does not.
  std::vector<PlannedFile> planned = {
      {"a", "A.jpg", kSha, 10, 0, true, false, false},
      {"b", "b.jpg", kSha, 10, 0, true, false, true},
  };
  const std::vector<PartRecord> parts = {part("z", "a.JPG"), part("b", "b.jpg"), part("a", "x")};
  EXPECT_EQ(stale_parts(planned, parts), (std::vector<StalePart>{{"a", "x", kSha, 10, false}, {"z", "a.JPG", kSha, 10, true}}));

  // Once adoption clears `needed`, the partial files are no longer in use.
  planned[0].needed = false;
  // The part of "b" was held back from the list just by resume. With both flags cleared it becomes
  // stale, and the call must be repeated after such a change because the result reflects the flags
  // at the time of the call.
  planned[1].resume = false;
  planned[1].needed = false;
  EXPECT_EQ(stale_parts(planned, parts), (std::vector<StalePart>{{"a", "x", kSha, 10, false},
                                                                  {"b", "b.jpg", kSha, 10, false},
                                                                  {"z", "a.JPG", kSha, 10, false}}));
}

// An index row does not protect a part: "a" has both and is still stale, since nothing was
// offered. No file is needed, so neither part is in use, and the output is sorted although "b" was
// given first.
TEST(PlanSession, EmptyManifestLeavesEveryPartStale) {
  const SessionPlan plan = plan_session({}, std::vector{row("a", "a")}, std::vector{part("b", "b"), part("a", "a")});
  EXPECT_TRUE(plan.files.empty());
  EXPECT_TRUE(plan.refused.empty());
  EXPECT_EQ(plan.stale, (std::vector<StalePart>{{"a", "a", kSha, 10, false}, {"b", "b", kSha, 10, false}}));
}

// Refusals for different reasons share one sorted list: "b" is empty and lies between two hidden
// paths.
TEST(PlanSession, ListsFollowSortedPathOrder) {
  const std::vector<ManifestEntry> entries = {entry("z/.h"), entry("b", 0), entry("c"), entry("a/.h"), entry("ab"), entry("a")};
  const SessionPlan plan = plan_session(entries, {}, {});
  std::vector<std::string> refused, planned;
  for (const auto& r : plan.refused) refused.push_back(r.path);
  for (const auto& f : plan.files) planned.push_back(f.path);
  EXPECT_EQ(refused, (std::vector<std::string>{"a/.h", "b", "z/.h"}));
  EXPECT_EQ(planned, (std::vector<std::string>{"a", "ab", "c"}));
}

// Taking the entries' texts plans exactly as copying them does, refusals and late refusals
// included, with paths too long to live inside the string objects.
TEST(PlanSession, TakingTheEntriesPlansTheSame) {
  const std::string folder = "DCIM/" + std::string(40, 'c') + "/";
  const std::string long_name = std::string(230, 'n') + ".a";  // numbered, too long
  // The set reaches the different outcomes in one plan: a hidden and an empty file refused at
  // validation, a name refused after numbering, a case collision, an unchanged file, one that
  // keeps an indexed name, one that resumes and one that needs mapping. The comparisons below
  // therefore work on filled lists of files, refusals and stale parts.
  std::vector<ManifestEntry> entries = {
      entry(folder + long_name), entry(folder + "N" + long_name.substr(1)), entry(folder + ".hidden/a.jpg"),
      entry(folder + "empty.jpg", 0), entry(folder + "photo.jpg"), entry(folder + "Photo.jpg"),
      entry(folder + "known.jpg"), entry(folder + "changed.jpg", 10, 0, kOtherSha), entry(folder + "resumed.jpg"),
      entry(folder + "M\xC3\xBAsica:.jpg"),
  };
  const std::vector<IndexedFile> rows = {row(folder + "known.jpg", folder + "known.jpg"),
                                         row(folder + "changed.jpg", folder + "kept.jpg")};
  const std::vector<PartRecord> parts = {part(folder + "resumed.jpg", folder + "resumed.jpg"), part("gone", "gone")};

  // Must run first, because the taking call leaves entries empty.
  const SessionPlan copied = plan_session(entries, rows, parts);
  const SessionPlan taken = plan_session_taking(std::move(entries), rows, parts);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(taken.files, copied.files);
  EXPECT_EQ(taken.refused, copied.refused);
  EXPECT_EQ(taken.stale, copied.stale);
  EXPECT_EQ(taken.deferred, copied.deferred);
  ASSERT_EQ(copied.refused.size(), 3u);
  // The late refusal is sorted in with the early ones: ".hidden/a.jpg" and "empty.jpg" come before
  // the name made of n's.
  EXPECT_EQ(copied.refused[2].path, folder + long_name);
  EXPECT_EQ(copied.refused[2].reason, "name_too_long");
}

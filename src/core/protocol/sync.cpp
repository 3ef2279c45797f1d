#include "core/protocol/sync.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/text_table.hpp"

namespace holvane_core::protocol::sync {

namespace {

using holvane_base::unicode::to_lower;

// Tests 1 to 9: the phone path and the entry's numbers.
std::string_view check_entry(const ManifestEntry& e) {
  const std::string_view path = e.path;
  if (path.empty() || path.size() > paths::kMaxPathBytes) return reason::kInvalidPath;
  if (path.find('\0') != std::string_view::npos) return reason::kInvalidPath;
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1 > kMaxPathComponents) return reason::kInvalidPath;
  bool hidden = false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == ".." || comp.size() > paths::kMaxNameBytes) return reason::kInvalidPath;
    hidden |= comp.front() == '.';
    if (slash == std::string_view::npos) {
      last = comp;
      break;
    }
    start = slash + 1;
  }
  if (paths::is_part_name(last)) return reason::kInvalidPath;
  if (hidden) return reason::kHiddenPath;
  if (e.size == 0) return reason::kEmptyFile;
  if (e.size > kMaxFileSize) return reason::kTooLarge;
  if (e.mtime < 0 || e.mtime > kMaxMtime) return reason::kInvalidMtime;
  return {};
}

// Test 10: maps every component; refuses names that would not fit once made portable.
std::string_view map_path(std::string_view path, std::string& mapped) {
  mapped.clear();
  mapped.reserve(path.size());
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const bool is_last = slash == std::string_view::npos;
    const size_t begin = mapped.size();
    paths::map_component_into(mapped, path.substr(start, is_last ? std::string_view::npos : slash - start));
    const size_t bytes = mapped.size() - begin;
    if (bytes > paths::kMaxNameBytes) return reason::kNameTooLong;
    if (is_last && bytes > paths::kMaxTargetNameBytes) return reason::kNameTooLong;
    if (is_last) return {};
    mapped.push_back('/');
    start = slash + 1;
  }
}

// Lowercased texts are kept in tables that compare with ASCII letters folded. Lowercasing gives
// no ASCII capital, so for an ASCII text the text itself stands for its lowercase form, and only
// other texts need a lowercased copy.
using FoldSet = text::TextTable<text::NoValue, true>;
template <typename Value>
using FoldMap = text::TextTable<Value, true>;
template <typename Value>
using ExactMap = text::TextTable<Value, false>;

// Whether the bytes of `s` lie inside the string object (a short string), so that a move of the
// string moves them too.
bool is_inline(const std::string& s) {
  const auto* object = reinterpret_cast<const char*>(&s);
  const std::less<const char*> before;
  return !before(s.data(), object) && before(s.data(), object + sizeof(s));
}

// Texts that stand for lowercased keys and that stay in place until the tables are gone.
class KeyStore {
 public:
  // The key of `s`: a view of `s` itself when it is ASCII and its bytes survive moves of the
  // string (it must then stay unchanged), else a stored lowercased copy.
  std::string_view key_of(const std::string& s) {
    if (text::is_ascii(s)) return is_inline(s) ? std::string_view(owned_.emplace_back(s)) : std::string_view(s);
    return owned_.emplace_back(to_lower(s));
  }
  // The key of a text that stays in place.
  std::string_view key_of_fixed(std::string_view s) {
    if (text::is_ascii(s)) return s;
    return owned_.emplace_back(to_lower(s));
  }

 private:
  std::deque<std::string> owned_;
};

// Adds each directory prefix of a lowercased path ("a/b" and "a" of "a/b/c.jpg"). Lowercasing
// never creates or removes a "/" and no case mapping looks across one (final sigma ends at it),
// so these equal the lowercased prefixes of the original.
// `last_dir` is the folder claimed last: a path in the same folder (the common case in sorted
// order) has nothing left to claim.
void claim_dirs(FoldSet& taken, std::string_view lowered, std::string_view& last_dir) {
  const size_t n = last_dir.size();
  if (n > 0 && lowered.size() > n && lowered[n] == '/' && lowered.find('/', n + 1) == std::string_view::npos) {
    const std::string_view dir = lowered.substr(0, n);
    if (dir == last_dir || text::equal_text<true>(dir, last_dir)) return;
  }
  for (size_t i = lowered.find('/'); i != std::string_view::npos; i = lowered.find('/', i + 1)) {
    last_dir = lowered.substr(0, i);
    taken.try_emplace(last_dir, {});
  }
}

// The names all of `files` take, held in memory.
class RowNames final : public TakenNames {
 public:
  explicit RowNames(std::span<const IndexedFile> files) : taken_(files.size() + 64) {
    std::string_view last_dir;
    for (const IndexedFile& row : files) {
      const std::string_view key = keys_.key_of_fixed(row.mapped);
      taken_.try_emplace(key, {});
      claim_dirs(taken_, key, last_dir);
    }
  }
  void expect(std::span<const std::string_view>) override {}
  bool taken(std::string_view lowered) override { return taken_.contains(lowered); }

 private:
  KeyStore keys_;
  FoldSet taken_;
};

template <typename Row>
ExactMap<const Row*> by_path(std::span<const Row> rows) {
  ExactMap<const Row*> map(rows.size());
  for (const Row& r : rows) *map.try_emplace(r.path, nullptr).first = &r;
  return map;
}

// The plan of `entries`; with `Take`, the entries' path and hash texts move into the planned
// files and the refusals, and `owner` (the entries' vector) is emptied once they are read.
template <bool Take>
SessionPlan plan_entries(std::span<std::conditional_t<Take, ManifestEntry, const ManifestEntry>> entries,
                         std::span<const IndexedFile> files, std::span<const PartRecord> parts, TakenNames& rows_take,
                         std::vector<ManifestEntry>* owner = nullptr) {
  using Entry = std::conditional_t<Take, ManifestEntry, const ManifestEntry>;
  const auto take = [](auto& text) -> std::conditional_t<Take, std::string&&, const std::string&> {
    if constexpr (Take) {
      return std::move(text);
    } else {
      return text;
    }
  };
  std::vector<Entry*> sorted;
  sorted.reserve(entries.size());
  for (Entry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->path < b->path; });

  const auto files_by_path = by_path(files);
  const auto parts_by_path = by_path(parts);

  // First pass: the accepted entries become planned files at once (their lists are separate, so
  // the order of each follows from the sorted order); `rank` keeps each one's sorted position
  // for the refusals of the second pass.
  SessionPlan plan;
  plan.files.reserve(sorted.size());
  std::vector<std::pair<uint32_t, std::string_view>> refusals;
  std::vector<std::string> refused_paths;  // the path of each of `refusals`
  std::vector<uint32_t> rank;
  std::vector<std::string_view> new_key;  // the lowercased mapped path of a file new to the index
  rank.reserve(sorted.size());
  new_key.reserve(sorted.size());
  KeyStore keys;
  size_t new_files = 0;
  std::string mapped;
  for (size_t i = 0; i < sorted.size(); ++i) {
    Entry& e = *sorted[i];
    std::string_view refusal = check_entry(e);
    if (refusal.empty()) refusal = map_path(e.path, mapped);
    if (!refusal.empty()) {
      refusals.emplace_back(static_cast<uint32_t>(i), refusal);
      refused_paths.push_back(take(e.path));
      continue;
    }
    PlannedFile& f = plan.files.emplace_back(PlannedFile{take(e.path), {}, take(e.sha256), e.size, e.mtime});
    rank.push_back(static_cast<uint32_t>(i));
    if (const IndexedFile* const* row = files_by_path.find(f.path)) {
      f.mapped = (*row)->mapped;
      f.from_index = true;
      f.needed = !((*row)->size == f.size && (*row)->sha256 == f.sha256);
      new_key.emplace_back();
      continue;
    }
    f.mapped = mapped;
    f.needed = true;
    new_key.push_back(keys.key_of(f.mapped));
    ++new_files;
  }

  // Nothing of the entries is read from here on.
  std::vector<Entry*>().swap(sorted);
  if constexpr (Take) {
    if (owner != nullptr) std::vector<ManifestEntry>().swap(*owner);
  }

  // A name is taken when the rows take it or the taken set holds it. The set holds views of the
  // planned files' `mapped` and of the key store; none of them changes or moves its bytes while
  // the set lives. The folders of the new files are claimed before any new name.
  FoldSet taken(2 * new_files + 64);
  std::string_view last_dir;
  std::vector<std::string_view> asked;
  asked.reserve(new_files);
  for (size_t k = 0; k < plan.files.size(); ++k) {
    if (plan.files[k].from_index) continue;
    claim_dirs(taken, new_key[k], last_dir);
    asked.push_back(new_key[k]);
  }
  rows_take.expect(asked);
  std::vector<std::string_view>().swap(asked);

  // Second pass: names new to the index are claimed in order, numbered when taken. A numbered
  // file's old mapped path moves to `displaced`, where the views of its bytes stay valid.
  std::deque<std::string> displaced;
  FoldMap<uint32_t> next_number;
  std::vector<std::pair<uint32_t, std::string_view>> late_refusals;
  std::vector<std::string> late_paths;
  bool any_late = false;
  for (size_t k = 0; k < plan.files.size(); ++k) {
    PlannedFile& f = plan.files[k];
    if (f.from_index || (!rows_take.taken(new_key[k]) && taken.try_emplace(new_key[k], {}).second)) continue;
    const size_t slash = f.mapped.rfind('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view dir = std::string_view(f.mapped).substr(0, name_at);
    const std::string_view name = std::string_view(f.mapped).substr(name_at);
    const uint32_t* memo = next_number.find(new_key[k]);
    uint64_t n = (memo == nullptr ? 1 : uint64_t{*memo}) + 1;
    bool placed = false;
    std::string lowered;
    for (; n <= std::numeric_limits<uint32_t>::max(); ++n) {
      std::string candidate = paths::with_number(name, static_cast<uint32_t>(n));
      if (candidate.size() > paths::kMaxTargetNameBytes) break;
      candidate.insert(0, dir);
      const bool ascii = text::is_ascii(candidate);
      if (!ascii) lowered = to_lower(candidate);
      const std::string_view key = ascii ? std::string_view(candidate) : std::string_view(lowered);
      if (taken.contains(key) || rows_take.taken(key)) continue;
      *next_number.try_emplace(new_key[k], 0).first = static_cast<uint32_t>(n);
      displaced.push_back(std::move(f.mapped));
      f.mapped = std::move(candidate);
      taken.try_emplace(keys.key_of(f.mapped), {});
      placed = true;
      break;
    }
    if (!placed) {
      late_refusals.emplace_back(rank[k], reason::kNameTooLong);
      late_paths.push_back(std::move(f.path));
      rank[k] = std::numeric_limits<uint32_t>::max();
      any_late = true;
    }
  }

  for (PlannedFile& f : plan.files) {
    if (!f.needed) continue;
    if (const PartRecord* const* part = parts_by_path.find(f.path)) {
      f.resume = (*part)->size == f.size && (*part)->sha256 == f.sha256 && (*part)->mapped == f.mapped;
    }
  }

  if (any_late) {
    size_t kept = 0;
    for (size_t k = 0; k < plan.files.size(); ++k) {
      if (rank[k] == std::numeric_limits<uint32_t>::max()) continue;
      if (kept != k) plan.files[kept] = std::move(plan.files[k]);
      ++kept;
    }
    plan.files.resize(kept);
  }
  // Both refusal lists are in sorted order; merged by it.
  plan.refused.reserve(refusals.size() + late_refusals.size());
  for (size_t a = 0, b = 0; a < refusals.size() || b < late_refusals.size();) {
    if (a == refusals.size() || (b < late_refusals.size() && late_refusals[b].first < refusals[a].first)) {
      plan.refused.push_back(Refused{std::move(late_paths[b]), std::string(late_refusals[b].second)});
      ++b;
    } else {
      plan.refused.push_back(Refused{std::move(refused_paths[a]), std::string(refusals[a].second)});
      ++a;
    }
  }

  plan.stale = stale_parts(plan.files, parts);
  return plan;
}

}  // namespace

SessionPlan plan_session(std::span<const ManifestEntry> entries, std::span<const IndexedFile> files,
                         std::span<const PartRecord> parts) {
  RowNames names(files);
  return plan_entries<false>(entries, files, parts, names);
}

SessionPlan plan_session_taking(std::vector<ManifestEntry>&& entries, std::span<const IndexedFile> files,
                                std::span<const PartRecord> parts) {
  RowNames names(files);
  return plan_entries<true>(std::span<ManifestEntry>(entries), files, parts, names, &entries);
}

SessionPlan plan_session_taking(std::vector<ManifestEntry>&& entries, std::span<const IndexedFile> files,
                                std::span<const PartRecord> parts, TakenNames& names) {
  return plan_entries<true>(std::span<ManifestEntry>(entries), files, parts, names, &entries);
}

std::vector<StalePart> stale_parts(std::span<const PlannedFile> planned, std::span<const PartRecord> parts) {
  std::vector<StalePart> stale;
  if (parts.empty()) return stale;
  // Parts rows are few and planned files many: index the rows, then walk the plan once.
  struct PartState {
    const PlannedFile* planned = nullptr;  // the last planned file of the row's path
    bool in_use = false;
  };
  std::vector<PartState> state(parts.size());
  ExactMap<uint32_t> by_path(parts.size());
  KeyStore keys;
  FoldMap<std::vector<uint32_t>> by_mapped(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    *by_path.try_emplace(parts[i].path, 0).first = static_cast<uint32_t>(i);
    by_mapped.try_emplace(keys.key_of_fixed(parts[i].mapped), {}).first->push_back(static_cast<uint32_t>(i));
  }
  // A row's path finds the last row of that path, as a map keyed by path would; its state is
  // shared by every row of the path through `owner`.
  std::vector<uint32_t> owner(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) owner[i] = *by_path.find(parts[i].path);
  std::string lowered;
  for (const PlannedFile& f : planned) {
    if (const uint32_t* i = by_path.find(f.path)) state[*i].planned = &f;
    if (!f.needed) continue;
    const bool ascii = text::is_ascii(f.mapped);
    if (!ascii) lowered = to_lower(f.mapped);
    if (const std::vector<uint32_t>* rows = by_mapped.find(ascii ? std::string_view(f.mapped) : std::string_view(lowered))) {
      for (uint32_t r : *rows) state[r].in_use = true;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartRecord& part = parts[i];
    const PlannedFile* f = state[owner[i]].planned;
    if (f != nullptr && f->resume && f->size == part.size && f->sha256 == part.sha256 && f->mapped == part.mapped) continue;
    stale.push_back(StalePart{part.path, part.mapped, part.sha256, part.size, state[i].in_use});
  }
  std::stable_sort(stale.begin(), stale.end(), [](const StalePart& a, const StalePart& b) { return a.path < b.path; });
  return stale;
}

std::vector<const PlannedFile*> adoption_candidates(std::span<const PlannedFile> planned) {
  std::vector<const PlannedFile*> out;
  for (const PlannedFile& f : planned) {
    if (f.needed && !f.from_index) out.push_back(&f);
  }
  return out;
}

}  // namespace holvane_core::protocol::sync

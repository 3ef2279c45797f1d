#include "core/protocol/sync.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.hpp"
#include "core/paths.hpp"

namespace holvane_core::protocol::sync {

namespace {

using holvane_base::unicode::to_lower;

// The first pass's verdict on one entry.
struct Slot {
  const ManifestEntry* entry = nullptr;
  const IndexedFile* row = nullptr;  // the files row of the same phone path
  std::string_view refusal;  // empty for an accepted entry
  std::string mapped;
  std::string lowered;  // lowercased `mapped`, for entries new to the index
  bool from_index = false;
};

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

// Adds each directory prefix of a lowercased path ("a/b" and "a" of "a/b/c.jpg"). Lowercasing
// never creates or removes a "/" and no case mapping looks across one (final sigma ends at it),
// so these equal the lowercased prefixes of the original.
void claim_dirs(std::unordered_set<std::string_view>& taken, std::string_view lowered) {
  for (size_t i = lowered.find('/'); i != std::string_view::npos; i = lowered.find('/', i + 1)) {
    taken.insert(lowered.substr(0, i));
  }
}

// `to_lower` into a reused buffer, without an allocation for ASCII text.
void lower_into(std::string& out, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    out = to_lower(s);
  }
}

template <typename Row>
std::unordered_map<std::string_view, const Row*> by_path(std::span<const Row> rows) {
  std::unordered_map<std::string_view, const Row*> map;
  map.reserve(rows.size());
  for (const Row& r : rows) map[r.path] = &r;
  return map;
}

}  // namespace

SessionPlan plan_session(std::span<const ManifestEntry> entries, std::span<const IndexedFile> files,
                         std::span<const PartRecord> parts) {
  std::vector<const ManifestEntry*> sorted;
  sorted.reserve(entries.size());
  for (const ManifestEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; });

  const auto files_by_path = by_path(files);
  const auto parts_by_path = by_path(parts);

  // The taken set holds views into `row_lowered`, the slots' `lowered` and `numbered`; none of
  // these strings moves once a view of it is stored.
  std::unordered_set<std::string_view> taken;
  taken.reserve(files.size() * 2 + entries.size() * 2);
  std::vector<std::string> row_lowered;
  row_lowered.reserve(files.size());
  for (const IndexedFile& row : files) {
    const std::string& lowered = row_lowered.emplace_back(to_lower(row.mapped));
    taken.insert(lowered);
    claim_dirs(taken, lowered);
  }

  std::vector<Slot> slots(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    Slot& slot = slots[i];
    slot.entry = sorted[i];
    slot.refusal = check_entry(*slot.entry);
    if (slot.refusal.empty()) slot.refusal = map_path(slot.entry->path, slot.mapped);
    if (!slot.refusal.empty()) continue;
    if (auto row = files_by_path.find(slot.entry->path); row != files_by_path.end()) {
      slot.row = row->second;
      slot.mapped = slot.row->mapped;
      slot.from_index = true;
      continue;
    }
    slot.lowered = to_lower(slot.mapped);
    claim_dirs(taken, slot.lowered);
  }

  SessionPlan plan;
  plan.files.reserve(slots.size());
  std::deque<std::string> numbered;
  std::unordered_map<std::string_view, uint32_t> next_number;
  for (Slot& slot : slots) {
    const ManifestEntry& e = *slot.entry;
    if (slot.refusal.empty() && !slot.from_index && !taken.insert(slot.lowered).second) {
      const size_t slash = slot.mapped.rfind('/');
      const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
      const std::string_view dir = std::string_view(slot.mapped).substr(0, name_at);
      const std::string_view name = std::string_view(slot.mapped).substr(name_at);
      auto memo = next_number.find(slot.lowered);
      uint64_t n = (memo == next_number.end() ? 1 : uint64_t{memo->second}) + 1;
      slot.refusal = reason::kNameTooLong;
      for (; n <= std::numeric_limits<uint32_t>::max(); ++n) {
        std::string candidate = paths::with_number(name, static_cast<uint32_t>(n));
        if (candidate.size() > paths::kMaxTargetNameBytes) break;
        candidate.insert(0, dir);
        std::string lowered = to_lower(candidate);
        if (taken.contains(lowered)) continue;
        taken.insert(numbered.emplace_back(std::move(lowered)));
        next_number[slot.lowered] = static_cast<uint32_t>(n);
        slot.mapped = std::move(candidate);
        slot.refusal = {};
        break;
      }
    }
    if (!slot.refusal.empty()) {
      plan.refused.push_back(Refused{e.path, std::string(slot.refusal)});
      continue;
    }
    PlannedFile f{e.path, std::move(slot.mapped), e.sha256, e.size, e.mtime};
    f.from_index = slot.from_index;
    f.needed = !(slot.row != nullptr && slot.row->size == e.size && slot.row->sha256 == e.sha256);
    if (f.needed) {
      const auto part = parts_by_path.find(e.path);
      f.resume = part != parts_by_path.end() && part->second->size == e.size && part->second->sha256 == e.sha256 &&
                 part->second->mapped == f.mapped;
    }
    plan.files.push_back(std::move(f));
  }

  plan.stale = stale_parts(plan.files, parts);
  return plan;
}

std::vector<StalePart> stale_parts(std::span<const PlannedFile> planned, std::span<const PartRecord> parts) {
  std::vector<StalePart> stale;
  if (parts.empty()) return stale;
  // Parts rows are few and planned files many: index the rows, then walk the plan once.
  std::unordered_map<std::string_view, const PlannedFile*> planned_by_path;
  std::vector<std::string> part_lowered;
  std::unordered_map<std::string_view, bool> in_use;
  planned_by_path.reserve(parts.size());
  part_lowered.reserve(parts.size());
  in_use.reserve(parts.size());
  for (const PartRecord& part : parts) {
    planned_by_path.emplace(part.path, nullptr);
    in_use.emplace(part_lowered.emplace_back(to_lower(part.mapped)), false);
  }
  std::string lowered;
  for (const PlannedFile& f : planned) {
    if (auto it = planned_by_path.find(f.path); it != planned_by_path.end()) it->second = &f;
    if (!f.needed) continue;
    lower_into(lowered, f.mapped);
    if (auto it = in_use.find(lowered); it != in_use.end()) it->second = true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartRecord& part = parts[i];
    const PlannedFile* f = planned_by_path.at(part.path);
    if (f != nullptr && f->resume && f->size == part.size && f->sha256 == part.sha256 && f->mapped == part.mapped) continue;
    stale.push_back(StalePart{part.path, part.mapped, part.sha256, part.size, in_use.at(part_lowered[i])});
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

/*
 * Settles which planned files need not be sent again, in two passes over one shared stage. The
 * folder pass records adoptions and deferrals; the archive pass reads that list to skip what was
 * adopted, and may replace a deferral with an adoption under a free name. Each adoption yields
 * both a list outcome and a row for the planner to write. The archive pass must therefore run
 * second, on the same stage and claimed names.
 */
#include "server/sync/adopt.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <unordered_set>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "server/sync/plan.hpp"

namespace holvane_server::sync {
namespace {

namespace proto = holvane_core::protocol::sync;
using holvane_base::unicode::to_lower;

constexpr std::string_view kTarget = "holvane_server::sync";
constexpr uint32_t kMaxNumber = 10;

// Taken unless a link-status query finds nothing there; any other failure counts as taken.
bool taken_on_disk(int dir, const std::string& name) {
  struct stat st;
  // The link itself is queried, so a dangling symlink still occupies its name.
  return !(::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
}

}  // namespace

void adopt_from_folder(folder::DirCache& dirs, folder::ClaimedNames& claimed, AdoptionBudget& budget,
                       std::span<const proto::PlannedFile* const> candidates, bool accepts_deferred,
                       AdoptionStage& stage) {
  for (size_t k = 0; k < candidates.size(); ++k) {
    const proto::PlannedFile& candidate = *candidates[k];
    folder::Identical found = folder::find_identical(dirs, claimed, budget, candidate, k == 0);
    switch (found.outcome) {
      case folder::Identical::Outcome::Found:
        stage.rows.push_back(proto::IndexedFile{candidate.path, found.path, candidate.sha256, candidate.size});
        stage.list.emplace_back(candidate.path, proto::Adoption::adopted(std::move(found.path)));
        ++stage.adopted;
        break;
      case folder::Identical::Outcome::Exhausted:
        // The loop goes on after an exhausted check, so later candidates are still tried.
        if (accepts_deferred) stage.list.emplace_back(candidate.path, proto::Adoption::deferred());
        break;
      case folder::Identical::Outcome::Absent:
        break;
    }
  }
}

std::optional<std::string> free_name(folder::DirCache& dirs, const folder::ClaimedNames& claimed, std::string_view mapped) {
  // "Trip/A.jpg" splits into "Trip" and "A.jpg"; without a slash the directory is empty and the
  // whole text is the name.
  const size_t slash = mapped.rfind('/');
  const std::string_view dir_text = slash == std::string_view::npos ? std::string_view() : mapped.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? mapped : mapped.substr(slash + 1));
  const int dir = dirs.find(dir_text);
  if (dir < 0 || !taken_on_disk(dir, name)) return std::string(mapped);
  for (uint32_t n = 2; n <= kMaxNumber; ++n) {
    const std::string numbered = holvane_core::paths::with_number(name, n);
    std::string relative = dir_text.empty() ? numbered : std::string(dir_text) + "/" + numbered;
    // Claims are looked up by lower-cased relative path, so names differing only in case collide;
    // the disk is asked by bare name within the directory.
    if (claimed.contains(to_lower(relative)) || taken_on_disk(dir, numbered)) continue;
    return relative;
  }
  return std::nullopt;
}

void adopt_archived(index::Index& index, const holvane_core::protocol::Fingerprint& fingerprint, folder::DirCache& dirs,
                    folder::ClaimedNames& claimed, std::span<const proto::PlannedFile* const> candidates,
                    AdoptionStage& stage) {
  // Holds views into the paths in stage.list, so the list must not change until the last lookup
  // here.
  std::unordered_set<std::string_view> adopted;
  for (const auto& [path, outcome] : stage.list) {
    if (outcome.adopted_path() != nullptr) adopted.insert(path);
  }
  std::vector<const proto::PlannedFile*> remaining;
  std::vector<index::Content> contents;
  for (const proto::PlannedFile* candidate : candidates) {
    if (adopted.contains(candidate->path)) continue;
    remaining.push_back(candidate);
    // Both vectors grow together, so flag i below answers for content i and thus for candidate i.
    contents.push_back(index::Content{candidate->size, candidate->sha256});
  }
  if (remaining.empty()) return;

  auto flags = index.archived_among(fingerprint, contents);
  if (!flags) {
    holvane_base::log::warn(kTarget, "cannot look in the list of archived files; asking for them",
                            {{"error", holvane_base::log::ErrorText{flags.error().display()}}});
    return;
  }

  std::vector<proto::IndexedFile> rows;
  for (size_t i = 0; i < remaining.size(); ++i) {
    if (!(*flags)[i]) continue;
    const proto::PlannedFile& candidate = *remaining[i];
    std::optional<std::string> name = free_name(dirs, claimed, candidate.mapped);
    // With no free name the candidate is skipped and keeps any deferral it had.
    if (!name) continue;
    // Claimed at once, so a later candidate in this loop cannot be given the same numbered name.
    claimed.insert(to_lower(*name));
    rows.push_back(proto::IndexedFile{candidate.path, std::move(*name), candidate.sha256, candidate.size});
  }
  if (rows.empty()) return;

  // A recognised file's deferral goes; its adoption follows the outcomes already listed.
  std::unordered_set<std::string_view> recognised;
  for (const auto& row : rows) recognised.insert(row.path);
  std::erase_if(stage.list, [&](const auto& entry) { return entry.second.is_deferred() && recognised.contains(entry.first); });
  for (const auto& row : rows) stage.list.emplace_back(row.path, proto::Adoption::adopted(row.mapped));
  stage.archived += rows.size();
  // Moved last, because the views in recognised and the outcomes added above both read these rows.
  std::move(rows.begin(), rows.end(), std::back_inserter(stage.rows));
}

}  // namespace holvane_server::sync

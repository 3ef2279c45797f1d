#include "core/protocol/sync_adoption.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "core/paths.hpp"

namespace holvane_core::protocol::sync {

size_t part_path_length(std::string_view folder, std::string_view mapped, std::string_view device_id) {
  const bool valid = holvane_base::utf8::is_valid(folder);
  const std::string lossy = valid ? std::string() : holvane_base::utf8::from_lossy(folder);
  const std::string_view text = valid ? folder : std::string_view(lossy);
  const size_t folder_bytes = text.find_last_not_of("/\\") + 1;  // npos + 1 == 0: nothing but separators
  // The directories keep their bytes and separators; the name becomes its partial-file name.
  const size_t last_slash = mapped.rfind('/');
  const size_t dirs_bytes = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  const std::string part = paths::part_name(mapped.substr(dirs_bytes), device_id);
  return folder_bytes + dirs_bytes + 1 + part.size();
}

namespace {

// Takes the needed files that `refuse` picks out of the plan and refuses them with `reason`.
template <typename Refuse>
std::vector<std::string> refuse_needed(SessionPlan& plan, std::span<const PartRecord> parts, std::string_view reason,
                                       const Refuse& refuse) {
  std::vector<std::string> taken;
  std::vector<PlannedFile> kept;
  kept.reserve(plan.files.size());
  for (PlannedFile& file : plan.files) {
    if (file.needed && refuse(file)) {
      taken.push_back(file.path);
    } else {
      kept.push_back(std::move(file));
    }
  }
  plan.files = std::move(kept);
  if (taken.empty()) return taken;

  const std::unordered_set<std::string_view> gone(taken.begin(), taken.end());
  std::erase_if(plan.deferred, [&](const std::string& path) { return gone.contains(path); });
  for (const auto& path : taken) plan.refused.push_back(Refused{path, std::string(reason)});
  std::stable_sort(plan.refused.begin(), plan.refused.end(),
                   [](const Refused& a, const Refused& b) { return a.path < b.path; });
  plan.stale = stale_parts(plan.files, parts);
  return taken;
}

}  // namespace

std::vector<std::string> refuse_long_paths(SessionPlan& plan, std::span<const PartRecord> parts, std::string_view folder,
                                           std::string_view device_id) {
  return refuse_needed(plan, parts, reason::kPathTooLong, [&](const PlannedFile& file) {
    return part_path_length(folder, file.mapped, device_id) >= paths::kMaxPathBytes;
  });
}

std::vector<std::string> refuse_too_large(SessionPlan& plan, std::span<const PartRecord> parts, uint64_t largest) {
  return refuse_needed(plan, parts, reason::kTooLarge, [&](const PlannedFile& file) { return file.size > largest; });
}

}  // namespace holvane_core::protocol::sync

#include "server/sync/plan.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/protocol/sync_adoption.hpp"
#include "core/text_table.hpp"
#include "server/folder/identical.hpp"
#include "server/index/rows.hpp"
#include "server/sync/refusal.hpp"

namespace holvane_server::sync {
namespace {

namespace log = holvane_base::log;
using holvane_base::unicode::to_lower;
using sqlite::Connection;
using sqlite::Result;

constexpr std::string_view kTarget = "holvane_server::sync";
// A device keeps at most this many refused long paths.
constexpr uint64_t kMaxTooLongRows = 1'000;

PlanError index_failure(index::IndexError error) { return PlanError{PlanError::Index{std::move(error)}}; }

// The names the device's rows take, asked of the index: the names of the plan's new files in
// one lookup, a numbered name each time the planner tries one. The planner asks about its names
// in the order it listed them, so each is answered from the next of the lookup's flags; any
// other name is asked of the index. A failed lookup answers "taken" and is kept, so the plan
// that used it is dropped.
class IndexNames final : public proto::TakenNames {
 public:
  IndexNames(index::Index& index, const holvane_core::registry::DeviceId& device) : index_(index), device_(device) {}

  void expect(std::span<const std::string_view> lowered) override {
    auto flags = index_.names_taken(device_, lowered);
    if (!flags) {
      fail(std::move(flags.error()));
      return;
    }
    expected_.assign(lowered.begin(), lowered.end());
    flags_ = std::move(*flags);
  }

  bool taken(std::string_view lowered) override {
    if (error_) return true;
    if (next_ < expected_.size() && lowered.data() == expected_[next_].data() &&
        lowered.size() == expected_[next_].size()) {
      return flags_[next_++];
    }
    auto flags = index_.names_taken(device_, std::span(&lowered, 1));
    if (!flags) {
      fail(std::move(flags.error()));
      return true;
    }
    return flags->front();
  }

  std::optional<index::IndexError>& error() { return error_; }

 private:
  void fail(index::IndexError error) {
    if (!error_) error_ = std::move(error);
  }

  index::Index& index_;
  const holvane_core::registry::DeviceId& device_;
  std::vector<std::string_view> expected_;
  std::vector<bool> flags_;
  size_t next_ = 0;
  std::optional<index::IndexError> error_;
};

// The lowercased start that a candidate's numbered names share, "dir/stem (", as the folder's
// adoption numbers them. `lowered` is the candidate's path lowercased: of an ASCII path, the
// start of it.
std::string numbered_prefix(std::string_view mapped, std::string_view lowered) {
  const size_t slash = mapped.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = mapped.rfind('.');
  const size_t stem_end = dot == std::string_view::npos || dot <= name_at ? mapped.size() : dot;
  const bool ascii = holvane_core::text::is_ascii(mapped);
  std::string prefix;
  prefix.reserve(stem_end + 2);
  prefix.append(ascii ? lowered.substr(0, stem_end) : mapped.substr(0, stem_end)).append(" (");
  return ascii ? prefix : to_lower(prefix);
}

std::expected<void, index::IndexError> record_adopted(index::Index& index, const holvane_core::registry::DeviceId& device,
                                                      std::span<const proto::IndexedFile> rows) {
  return index.guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto insert = conn.prepare_cached(index::kRecordFileSql);
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const auto& row : rows) {
      (*insert)->reset();
      HOLVANE_TRY(index::run_with_file(**insert, device, row));
    }
    return tx->commit();
  });
}

std::expected<void, index::IndexError> record_too_long(index::Index& index, const holvane_core::registry::DeviceId& device,
                                                       std::span<const std::string> paths) {
  return index.guarded([&](Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto count_stmt = conn.prepare("SELECT count(*) FROM too_long WHERE device_id = ?1");
    if (!count_stmt) return std::unexpected(std::move(count_stmt.error()));
    HOLVANE_TRY(count_stmt->bind(1, device.str()));
    auto row = count_stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    auto counted = *row ? count_stmt->size(0) : Result<uint64_t>(0);
    if (!counted) return std::unexpected(std::move(counted.error()));
    uint64_t count = *counted;

    auto insert = conn.prepare("INSERT OR IGNORE INTO too_long (device_id, path) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const auto& path : paths) {
      if (count >= kMaxTooLongRows) break;
      insert->reset();
      HOLVANE_TRY(insert->bind(1, device.str()));
      HOLVANE_TRY(insert->bind(2, path));
      HOLVANE_TRY(insert->run());
      count += conn.changes();
    }
    return tx->commit();
  });
}

// The offset a resumed upload continues from: the partial file's length when it is a regular
// file no longer than the file, otherwise 0.
uint64_t resume_offset(folder::DirCache& dirs, const proto::PlannedFile& file, std::string_view device_id) {
  const size_t slash = file.mapped.rfind('/');
  const std::string_view mapped = file.mapped;
  const std::string_view dir_text = slash == std::string::npos ? std::string_view() : mapped.substr(0, slash);
  const std::string_view name = slash == std::string::npos ? mapped : mapped.substr(slash + 1);
  const int dir = dirs.find(dir_text);
  if (dir < 0) return 0;
  const std::string part = holvane_core::paths::part_name(name, device_id);
  if (!folder::is_plain_name(part)) return 0;
  struct stat st;
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto length = static_cast<uint64_t>(st.st_size);
  return length <= file.size ? length : 0;
}

// A plan whose needed list is still to be written out: its paths are those `planned.files` holds.
struct Pending {
  Planned planned;
  std::vector<std::string_view> needed_paths;
  std::vector<uint64_t> offsets;
};

}  // namespace

std::expected<uint64_t, index::IndexError> discard_stale_parts(index::Index& index, const std::filesystem::path& folder,
                                                              folder::FolderIdentity data_folder,
                                                              const holvane_core::registry::DeviceId& device_id,
                                                              std::span<const proto::StalePart> stale) {
  uint64_t deleted = 0;
  for (const auto& part : stale) {
    // A needed file of the plan writes to a partial file of this name: only the row goes.
    if (!part.file_in_use) {
      auto removed = folder::remove_part_file(folder, data_folder, device_id.str(), part.mapped);
      if (!removed) {
        log::debug(kTarget, "cannot delete a partial file the manifest does not resume",
                   {{"device_id", device_id.str()}, {"reason", refusal_reason(removed.error())}});
        continue;
      }
      if (*removed) ++deleted;
    }
    if (auto gone = index.remove_part(device_id, part.path); !gone) return std::unexpected(std::move(gone.error()));
  }
  return deleted;
}

std::expected<RowPlan, PlanError> plan_rows(index::Index& index, const holvane_core::registry::DeviceId& device_id,
                                            std::vector<proto::ManifestEntry>&& entries) {
  RowPlan out;
  // 1. The device's rows of the manifest's paths; its other rows are asked about by name.
  std::expected<std::vector<proto::IndexedFile>, index::IndexError> files;
  {
    std::vector<std::string_view> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) paths.push_back(entry.path);
    files = index.files_at(device_id, paths);
  }
  if (!files) return std::unexpected(index_failure(std::move(files.error())));
  auto parts = index.parts(device_id);
  if (!parts) return std::unexpected(index_failure(std::move(parts.error())));
  out.parts = std::move(*parts);

  // 2. The core plan and the names already claimed.
  IndexNames names(index, device_id);
  out.session = proto::plan_session_taking(std::move(entries), *files, out.parts, names);
  if (names.error()) return std::unexpected(index_failure(std::move(*names.error())));
  std::vector<proto::IndexedFile>().swap(*files);
  out.candidates = proto::adoption_candidates(out.session.files);
  // Adoption asks about a candidate's own name, which it never counts as claimed, and its
  // numbered names: of the rows' names, those are the ones it can meet. They lie in the
  // candidate's folder, so only the folders that hold a name are asked about by prefix.
  std::vector<std::string> own;
  own.reserve(out.candidates.size());
  for (const auto* candidate : out.candidates) own.push_back(to_lower(candidate->mapped));
  {
    // In plan order, which the lookups' ordered passes follow: a folder's candidates are
    // neighbours, as are most prefixes that repeat.
    std::vector<std::string_view> folders;
    std::vector<uint32_t> folder_of;
    folder_of.reserve(own.size());
    for (const std::string& name : own) {
      const auto* slash = static_cast<const char*>(::memrchr(name.data(), '/', name.size()));
      const std::string_view folder(name.data(), slash == nullptr ? 0 : static_cast<size_t>(slash - name.data()));
      if (folders.empty() || folders.back() != folder) folders.push_back(folder);
      folder_of.push_back(static_cast<uint32_t>(folders.size() - 1));
    }
    auto held_folders = index.names_taken(device_id, folders);
    if (!held_folders) return std::unexpected(index_failure(std::move(held_folders.error())));
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < own.size(); ++i) {
      // The download folder itself holds every name without a folder.
      const std::string_view folder = folders[folder_of[i]];
      if (!folder.empty() && !(*held_folders)[folder_of[i]]) continue;
      std::string prefix = numbered_prefix(out.candidates[i]->mapped, own[i]);
      if (prefixes.empty() || prefix != prefixes.back()) prefixes.push_back(std::move(prefix));
    }
    auto held = index.names_beginning(device_id, prefixes);
    if (!held) return std::unexpected(index_failure(std::move(held.error())));
    out.claimed.reserve(held->size() + out.candidates.size());
    for (auto& name : *held) out.claimed.insert(std::move(name));
  }
  for (auto& name : own) out.claimed.insert(std::move(name));
  return out;
}

namespace {

std::expected<Pending, PlanError> plan_files(index::Index& index, folder::FolderIdentity data_folder,
                                             const holvane_core::registry::DeviceId& device_id,
                                             const holvane_core::protocol::Fingerprint& fingerprint,
                                             const std::filesystem::path& folder, proto::Manifest manifest,
                                             AdoptionBudget& budget, const StillPaired& still_paired,
                                             std::optional<uint64_t> largest_file) {
  // 1 and 2. The core plan against the device's rows and names.
  auto rows = plan_rows(index, device_id, std::move(manifest.files));
  if (!rows) return std::unexpected(std::move(rows.error()));
  proto::SessionPlan& session = rows->session;
  const std::vector<proto::PartRecord>& parts = rows->parts;
  // 3 and 4. Adoption from the folder, then from the archives. Its tables go once it is done.
  AdoptionStage stage;
  {
    const std::vector<const proto::PlannedFile*> candidates = std::move(rows->candidates);
    folder::ClaimedNames claimed = std::move(rows->claimed);
    {
      folder::DirCache dirs(folder, data_folder);
      adopt_from_folder(dirs, claimed, budget, candidates, manifest.accepts_deferred, stage);
    }
    folder::DirCache dirs(folder, data_folder);
    adopt_archived(index, fingerprint, dirs, claimed, candidates, stage);
  }

  // 5. Apply the outcomes.
  {
    std::unordered_map<std::string_view, proto::PlannedFile*> by_path;
    by_path.reserve(session.files.size());
    for (auto& file : session.files) by_path.emplace(file.path, &file);
    std::unordered_set<std::string> deferred;
    for (const auto& [path, outcome] : stage.list) {
      const auto it = by_path.find(path);
      if (it == by_path.end()) continue;
      proto::PlannedFile& file = *it->second;
      if (!file.needed || file.from_index) continue;
      if (const std::string* adopted = outcome.adopted_path()) {
        file.needed = false;
        file.from_index = true;
        file.resume = false;
        file.mapped = *adopted;
        deferred.erase(path);
      } else {
        deferred.insert(path);
      }
    }
    session.deferred.assign(deferred.begin(), deferred.end());
    std::sort(session.deferred.begin(), session.deferred.end());
  }

  // 6. Stale parts, now that `needed` flags have changed.
  session.stale = proto::stale_parts(session.files, parts);

  // Files the folder's file system cannot hold; their partial files, grown as far as it let them,
  // are now stale.
  if (largest_file) proto::refuse_too_large(session, parts, *largest_file);

  // 7. Partial-file paths too long for the folder.
  const std::vector<std::string> too_long = proto::refuse_long_paths(session, parts, folder.native(), device_id.str());

  // 8. Nothing has been written yet.
  if (!still_paired()) return std::unexpected(PlanError{PlanError::RemovedDevice{}});

  // 9 and 10. Record what was adopted and refused.
  if (!stage.rows.empty()) {
    if (auto written = record_adopted(index, device_id, stage.rows); !written) {
      return std::unexpected(index_failure(std::move(written.error())));
    }
  }
  if (!too_long.empty()) {
    if (auto written = record_too_long(index, device_id, too_long); !written) {
      return std::unexpected(index_failure(std::move(written.error())));
    }
  }

  // Why some files were deferred.
  if (!session.deferred.empty()) {
    log::debug(kTarget, "adoption budget used up",
               {{"device_id", device_id.str()}, {"hashed_bytes", budget.used}, {"deferred", session.deferred.size()}});
  }

  // 12. Partial uploads the plan does not resume.
  auto discarded = discard_stale_parts(index, folder, data_folder, device_id, session.stale);
  if (!discarded) return std::unexpected(index_failure(std::move(discarded.error())));

  // 13. Take back what was written for a device that is gone, else answer.
  if (!still_paired()) {
    if (auto forgotten = index.forget_files(device_id, stage.rows); !forgotten) {
      log::debug(kTarget, "could not take back the rows of a removed device",
                 {{"device_id", device_id.str()}, {"error", log::ErrorText{forgotten.error().display()}}});
    }
    if (auto forgotten = index.forget_too_long(device_id, std::numeric_limits<int64_t>::max()); !forgotten) {
      log::debug(kTarget, "could not take back the long paths of a removed device",
                 {{"device_id", device_id.str()}, {"error", log::ErrorText{forgotten.error().display()}}});
    }
    return std::unexpected(PlanError{PlanError::RemovedDevice{}});
  }

  Pending pending;
  Planned& planned = pending.planned;
  planned.refused = std::move(session.refused);
  planned.deferred = std::move(session.deferred);
  planned.discarded = *discarded;
  planned.adopted = stage.adopted;
  planned.archived = stage.archived;
  planned.too_long = too_long.size();
  const std::unordered_set<std::string_view> deferred_paths(planned.deferred.begin(), planned.deferred.end());
  folder::DirCache dirs(folder, data_folder);
  std::vector<const proto::PlannedFile*> needed;
  for (const auto& file : session.files) {
    if (!file.needed || deferred_paths.contains(file.path)) continue;
    pending.offsets.push_back(file.resume ? resume_offset(dirs, file, device_id.str()) : 0);
    needed.push_back(&file);
  }
  planned.files = ExpectedFiles(needed, &pending.needed_paths);
  return pending;
}

}  // namespace

std::expected<Planned, PlanError> plan(index::Index& index, folder::FolderIdentity data_folder,
                                       const holvane_core::registry::DeviceId& device_id,
                                       const holvane_core::protocol::Fingerprint& fingerprint,
                                       const std::filesystem::path& folder, proto::Manifest manifest,
                                       AdoptionBudget& budget, const StillPaired& still_paired,
                                       std::optional<uint64_t> largest_file) {
  // The rows the device's names lack (all of them once the names are made anew) are named first,
  // a batch at a time, so that other devices' calls get in meanwhile.
  if (auto named = index.name_rows(device_id); !named) return std::unexpected(index_failure(std::move(named.error())));
  auto pending = plan_files(index, data_folder, device_id, fingerprint, folder, std::move(manifest), budget,
                            still_paired, largest_file);
  // Every other allocation of the plan is gone: glibc keeps freed memory for the process unless
  // asked to give it back. Its free chunks are merged too, so the needed list written next lies
  // in few pages, and the reply frees them whole once it is sent.
  ::malloc_trim(0);
  if (!pending) return std::unexpected(std::move(pending.error()));
  Planned planned = std::move(pending->planned);
  planned.needed.reserve(pending->needed_paths.size());
  for (size_t i = 0; i < pending->needed_paths.size(); ++i) {
    planned.needed.push_back(proto::NeededFile{std::string(pending->needed_paths[i]), pending->offsets[i]});
  }
  return planned;
}

}  // namespace holvane_server::sync

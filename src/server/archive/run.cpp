/*
 * Turns one archive job into an outcome. `execute_in` does the work from top to bottom: it checks
 * the folders, walks the download folder, sets aside files an earlier archive holds, packs and
 * names the rest, records the contents, then deletes originals and cleans the index. A problem on
 * the way ends it early with a failure code. `execute` owns the two things that may have to be
 * undone, the temporary archive and a folder the run made, and undoes them unless the outcome is
 * `Archived`. `run` adds the log line.
 */
#include "server/archive/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/arith.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "server/archive/deletion.hpp"
#include "server/archive/sanitize.hpp"
#include "server/archive/split.hpp"
#include "server/archive/walk.hpp"
#include "server/archive/zip.hpp"
#include "server/index.hpp"
#include "server/sync/shared.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::archive {
namespace {

namespace log = holvane_base::log;
using Outcome = ArchiveOutcome;

constexpr std::string_view kTarget = "holvane_server::archive";

// These codes are positions in the table of `reason_text`, so a change here must be made there
// too. Position 6 has a text but no constant, since no line in this file returns that code itself.
constexpr uint8_t kNoPlace = 0;
constexpr uint8_t kBlocked = 1;
constexpr uint8_t kFolderUnavailable = 2;
constexpr uint8_t kHoldsAppData = 3;
constexpr uint8_t kDiskFull = 4;
constexpr uint8_t kWriteFailed = 5;
constexpr uint8_t kListFailed = 7;

Outcome failed(uint8_t code) { return Outcome{Outcome::Failed{code}}; }

std::string_view kind_of(int err) { return holvane_base::kind_text(holvane_base::kind_from_errno(err)); }

// Takes away an archive the run placed but cannot stand behind; `message` is logged when it stays.
void remove_placed(const std::filesystem::path& archive, std::string_view message) {
  // A failure is only logged, because the callers are already returning a failure of their own.
  if (::unlink(archive.c_str()) != 0) log::debug(kTarget, message, {{"kind", kind_of(errno)}});
}

// The first id stands for the whole job in log lines and in the calls that take one device id. A
// job without devices gives an empty string.
std::string first_device(const ArchiveJob& job) {
  return job.device_ids.empty() ? std::string() : job.device_ids.front().str();
}

// Follows links, so a link to a folder counts as a folder. `st` may be read only after a true
// result.
bool is_dir_followed(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode); }

// Device and inode name a folder whatever path leads to it, so two spellings of one folder compare
// equal.
folder::FolderIdentity identity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A folder the run made, removed again when it ends without an archive and stayed empty.
struct CreatedFolder {
  // Set only when this run's own `mkdir` succeeded, so a folder that existed or appeared meanwhile
  // is left alone.
  std::optional<std::filesystem::path> path;
  void remove_if_empty() {
    // `rmdir` refuses a folder that holds anything, which is the emptiness test itself; its result
    // is therefore ignored.
    if (path) (void)::rmdir(path->c_str());
    path.reset();
  }
};

}  // namespace

std::string_view reason_text(uint8_t code) {
  static constexpr std::array<std::string_view, 8> kTexts = {"no_place",   "blocked",      "folder_unavailable",
                                                             "holds_app_data", "disk_full", "write_failed",
                                                             "verify_failed",  "list_failed"};
  // Code 4 gives "disk_full"; 8 lies past the table and gives "unknown".
  return code < kTexts.size() ? kTexts[code] : std::string_view("unknown");
}

void Cleanup::undo_temp() {
  // The member is emptied before the unlink, so a second call, such as the destructor's after
  // `execute`, does nothing.
  std::optional<std::filesystem::path> temp = std::exchange(temp_, std::nullopt);
  if (!temp) return;
  if (::unlink(temp->c_str()) != 0) log::debug(kTarget, "cannot remove a temporary archive", {{"kind", kind_of(errno)}});
}

namespace {

// Leaves undoing to the caller: on any outcome but `Archived`, `cleanup` and `created` may still
// hold something to remove.
Outcome execute_in(const ArchiveJob& job, const sync::Shared& shared, Cleanup& cleanup, CreatedFolder& created) {
  const std::string device_id = first_device(job);
  index::Index& index = *shared.index;
  const std::filesystem::path& download = job.folder;
  const std::filesystem::path& data = shared.data_folder;

  // 1. The download folder.
  struct stat st {};
  if (!is_dir_followed(download, st)) return failed(kFolderUnavailable);
  if (!shared.learned_mounts->on_its_mount(download)) return failed(kFolderUnavailable);
  if (folder::is_in_data_dir(download, data)) return failed(kFolderUnavailable);
  // A download folder that contains the data folder or the program is refused, as its files could
  // otherwise be packed and deleted like received ones.
  if (folder::holds_dir(download, data)) return failed(kHoldsAppData);
  if (shared.program_folder && folder::holds_dir(download, *shared.program_folder)) return failed(kHoldsAppData);

  // 2. The data folder key.
  if (::stat(data.c_str(), &st) != 0) return failed(kBlocked);
  // Taken once and handed to the walk, the deletion and the index cleaning, so that all of them
  // recognise the same data folder.
  const folder::FolderIdentity data_key = identity(st);

  // 3. The archives folder's parent.
  const std::optional<std::string_view> parent_text = holvane_base::path::parent(job.archives.native());
  if (!parent_text || parent_text->empty()) return failed(kNoPlace);
  const std::filesystem::path parent(*parent_text);
  if (!is_dir_followed(parent, st)) return failed(kNoPlace);
  // The second argument is the outer folder, whatever the function's name says: the second call
  // asks whether the parent lies in the download folder, which would put archives among the files
  // to be packed.
  if (folder::is_in_data_dir(parent, data) || folder::is_in_data_dir(parent, download)) return failed(kBlocked);

  // 4. The archives folder itself.
  bool archives_exist = false;
  if (::stat(job.archives.c_str(), &st) != 0) {
    // Only ENOENT means the folder can be made later. After another error, such as a denied
    // permission, nothing is known about what is there.
    if (errno != ENOENT) return failed(kBlocked);
  } else {
    if (!S_ISDIR(st.st_mode)) return failed(kBlocked);
    std::vector<std::filesystem::path> others = job.other_folders;
    others.push_back(download);
    const folder::DirSet taken_folders(others);
    if (folder::is_in_data_dir(job.archives, data) || folder::is_in_data_dir(job.archives, download)) return failed(kBlocked);
    // Compared by device and inode, so an archives folder that is really one of the download
    // folders is caught even when its path is a link.
    if (taken_folders.contains(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) return failed(kBlocked);
    archives_exist = true;
    // Comes after the checks, so nothing is removed from a folder the run refuses.
    remove_leftovers(job.archives);
  }

  // 5, 6. The walk.
  std::vector<std::filesystem::path> excluded_paths = job.other_folders;
  excluded_paths.insert(excluded_paths.end(), job.archives_folders.begin(), job.archives_folders.end());
  const folder::DirSet excluded(excluded_paths);
  auto walked = walk(download, data_key, excluded);
  if (!walked) return Outcome{walked.error()};
  // A limit is no failure: the run goes on with the files found so far, and files not reached
  // never become candidates for deletion.
  if (walked->limit) {
    const bool entries = *walked->limit == Limit::Entries;
    log::info(kTarget, "archiving stopped at a limit",
              {{"device_id", std::string_view(device_id)},
               {"limit", entries ? std::string_view("entries") : std::string_view("files")},
               {"count", entries ? kMaxExamined : kMaxFiles}});
  }
  uint64_t skipped = walked->skipped;
  // 7.
  if (walked->files.empty()) return Outcome{Outcome::NothingToArchive{skipped, 0, 0}};

  // 8. Files an earlier archive holds.
  Split split;
  // Without an archives folder there is no earlier archive to compare with, so all walked files
  // are packed.
  if (archives_exist) {
    auto result = split_already_archived(shared, job, device_id, std::move(walked->files));
    if (!result) return Outcome{result.error()};
    split = std::move(*result);
  } else {
    split.pack = std::move(walked->files);
  }

  // Stays empty when nothing gets packed; the later steps read that as no archive placed by this
  // run.
  std::optional<std::filesystem::path> final_path;
  Packed packed;
  if (!split.pack.empty()) {
    // 10. Free space.
    uint64_t sum = 0;
    for (const Taken& t : split.pack) sum = holvane_base::saturating_add_u64(sum, t.meta.size);
    // The archives folder may not exist yet, so its parent is measured instead. Without a reading
    // the check is left out.
    const std::filesystem::path probed = archives_exist ? job.archives : parent;
    if (auto space = shared.disk ? shared.disk->space(probed) : std::nullopt) {
      // Files of 1,000,000,000 bytes plus the spare make 1,512,000,000, so the minimum of
      // 2,000,000,000 decides; files of 3,000,000,000 bytes need 3,512,000,000. The saturating
      // sums keep huge sizes from wrapping to a small need.
      if (space->free < std::max(holvane_base::saturating_add_u64(sum, kSpareBytes), kMinimumFreeBytes)) return failed(kDiskFull);
    }
    // 11.
    if (index.closing()) return failed(kListFailed);
    // 12.
    if (!archives_exist) {
      if (::mkdir(job.archives.c_str(), 0777) == 0) {
        created.path = job.archives;
      } else if (errno != EEXIST) {
        return failed(kNoPlace);
      }
    }
    // 13. The temporary archive.
    const std::filesystem::path temp = job.archives / temp_archive_name(holvane_base::random_u64());
    UniqueFd fd(retry_eintr(
        [&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (!fd) return failed(kWriteFailed);
    // Owned only after the exclusive open succeeded; otherwise the cleanup could remove a file
    // this run did not create.
    cleanup.own(temp);

    // 14.
    auto written = write_zip(index, job.utc_offset_minutes, split.pack, std::move(fd));
    if (!written) return Outcome{written.error()};
    packed = std::move(*written);
    skipped += packed.skipped;
    if (packed.written.empty()) {
      // With no file written the temporary archive is useless and goes at once. The run still
      // continues when earlier archives hold files that can be deleted.
      cleanup.undo_temp();
      if (split.already.empty()) return Outcome{Outcome::NothingToArchive{skipped, 0, 0}};
    } else {
      if (auto verified = verify(temp, packed.written); !verified) return Outcome{verified.error()};
      if (index.closing()) return failed(kListFailed);
      auto name = free_archive_name(job);
      if (!name) return Outcome{name.error()};
      // No archive is ever overwritten, even one that appeared since the name was chosen.
      if (rename_noreplace(AT_FDCWD, temp.c_str(), AT_FDCWD, name->c_str()) != 0) {
        return failed(kWriteFailed);
      }
      // After the rename the temporary name is gone, so from here on a failure must take the
      // archive away with `remove_placed`.
      cleanup.forget();
      final_path = std::move(*name);
      // The originals are deleted only once a power cut cannot lose the archive's name: when it
      // cannot be flushed, the archive goes again and the files stay for the next run.
      auto synced = folder::sync_folder(job.archives);
      if (!synced) {
        log::debug(kTarget, "cannot flush the archives folder", {{"kind", holvane_base::kind_text(synced.error().kind())}});
      } else if (created.path) {
        // A folder made by this run is an entry of its parent, lost with the archive unless flushed.
        synced = folder::sync_folder(parent);
        if (!synced) {
          log::debug(kTarget, "cannot flush the folder that holds the archives folder",
                     {{"kind", holvane_base::kind_text(synced.error().kind())}});
        }
      }
      if (!synced) {
        // Must happen before `execute` tries to remove a folder made by this run, which works only
        // when it is empty.
        remove_placed(*final_path, "cannot remove an archive whose folder was not flushed");
        return failed(kWriteFailed);
      }
    }
  }

  // 15. Record the contents.
  std::vector<index::Content> contents;
  contents.reserve(packed.written.size() + split.already.size());
  for (const Written& w : packed.written) contents.push_back({w.size, w.sha256});
  for (const Already& a : split.already) contents.push_back({a.size, a.sha256});
  if (auto recorded = index.record_archived(job.fingerprints, contents); !recorded) {
    const std::string text = recorded.error().display();
    log::debug(kTarget, "cannot list the archived files", {{"error", log::ErrorText{text}}});
    // No original has been deleted yet, so dropping the archive loses no file.
    if (final_path) remove_placed(*final_path, "cannot remove an archive whose list was not written");
    return failed(kListFailed);
  }

  // 16. Deletion.
  std::vector<Candidate> candidates;
  candidates.reserve(contents.size());
  for (const Written& w : packed.written) candidates.push_back(Candidate{w.file, w.sha256, w.size, nullptr});
  // Candidates point into `split.already`, so that vector must not change until `store_flags` has
  // returned.
  for (const Already& a : split.already) candidates.push_back(Candidate{&a.taken, a.sha256, a.size, &a});
  // Sorted before the deletion because `deletions[i]` answers `candidates[i]`, and `store_flags`
  // gets both lists; sorting later would mix up the results.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return components_less(a.taken->components, b.taken->components);
  });
  const std::vector<Deletion> deletions = delete_files(shared, download, data_key, device_id, candidates);
  std::vector<const Taken*> deleted;
  uint64_t cleared = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (deletions[i] != Deletion::Deleted) continue;
    deleted.push_back(candidates[i].taken);
    if (candidates[i].already != nullptr) ++cleared;
  }
  remove_emptied_folders(download, data_key, deleted);

  // 17, 18.
  store_flags(shared, job.fingerprints, final_path, split.kept, candidates, deletions);
  // Runs only when this run deleted something. It returns nothing, so trouble in it cannot alter
  // the outcome.
  if (!deleted.empty() && !index.closing()) sanitize_index(shared, job, download, data_key);

  // 19.
  const uint64_t kept = candidates.size() - deleted.size();
  if (packed.written.empty()) return Outcome{Outcome::NothingToArchive{skipped, kept, cleared}};
  uint64_t bytes = 0;
  for (const Written& w : packed.written) bytes = holvane_base::saturating_add_u64(bytes, w.size);
  return Outcome{Outcome::Archived{packed.written.size(), bytes, kept, skipped, cleared}};
}

}  // namespace

ArchiveOutcome execute(const ArchiveJob& job, const sync::Shared& shared) {
  Cleanup cleanup;
  CreatedFolder created;
  Outcome outcome = execute_in(job, shared, cleanup, created);
  // 20.
  if (!std::holds_alternative<Outcome::Archived>(outcome.value)) {
    // The temporary file goes first, since it would keep the new folder from being empty.
    cleanup.undo_temp();
    created.remove_if_empty();
  }
  return outcome;
}

ArchiveOutcome run(const ArchiveJob& job, const sync::Shared& shared) {
  const std::string device_id = first_device(job);
  Outcome outcome = execute(job, shared);
  if (const auto* a = std::get_if<Outcome::Archived>(&outcome.value)) {
    log::info(kTarget, "archived a download folder",
              {{"device_id", std::string_view(device_id)},
               {"files", a->files},
               {"bytes", a->bytes},
               {"kept", a->kept},
               {"skipped", a->skipped},
               {"cleared", a->cleared}});
  } else if (const auto* n = std::get_if<Outcome::NothingToArchive>(&outcome.value)) {
    log::info(kTarget, "nothing to archive in a download folder",
              {{"device_id", std::string_view(device_id)},
               {"files", uint64_t{0}},
               {"skipped", n->skipped},
               {"kept", n->kept},
               {"cleared", n->cleared}});
  } else {
    const auto& f = std::get<Outcome::Failed>(outcome.value);
    log::info(kTarget, "cannot archive a download folder",
              {{"device_id", std::string_view(device_id)}, {"reason", reason_text(f.reason)}});
  }
  return outcome;
}

}  // namespace holvane_server::archive

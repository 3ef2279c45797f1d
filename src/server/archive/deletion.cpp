/*
 * Deletes the candidate files from the download folder, removes folders this leaves empty, and
 * records in the index which contents could not be deleted. `delete_files` returns one result per
 * candidate in the same order, and `store_flags` pairs the two lists by position. Files and
 * folders are removed by name relative to an open parent descriptor, after a fresh look at what
 * the name now holds.
 */
#include "server/archive/deletion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "server/folder/identical.hpp"
#include "server/sync/shared.hpp"

namespace holvane_server::archive {

// Runs after the archive check but before the lock and the file's last check, so a change it makes
// to the file can still be noticed. Null means no call.
void (*before_delete_hook)(const Taken&) = nullptr;

namespace {

constexpr std::string_view kTarget = "holvane_server::archive";

using Components = std::vector<std::string>;

}  // namespace

std::vector<Deletion> delete_files(const sync::Shared& shared, const std::filesystem::path& download_folder,
                                   folder::FolderIdentity data_key, std::string_view device_id,
                                   std::span<const Candidate> candidates) {
  std::vector<Deletion> out;
  out.reserve(candidates.size());
  // Parent folders by component list; an invalid descriptor marks an unreachable folder. The
  // descriptor is the very folder that was checked, so the unlink below never follows a link
  // swapped in on the way.
  std::map<Components, UniqueFd> folders;
  for (const Candidate& candidate : candidates) {
    // Asked anew for each file; the remaining ones still get a result, which keeps the output
    // aligned with `candidates`.
    if (shared.index->closing()) {
      out.push_back(Deletion::Stopped);
      continue;
    }
    const Taken& taken = *candidate.taken;
    // Without this, `end() - 1` and `back()` below would be undefined on an empty list.
    if (taken.components.empty()) {
      out.push_back(Deletion::Unreachable);
      continue;
    }
    Components parent(taken.components.begin(), taken.components.end() - 1);
    // Files of one folder share a single walk, a/b/1.jpg and a/b/2.jpg both using {a, b}. A failed
    // walk is remembered too.
    auto it = folders.find(parent);
    if (it == folders.end()) {
      auto walked = folder::walk_dirs(download_folder, parent, data_key, false);
      it = folders.emplace(std::move(parent), walked ? std::move(walked->fd) : UniqueFd()).first;
    }
    if (!it->second) {
      out.push_back(Deletion::Unreachable);
      continue;
    }
    const int dir_fd = it->second.get();
    const std::string& name = taken.components.back();
    // This file relies on an archive made before, so that archive must still be as recorded;
    // otherwise the deletion could remove the last copy.
    if (candidate.already != nullptr &&
        !folder::unchanged_since(candidate.already->archive_meta, candidate.already->archive_path)) {
      holvane_base::log::debug(kTarget, "a kept file's archive changed before its deletion; it stays",
                               {{"device_id", device_id}});
      out.push_back(Deletion::ArchiveChanged);
      continue;
    }
    if (before_delete_hook) before_delete_hook(taken);
    // Held over both the check and the unlink, so code that places files under the same lock
    // cannot put a new one at this name in between.
    std::lock_guard lock(folder::placing_lock());
    if (!folder::unchanged_since(taken.meta, dir_fd, name)) {
      out.push_back(Deletion::Changed);
      continue;
    }
    // unlinkat removes a link itself, never its target, and refuses a directory.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      out.push_back(Deletion::Deleted);
    } else if (errno == ENOENT) {
      // Gone between check and unlink. This counts neither as deleted nor as failed, so
      // `store_flags` changes no flag for it.
      out.push_back(Deletion::Changed);
    } else {
      holvane_base::log::debug(kTarget, "cannot remove an archived file",
                               {{"device_id", device_id},
                                {"kind", holvane_base::kind_text(holvane_base::kind_from_errno(errno))}});
      out.push_back(Deletion::Failed);
    }
  }
  return out;
}

void remove_emptied_folders(const std::filesystem::path& download_folder, folder::FolderIdentity data_key,
                            std::span<const Taken* const> deleted) {
  // Deeper folders first; at equal depth, component lists in order.
  auto deeper_first = [](const std::pair<size_t, Components>& a, const std::pair<size_t, Components>& b) {
    // Depth order means a parent is tried only after its queued subfolders: a/b and a/c both go
    // before a, which the set holds once.
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  std::set<std::pair<size_t, Components>, decltype(deeper_first)> folders(deeper_first);
  for (const Taken* taken : deleted) {
    // A file directly in the download folder adds nothing, as that folder itself is not to be
    // removed.
    if (taken->components.size() < 2) continue;
    Components parent(taken->components.begin(), taken->components.end() - 1);
    // `std::move` is only a cast here; the vector is emptied inside `emplace`, after `size()` has
    // been read.
    folders.emplace(parent.size(), std::move(parent));
  }
  while (!folders.empty()) {
    // Copied out, since the erase below destroys the element.
    auto [depth, components] = *folders.begin();
    folders.erase(folders.begin());
    const std::span<const std::string> above(components.data(), components.size() - 1);
    auto parent = folder::walk_dirs(download_folder, above, data_key, false);
    if (!parent) continue;
    const std::string& name = components.back();
    struct stat st {};
    // The lookup does not follow links, so a link to a folder fails the directory test. The folder
    // identified by `data_key` stays even when empty.
    if (!folder::is_plain_name(name) || ::fstatat(parent->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) ||
        folder::FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == data_key) {
      continue;
    }
    {
      // Not while an upload walks to its partial file: the folder may be its one, still empty.
      std::unique_lock removing(folder::removal_lock());
      // The system refuses to remove a folder that still has entries, so no separate test for
      // emptiness is needed. The climb stops here, because the parents are not empty either.
      if (::unlinkat(parent->fd.get(), name.c_str(), AT_REMOVEDIR) != 0) continue;
    }
    // After a/b/c (depth 3) come a/b and then a (depth 1), where it ends; the next one up would be
    // the download folder.
    if (depth >= 2) {
      components.pop_back();
      folders.emplace(depth - 1, std::move(components));
    }
  }
}

namespace {

// The combined result for all candidates with the same size and hash, since the index flags
// content and not single files.
struct Verdict {
  std::optional<std::filesystem::path> archive;
  bool kept = false;
  bool deleted = false;
};

}  // namespace

void store_flags(const sync::Shared& shared, std::span<const holvane_core::protocol::Fingerprint> fingerprints,
                 const std::optional<std::filesystem::path>& new_archive, const KeptSet& kept,
                 std::span<const Candidate> candidates, std::span<const Deletion> deletions) {
  std::map<ContentKey, Verdict> verdicts;
  const size_t n = std::min(candidates.size(), deletions.size());
  for (size_t i = 0; i < n; ++i) {
    const Candidate& c = candidates[i];
    Verdict& v = verdicts[{c.size, c.sha256}];
    if (deletions[i] == Deletion::Deleted) v.deleted = true;
    if (deletions[i] == Deletion::Failed) v.kept = true;
    // An earlier archive wins over the new one in whichever order the copies come: it overwrites
    // here, while the new one only fills a gap.
    if (c.already != nullptr) {
      v.archive = c.already->archive_path;
    } else if (!v.archive && new_archive) {
      v.archive = *new_archive;
    }
  }
  // Both lists point at keys inside `verdicts`, which must stay unchanged until the statements
  // have run.
  std::vector<std::pair<const ContentKey*, std::string>> to_set;
  std::vector<const ContentKey*> to_clear;
  for (const auto& [key, v] : verdicts) {
    // One copy that failed to go outweighs another that was deleted, so the content stays flagged.
    if (v.kept) {
      // The flag's value is the archive's path, so without one there is nothing to store.
      if (!v.archive) continue;
      const std::string& text = v.archive->native();
      if (!holvane_base::utf8::is_valid(text)) {
        holvane_base::log::debug(kTarget, "the archive of a kept file has no text name; it is not flagged");
        continue;
      }
      to_set.emplace_back(&key, text);
    } else if (v.deleted && kept.contains(key)) {
      to_clear.push_back(&key);
    }
  }
  if ((to_set.empty() && to_clear.empty()) || fingerprints.empty()) return;

  std::vector<std::string> fps;
  for (const auto& fp : fingerprints) fps.push_back(holvane_core::protocol::fingerprint_hex(fp));
  // All updates share one transaction, and any error returns before the commit.
  auto stored = shared.index->guarded([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // An UPDATE touches existing rows only: a fingerprint with no row for this content gains none.
    auto clear = conn.prepare("UPDATE archived SET undeletable_in = NULL WHERE fingerprint = ?1 AND sha256 = ?2 AND size = ?3");
    if (!clear) return std::unexpected(std::move(clear.error()));
    auto set = conn.prepare("UPDATE archived SET undeletable_in = ?4 WHERE fingerprint = ?1 AND sha256 = ?2 AND size = ?3");
    if (!set) return std::unexpected(std::move(set.error()));
    for (const std::string& fp : fps) {
      for (const ContentKey* key : to_clear) {
        auto size = sqlite::sql_size(key->first);
        if (!size) return std::unexpected(std::move(size.error()));
        // SQLite rejects new bindings on a statement that has been stepped and not reset.
        clear->reset();
        HOLVANE_TRY(clear->bind(1, fp));
        HOLVANE_TRY(clear->bind(2, key->second));
        HOLVANE_TRY(clear->bind(3, *size));
        HOLVANE_TRY(clear->run());
      }
      for (const auto& [key, archive] : to_set) {
        auto size = sqlite::sql_size(key->first);
        if (!size) return std::unexpected(std::move(size.error()));
        set->reset();
        HOLVANE_TRY(set->bind(1, fp));
        HOLVANE_TRY(set->bind(2, key->second));
        HOLVANE_TRY(set->bind(3, *size));
        HOLVANE_TRY(set->bind(4, archive));
        HOLVANE_TRY(set->run());
      }
    }
    return tx->commit();
  });
  // A failure is only logged; the caller gets no sign that the flags were not stored.
  if (!stored) {
    const std::string text = stored.error().display();
    holvane_base::log::debug(kTarget, "cannot store the flags of kept files", {{"error", holvane_base::log::ErrorText{text}}});
  }
}

}  // namespace holvane_server::archive

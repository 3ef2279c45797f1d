// Deletes the originals an archive now holds, removes the folders this empties, and keeps the
// index's flags of kept files in step. A file is removed only when it is still the walked file
// (device, inode, size, modification time), compared again under the placing lock; every folder
// is reached with walk_dirs, without following links and never into the data folder. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/archive/split.hpp"
#include "server/archive/zip.hpp"
#include "server/folder.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_server::archive {

enum class Deletion : uint8_t { Deleted = 0, Changed = 1, Failed = 2, Unreachable = 3, ArchiveChanged = 4, Stopped = 5 };

// One original that may be deleted: a file just packed, or one an earlier archive holds.
struct Candidate {
  const Taken* taken = nullptr;
  std::string sha256;
  uint64_t size = 0;
  const Already* already = nullptr;
};

// One code per candidate, in candidate order.
std::vector<Deletion> delete_files(const sync::Shared& shared, const std::filesystem::path& download_folder,
                                   folder::FolderIdentity data_key, std::string_view device_id,
                                   std::span<const Candidate> candidates);

// Removes the folders emptied by deleting `deleted`, deepest first; never the download folder.
void remove_emptied_folders(const std::filesystem::path& download_folder, folder::FolderIdentity data_key,
                            std::span<const Taken* const> deleted);

// Flags contents whose file stayed with the archive that holds them, and clears the flags of
// kept contents whose file is now gone. Failures are logged and swallowed.
void store_flags(const sync::Shared& shared, std::span<const holvane_core::protocol::Fingerprint> fingerprints,
                 const std::optional<std::filesystem::path>& new_archive, const KeptSet& kept,
                 std::span<const Candidate> candidates, std::span<const Deletion> deletions);

// Test seam: when set, called for each candidate after its folder was resolved, before the lock.
extern void (*before_delete_hook)(const Taken&);

}  // namespace holvane_server::archive

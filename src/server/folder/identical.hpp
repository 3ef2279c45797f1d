// Finding a file the download folder already holds with an offered size and SHA-256, so that
// the phone need not send it again. Every probe goes through directory descriptors: no link is
// followed, nothing but a regular file is read, and the data folder is never entered. Blocking.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/protocol/sync.hpp"
#include "server/folder.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::folder {

// The bytes adoption may read and hash for one plan, and when it must stop.
struct AdoptionBudget {
  uint64_t limit = 2'000'000'000;
  uint64_t used = 0;  // saturating
  std::chrono::steady_clock::time_point deadline;
};

// A file's link status as recorded when it was examined.
struct FileMeta {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  static FileMeta of(const struct stat& st);
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// What stood at the final name before the placing lock was taken: a regular file of the planned
// size with its link status, and whether its content is the planned one. Hashing happens here,
// outside the placing lock, so one large file never holds up every other upload.
struct TargetLook {
  std::optional<FileMeta> file;  // a regular file of the planned size, not in the from-index case
  bool identical = false;
  // Why that file could not be opened or read; placing then fails with it while the file is
  // unchanged, since nobody can tell whether it holds the planned content.
  std::optional<holvane_base::IoError> unreadable;
};
TargetLook look_at_target(const PlannedContent& planned, const WalkedDir& target, std::string_view final_name);

// True only when the link status of `path` (a link is not followed) can be read and shows the
// recorded device, inode, length and modification time.
bool unchanged_since(const FileMeta& recorded, const std::filesystem::path& path);
// The same for `name` in the directory `dir_fd`.
bool unchanged_since(const FileMeta& recorded, int dir_fd, std::string_view name);

// Lowercased local relative paths that files rows, candidates and adopted files hold.
using ClaimedNames = std::unordered_set<std::string>;

// Directories below a download folder by relative text ("a/b", "" for the folder itself), each
// walked once with walk_dirs (nothing created); a failed walk is remembered as absent. At most
// kMaxOpen descriptors stay open; beyond that the cache forgets them and walks again on demand.
class DirCache {
 public:
  static constexpr size_t kMaxOpen = 128;

  DirCache(std::filesystem::path folder, FolderIdentity forbidden)
      : folder_(std::move(folder)), forbidden_(forbidden) {}

  // The directory's O_PATH descriptor, or -1 when it cannot be walked. Valid until the next call.
  int find(std::string_view relative_dir);

  const std::filesystem::path& folder() const { return folder_; }
  FolderIdentity forbidden() const { return forbidden_; }

 private:
  std::filesystem::path folder_;
  FolderIdentity forbidden_;
  std::unordered_map<std::string, UniqueFd> dirs_;  // an invalid descriptor marks an absent directory
  size_t open_ = 0;
};

// The outcome of looking for one candidate.
struct Identical {
  enum class Outcome : uint8_t { Found, Absent, Exhausted };
  Outcome outcome = Outcome::Absent;
  std::string path;  // Found: the local relative path of the identical file
};

// Looks for `candidate`'s content at its mapped path and the numbered names 2 to 10 beside it,
// charging the budget with each file it reads. `first` marks the plan's first candidate, which
// the budget never stops and a passed deadline makes absent rather than exhausted. Names in
// `claimed` are skipped (the candidate's own mapped path excepted); a found path is added.
// Runs the check hook at point "identical" with the probe name just before opening a file.
Identical find_identical(DirCache& dirs, ClaimedNames& claimed, AdoptionBudget& budget,
                         const holvane_core::protocol::sync::PlannedFile& candidate, bool first);

}  // namespace holvane_server::folder

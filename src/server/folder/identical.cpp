/*
 * Looks below a folder for a regular file whose size and SHA-256 match a planned one, and hands
 * back its relative path. Cheap tests come first: claimed names, link status and size, then the
 * budget and deadline, and only then is content hashed. A match counts only if a fresh directory
 * walk still shows the same link status under that name. Candidates of one plan share the
 * directory cache, the claimed names and the budget, so what one candidate uses up or adopts
 * affects those after it.
 */
#include "server/folder/identical.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "server/folder/internal.hpp"

namespace holvane_server::folder {
namespace {

using holvane_base::IoError;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBlock = 65'536;
constexpr uint32_t kMaxProbe = 10;

// Comparing against the room left above a avoids wrapping: with a at UINT64_MAX - 5 and b at 10,
// 10 > 5 gives UINT64_MAX, where a plain sum would wrap to 4 and look like a nearly unused budget.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void log_kind(std::string_view message, const IoError& error) {
  holvane_base::log::debug(detail::kTarget, message, {{"kind", holvane_base::kind_text(error.kind())}});
}

// The digest is written only for Done; after the other two results the output string is left as it
// was.
enum class Hashed : uint8_t { Done, Failed, OutOfTime };

// SHA-256 of the whole open file, testing the deadline before every read.
Hashed hash_until(int fd, Clock::time_point deadline, std::string& hex) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    log_kind("cannot read a file to compare it", IoError::last_os_error());
    return Hashed::Failed;
  }
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBlock);
  holvane_base::Sha256 sha;
  for (;;) {
    // Testing once per block bounds the overrun to a single read of at most 64 KiB. A deadline
    // already passed gives OutOfTime even for an empty file.
    if (Clock::now() >= deadline) return Hashed::OutOfTime;
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer.get(), kReadBlock); });
    if (n < 0) {
      log_kind("cannot read a file to compare it", IoError::last_os_error());
      return Hashed::Failed;
    }
    if (n == 0) break;
    sha.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n)));
  }
  hex = holvane_base::hex_lower(sha.finish());
  return Hashed::Done;
}

Identical absent() { return {Identical::Outcome::Absent, {}}; }
Identical exhausted() { return {Identical::Outcome::Exhausted, {}}; }

// Steps 2 to 5 of one candidate; the caller releases and restores its own claimed name.
Identical search(DirCache& dirs, ClaimedNames& claimed, AdoptionBudget& budget,
                 const holvane_core::protocol::sync::PlannedFile& candidate, bool first) {
  const auto deadline_reached = [&] { return Clock::now() >= budget.deadline; };
  if (!first && deadline_reached()) return exhausted();

  const std::vector<std::string> components = split_components(candidate.mapped);
  // One component that is not a plain name rules out the candidate before the disk is touched.
  for (const auto& component : components) {
    if (!is_plain_name(component)) return absent();
  }
  const std::string_view name = components.back();
  // Cuts the name and the slash before it: "a/b/c.txt" has 9 characters, less 5 and 1 leaves
  // "a/b". A lone "c.txt" has no slash to drop and leaves "", the folder itself.
  const std::string_view dir_text =
      std::string_view(candidate.mapped).substr(0, candidate.mapped.size() - name.size() - (components.size() > 1 ? 1 : 0));
  const int dir = dirs.find(dir_text);
  if (dir < 0) return absent();

  for (uint32_t n = 1; n <= kMaxProbe; ++n) {
    if (!first && deadline_reached()) return exhausted();
    const std::string probe = n == 1 ? std::string(name) : holvane_core::paths::with_number(name, n);
    const std::string relative = dir_text.empty() ? probe : std::string(dir_text) + "/" + probe;
    // Skipping comes before the status call, so a claimed name never ends the numbering, even when
    // no file stands there yet.
    if (claimed.contains(holvane_base::unicode::to_lower(relative))) continue;

    struct stat seen;
    // The first unclaimed name that is missing ends the search: without a number 2, number 3 is
    // never looked at.
    if (::fstatat(dir, probe.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return absent();
    if (!S_ISREG(seen.st_mode) || static_cast<uint64_t>(seen.st_size) != candidate.size) continue;

    if (first) {
      if (deadline_reached()) return absent();
    } else {
      // With nothing used yet, even a file larger than the limit may be read. Later, 1.5 GB used
      // plus 0.6 GB exceeds the default 2 GB and stops the plan, while landing exactly on the
      // limit is still allowed.
      if (budget.used > 0 && add_saturating(budget.used, candidate.size) > budget.limit) return exhausted();
      if (deadline_reached()) return exhausted();
    }
    // Charged before the open, so a file that then fails to open or turns out to be swapped still
    // counts.
    budget.used = add_saturating(budget.used, candidate.size);

    detail::run_check_hook("identical", probe);
    // O_NOFOLLOW: a link swapped in fails the open; O_NONBLOCK: a FIFO swapped in cannot hold
    // the thread. Either, or anything else, then differs from the status seen above.
    UniqueFd file(retry_eintr(
        [&] { return ::openat(dir, probe.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!file) {
      log_kind("cannot open a file to compare it", IoError::last_os_error());
      return absent();
    }
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) {
      log_kind("cannot inspect a file to compare it", IoError::last_os_error());
      return absent();
    }
    if (!S_ISREG(opened.st_mode) || detail::identity(opened) != detail::identity(seen) ||
        static_cast<uint64_t>(opened.st_size) != candidate.size) {
      continue;
    }

    std::string digest;
    // Running out of time here makes this candidate absent; the next one meets the passed deadline
    // at its start and reports exhausted.
    switch (hash_until(file.get(), budget.deadline, digest)) {
      case Hashed::Done: break;
      case Hashed::Failed:
      case Hashed::OutOfTime: return absent();
    }
    if (digest != candidate.sha256) continue;

    // The directory is walked afresh: the cached descriptor may name one moved away meanwhile.
    const std::vector<std::string> dir_components(components.begin(), components.end() - 1);
    auto again = walk_dirs(dirs.folder(), dir_components, dirs.forbidden(), false);
    if (!again) return absent();
    // The recorded status dates from before hashing, so a write during the read that changes size
    // or modification time, or a replaced file, is caught here.
    if (!unchanged_since(FileMeta::of(opened), again->fd.get(), probe)) continue;
    // Claiming the path keeps a later candidate with the same content from adopting this file too.
    claimed.insert(holvane_base::unicode::to_lower(relative));
    holvane_base::log::debug(detail::kTarget, "adopted a file the folder holds already");
    return {Identical::Outcome::Found, relative};
  }
  return absent();
}

}  // namespace

FileMeta FileMeta::of(const struct stat& st) {
  return FileMeta{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool unchanged_since(const FileMeta& recorded, const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && FileMeta::of(st) == recorded;
}

// The name is copied because a string_view need not end in a null byte, which fstatat requires.
bool unchanged_since(const FileMeta& recorded, int dir_fd, std::string_view name) {
  struct stat st;
  return ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && FileMeta::of(st) == recorded;
}

int DirCache::find(std::string_view relative_dir) {
  if (auto it = dirs_.find(std::string(relative_dir)); it != dirs_.end()) return it->second.get();
  // Only open descriptors are dropped; absent entries hold none and stay remembered. This closes
  // descriptors returned earlier, so callers must not keep one across calls.
  if (open_ >= kMaxOpen) {
    std::erase_if(dirs_, [](const auto& entry) { return entry.second.valid(); });
    open_ = 0;
  }
  std::vector<std::string> components;
  if (!relative_dir.empty()) components = split_components(relative_dir);
  auto walked = walk_dirs(folder_, components, forbidden_, false);
  UniqueFd fd = walked ? std::move(walked->fd) : UniqueFd();
  // Read before the move below empties fd; the number stays usable because the map entry now owns
  // it.
  const int raw = fd.get();
  if (fd) ++open_;
  dirs_.emplace(std::string(relative_dir), std::move(fd));
  return raw;
}

Identical find_identical(DirCache& dirs, ClaimedNames& claimed, AdoptionBudget& budget,
                         const holvane_core::protocol::sync::PlannedFile& candidate, bool first) {
  std::string own = holvane_base::unicode::to_lower(candidate.mapped);
  // Released first, as the search would otherwise skip the candidate's own mapped path as taken.
  // It is claimed again whatever the outcome.
  claimed.erase(own);
  Identical outcome = search(dirs, claimed, budget, candidate, first);
  claimed.insert(std::move(own));
  return outcome;
}

}  // namespace holvane_server::folder

// The file operations every small stored file rests on: atomic replacement, capped reading,
// clearing temporaries of interrupted writes and setting damaged files aside. Plain blocking
// calls without state or locks; they never follow a link in place of the file itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.hpp"

namespace holvane_server::fsutil {

// A failed file operation: the path the failing step named and the operating-system error.
struct FsError {
  std::filesystem::path path;
  holvane_base::IoError source;
  // Only from write_atomically: the new content may be at the target all the same (the folder's
  // sync failed and the old file could not be put back).
  bool may_be_in_place = false;

  // "cannot access {path}: {source}"; bytes of the path that are not UTF-8 show as U+FFFD.
  std::string display() const;
};

// The outcome of read_capped: the whole content, no such path, or more than the cap.
struct CappedRead {
  struct Bytes {
    std::vector<uint8_t> data;
  };
  struct Missing {};
  struct TooLarge {};

  std::variant<Bytes, Missing, TooLarge> value;

  bool is_missing() const { return std::holds_alternative<Missing>(value); }
  bool is_too_large() const { return std::holds_alternative<TooLarge>(value); }
  // The content, or null for Missing and TooLarge.
  const std::vector<uint8_t>* bytes() const {
    const auto* b = std::get_if<Bytes>(&value);
    return b ? &b->data : nullptr;
  }
};

// The bytes of the whole path followed by the suffix, with no separator and no check.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Removes the ".tmp" temporary of each target in order; a missing temporary is skipped.
// The first other failure ends the call with an FsError naming that temporary.
std::expected<void, FsError> clear_stale_temps(std::span<const std::filesystem::path> targets);

// Replaces the file at `path` with exactly `bytes`, ending with exactly the permission bits
// `mode` whatever the umask: a fresh temporary is written and fsynced, takes the target's place,
// and the folder is synced, so that the new file outlives a power cut. A failure at any step,
// the folder's sync included, leaves the old file (or none) at `path`, except for a failure marked
// `may_be_in_place`: the folder's sync failed and the old file could not be put back (the file
// system cannot exchange two names, or the exchange back failed). The new file may then be the one
// at `path`, and an old one that was not replaced stays at the temporary name.
std::expected<void, FsError> write_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                              mode_t mode);

// Syncs the folder that the directory descriptor `dir` (O_PATH will do) stands for, so that the
// entries made or removed in it outlive a power cut. Fails with errno's error.
std::expected<void, holvane_base::IoError> sync_folder(int dir);

// Reads a whole regular file of at most `cap` bytes. Only a missing path counts as Missing;
// anything but a regular file (a link to one included) fails with "not a regular file".
std::expected<CappedRead, holvane_base::IoError> read_capped(const std::filesystem::path& path, uint64_t cap);

// Renames every member of the group to its name with ".corrupt-N" appended, one N for the whole
// group: the current Unix time in seconds, raised until no member's name for N exists.
std::expected<void, FsError> set_aside(std::span<const std::filesystem::path> group);

}  // namespace holvane_server::fsutil

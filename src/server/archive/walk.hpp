// Lists the files of a download folder that an archive run may pack, and clears an archives
// folder of the temporary archives an interrupted run left. Every folder is reached through
// directory descriptors without following links; the data folder and the excluded folders
// (other download folders, archives folders) are never entered. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/archive/zip.hpp"
#include "server/folder.hpp"

namespace holvane_server::archive {

inline constexpr uint64_t kMaxExamined = 2'000'000;
inline constexpr uint64_t kMaxFiles = 100'000;
inline constexpr uint64_t kMaxRelativePath = 4'096;

// Which limit ended a walk early.
enum class Limit : uint8_t { Entries = 0, Files = 1 };

struct Walked {
  std::vector<Taken> files;  // ascending by components
  uint64_t skipped = 0;      // names and folders passed over because they cannot be archived
  std::optional<Limit> limit;
};

// Code 2 when the download folder itself cannot be listed; nothing is logged then.
std::expected<Walked, Failed> walk(const std::filesystem::path& download_folder, folder::FolderIdentity data_key,
                                   const folder::DirSet& excluded);

// Whether `name` has the form of a temporary archive: ".holvane-archive-", 16 lowercase
// hexadecimal digits, ".tmp".
bool is_temp_archive_name(std::string_view name);

// The temporary archive name for a random number.
std::string temp_archive_name(uint64_t random);

// Removes regular files with the temporary archive form from the archives folder. Never fails.
void remove_leftovers(const std::filesystem::path& archives_folder);

// Orders component lists element by element, bytes unsigned, a prefix first.
bool components_less(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace holvane_server::archive

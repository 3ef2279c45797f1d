// Brings the file index back in step with a download folder after an archive run deleted files:
// a row is forgotten only when its file, or a folder on the way to it, is found gone; a row whose
// path cannot be judged stays. Then the database gives free pages back and its log is truncated.
// Blocking; reports only through the log.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/archive/job.hpp"
#include "server/folder.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_server::archive {

inline constexpr uint64_t kSanitizePage = 500;

void sanitize_index(const sync::Shared& shared, const holvane_core::archive::ArchiveJob& job,
                    const std::filesystem::path& download_folder, folder::FolderIdentity data_key);

}  // namespace holvane_server::archive

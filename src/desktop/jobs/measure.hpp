// Measuring download folders: the worker that takes measurement requests one at a time and
// answers only the newest of each device, and the walk that sums the sizes of the regular files
// below a folder without following links, bounded by an entry limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/app/events.hpp"
#include "desktop/jobs/channel.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/jobs/requests.hpp"
#include "server/folder.hpp"

namespace holvane_desktop::jobs {

using holvane_core::app::FolderMeasurement;

inline constexpr uint64_t kMeasureEntries = 2'000'000;

// Blocking. Unavailable when the folder fails its check as a download folder, Unreadable when it
// cannot be listed, else the saturating sum of the sizes of the regular files reached. Unreadable
// subfolders and entries are left out; the walk stops after `entry_limit` entries.
FolderMeasurement measure_folder(std::string_view device_id, const std::filesystem::path& folder,
                                 holvane_server::folder::LearnedMounts& learned_mounts,
                                 const std::optional<std::filesystem::path>& program_folder,
                                 uint64_t entry_limit = kMeasureEntries);

struct WalkInputs {
  std::shared_ptr<holvane_server::folder::LearnedMounts> learned_mounts;  // and so the data folder
  std::optional<std::filesystem::path> program_folder;
  std::shared_ptr<NewestWalks> newest;
};

// Runs before the walk opens a subfolder it found, with its path relative to the download
// folder. Set only by tests.
extern void (*before_open_hook)(std::string_view relative);

// The measurement worker: runs on its own thread until the channel is closed and empty.
void walk_folders(WalkInputs inputs, Receiver<Walk> walks, Post post);

}  // namespace holvane_desktop::jobs

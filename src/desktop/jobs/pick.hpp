// Checking the folder the user chose in the folder dialog: the one-shot reply the dialog calls,
// the checks that decide whether the folder may be a download folder, and the write test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/registry/device_id.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/jobs/pool.hpp"
#include "server/folder.hpp"

namespace holvane_desktop::jobs {

using holvane_core::registry::DeviceId;

// The reason byte of FolderChecked.
enum class FolderRefusal : uint8_t { InvalidPath = 0, NotAFolder = 1, InsideDataDir = 2, HoldsAppFiles = 3, NotWritable = 4 };

// "invalid_path" ... "not_writable".
std::string_view refusal_text(FolderRefusal refusal);

// Creates and removes an empty ".holvane-write-test-<hex>" file in `folder`; false when it cannot
// be created. A file that cannot be removed again is logged and left.
bool is_writable(const std::filesystem::path& folder);

// The first check the folder fails, in order: a valid download folder path, an existing
// directory (links followed), outside the data folder, holding neither the data folder nor the
// program folder, writable.
std::expected<void, FolderRefusal> accepted_folder(const std::filesystem::path& folder, const std::filesystem::path& data_folder,
                                                   const std::optional<std::filesystem::path>& program_folder);

// The pending answer of one folder dialog. It is used at most once; dropped unused, it tells the
// core that the dialog gave no folder.
class PickReply {
 public:
  PickReply(std::shared_ptr<ElasticPool> pool, DeviceId device_id, std::filesystem::path data_folder,
            std::optional<std::filesystem::path> program_folder,
            std::shared_ptr<holvane_server::folder::LearnedMounts> learned_mounts, Post post, JobToken token);
  PickReply(PickReply&& other) noexcept;
  PickReply& operator=(PickReply&&) = delete;
  PickReply(const PickReply&) = delete;
  ~PickReply();

  // The dialog's answer, on the dialog's thread: no folder is posted at once, a folder is checked
  // on the jobs' pool. Later calls do nothing.
  void operator()(std::optional<std::filesystem::path> folder);

  // Blocking: checks the folder and posts FolderPicked or FolderChecked. A folder picked forgets
  // the mount point learned for it, as the user's choice stands for where the folder now lies, and
  // its mount check then stores what it learns in place of the old entry, before FolderPicked.
  static void answer(DeviceId device_id, std::filesystem::path folder, const std::filesystem::path& data_folder,
                     const std::optional<std::filesystem::path>& program_folder,
                     holvane_server::folder::LearnedMounts& learned_mounts, const Post& post, JobToken token);

 private:
  std::shared_ptr<ElasticPool> pool_;
  DeviceId device_id_;
  std::filesystem::path data_folder_;
  std::optional<std::filesystem::path> program_folder_;
  std::shared_ptr<holvane_server::folder::LearnedMounts> learned_mounts_;
  Post post_;
  std::optional<JobToken> token_;
};

}  // namespace holvane_desktop::jobs

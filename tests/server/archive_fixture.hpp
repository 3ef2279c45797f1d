// A download folder, its archives folder and a data folder with a real index, and an archive job
// over them, for the archive run's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/folder.hpp"
#include "core/archive/job.hpp"
#include "core/ports/disk.hpp"
#include "server/index.hpp"
#include "server/index_fixture.hpp"
#include "server/sync/shared.hpp"
#include "server/temp_folder.hpp"

namespace {

// Gives the same answer for every path. The mutex lets a test change the number while another
// thread asks for it.
class FixedDisk : public holvane_core::ports::DiskProbe {
 public:
  std::optional<holvane_core::ports::DiskSpace> space(const std::filesystem::path&) const override {
    std::lock_guard lock(mutex_);
    // No value set means no answer about the space, which is how a fixture starts; a number is
    // used for both members of DiskSpace.
    return free_ ? std::optional(holvane_core::ports::DiskSpace{*free_, *free_}) : std::nullopt;
  }
  void set(std::optional<uint64_t> free) {
    std::lock_guard lock(mutex_);
    free_ = free;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> free_;
};

// The paths are built from `base`, so it has to stay the first member. It is also destroyed last,
// after the index and the shared state that use the data folder.
class ArchiveFolders : public ::testing::Test {
 public:
  TempFolder base;
  fs::path data = base / "data";
  fs::path download = base / "Phone";
  fs::path archives = base / "Phone archives";
  std::shared_ptr<FixedDisk> disk = std::make_shared<FixedDisk>();
  std::shared_ptr<holvane_server::index::Index> index;
  std::shared_ptr<holvane_server::sync::Shared> shared;
  holvane_core::archive::ArchiveJob job;

  // Reads `download` and `archives` when it runs, so a derived fixture that moves them has to do
  // so first. The archives folder is left unmade.
  void SetUp() override {
    fs::create_directory(data);
    fs::create_directory(download);
    auto opened = holvane_server::index::Index::open(data);
    ASSERT_TRUE(opened.has_value());
    index = *opened;
    shared = holvane_server::sync::Shared::make({.data_folder = data,
                                                 .program_folder = std::nullopt,
                                                 .index = index,
                                                 .disk = disk,
                                                 .short_io = nullptr,
                                                 .long_work = nullptr},
                                                std::make_shared<holvane_server::folder::LearnedMounts>(data));
    // The job gets copies of the paths: changing `download` after this point does not change what
    // a run works on.
    job.folder = download;
    job.archives = archives;
    job.file_name = "Phone-2024-03.zip";
    job.device_ids = {device_id('a')};
    job.fingerprints = {fingerprint(1)};
    job.archives_folders = {archives};
    job.serial = 7;
    // Two hours ahead of UTC, so a file time of 12:00 UTC appears as 14:00 in an archive.
    job.utc_offset_minutes = 120;
  }

  fs::path db() const { return data / "index.sqlite"; }

  // Writes a file below the download folder, making its folders.
  fs::path put(const std::string& relative, std::string_view content) {
    const fs::path p = download / relative;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }
};

}  // namespace

// One archive run as the core asks for it and its result as the run reports it. Plain records:
// the run itself belongs to the archive worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "core/registry/device_id.hpp"

namespace holvane_core::archive {

struct ArchiveJob {
  std::filesystem::path folder;                         // the download folder to archive
  std::filesystem::path archives;                       // its archives folder
  std::string file_name;                                // device part, "-", period code, ".zip"
  std::vector<registry::DeviceId> device_ids;           // the devices using the folder, registry order
  std::vector<protocol::Fingerprint> fingerprints;      // their certificate fingerprints, same order
  std::vector<std::filesystem::path> other_folders;     // the other download folders, which the run stays out of
  std::vector<std::filesystem::path> archives_folders;  // every download folder's archives folder
  uint64_t serial = 0;
  int32_t utc_offset_minutes = 0;

  friend bool operator==(const ArchiveJob&, const ArchiveJob&) = default;
};

// The alternative index is the outcome's kind.
struct ArchiveOutcome {
  struct Archived {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t kept = 0;
    uint64_t skipped = 0;
    uint64_t cleared = 0;
    friend bool operator==(const Archived&, const Archived&) = default;
  };
  struct NothingToArchive {
    uint64_t skipped = 0;
    uint64_t kept = 0;
    uint64_t cleared = 0;
    friend bool operator==(const NothingToArchive&, const NothingToArchive&) = default;
  };
  // Reasons: 0 and 1 the archives folder or its place cannot be used; 2 the download folder is
  // missing, not a directory or inside the data folder; 3 it contains the data folder or the
  // program's folder; 4 not enough free space; 5 the archive could not be made or put in place,
  // or the run crashed; 7 the run stopped because the program is shutting down.
  struct Failed {
    uint8_t reason = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Archived, NothingToArchive, Failed> value;

  friend bool operator==(const ArchiveOutcome&, const ArchiveOutcome&) = default;
};

}  // namespace holvane_core::archive

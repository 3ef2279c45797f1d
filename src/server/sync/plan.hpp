// The server planner: a manifest planned against the device's index rows and its download
// folder. Adopts identical files the folder or an archive already holds, refuses partial-file
// paths that would be too long and files the folder's file system cannot hold, records what it
// adopted and refused, and discards partial uploads the new plan does not resume. Blocking; runs
// on the long-work pool, never on an I/O thread, and holds the index lock only for single index
// steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "core/protocol/sync.hpp"
#include "server/folder.hpp"
#include "server/index.hpp"
#include "server/sync/adopt.hpp"
#include "server/sync/expected_files.hpp"

namespace holvane_server::sync {

namespace proto = holvane_core::protocol::sync;

using folder::AdoptionBudget;

struct Planned {
  std::vector<proto::NeededFile> needed;    // plan order
  std::vector<proto::Refused> refused;      // by phone path
  std::vector<std::string> deferred;        // by phone path
  ExpectedFiles files;                      // the planned files of `needed`, by phone path
  uint64_t discarded = 0;
  uint64_t adopted = 0;
  uint64_t archived = 0;
  uint64_t too_long = 0;
};

struct PlanError {
  struct Index {
    index::IndexError error;
  };
  struct RemovedDevice {};
  std::variant<Index, RemovedDevice> value;
};

// True while the fingerprint still belongs to the device id the plan was started for.
using StillPaired = std::function<bool()>;

// The first stage of `plan`: the entries planned against the device's rows, which the index is
// asked about by path and by name, with the device's partial uploads, the candidates for
// adoption (in `session.files`) and the names adoption must not give them.
struct RowPlan {
  proto::SessionPlan session;
  std::vector<proto::PartRecord> parts;
  std::vector<const proto::PlannedFile*> candidates;
  folder::ClaimedNames claimed;
};
std::expected<RowPlan, PlanError> plan_rows(index::Index& index, const holvane_core::registry::DeviceId& device_id,
                                            std::vector<proto::ManifestEntry>&& entries);

// `largest_file`, when known, is the largest file the folder's file system holds: a needed file
// larger than that is refused as too large.
std::expected<Planned, PlanError> plan(index::Index& index, folder::FolderIdentity data_folder,
                                       const holvane_core::registry::DeviceId& device_id,
                                       const holvane_core::protocol::Fingerprint& fingerprint,
                                       const std::filesystem::path& folder, proto::Manifest manifest,
                                       AdoptionBudget& budget, const StillPaired& still_paired,
                                       std::optional<uint64_t> largest_file);

// Deletes the partial files of `stale` (those not in use) and their parts rows; returns how
// many files were deleted. A file that cannot be deleted keeps its row; a row that cannot be
// removed stops the loop.
std::expected<uint64_t, index::IndexError> discard_stale_parts(index::Index& index, const std::filesystem::path& folder,
                                                              folder::FolderIdentity data_folder,
                                                              const holvane_core::registry::DeviceId& device_id,
                                                              std::span<const proto::StalePart> stale);

}  // namespace holvane_server::sync

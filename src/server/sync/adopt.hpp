// The adoption stage of the server planner: files the download folder already holds (through
// folder::find_identical) and contents an archive of this phone holds, recorded instead of
// being asked for again. Writes nothing itself: the planner writes the rows it produces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol.hpp"
#include "core/protocol/sync.hpp"
#include "core/protocol/sync_adoption.hpp"
#include "server/folder/identical.hpp"
#include "server/index.hpp"

namespace holvane_server::sync {

using folder::AdoptionBudget;

// What the stage settled, in the order of checking.
struct AdoptionStage {
  std::vector<std::pair<std::string, holvane_core::protocol::sync::Adoption>> list;  // phone path, outcome
  std::vector<holvane_core::protocol::sync::IndexedFile> rows;  // folder adoptions first, then archived ones
  uint64_t adopted = 0;   // found in the folder
  uint64_t archived = 0;  // recognised from the archived table
};

// Checks each candidate against the folder in order; an exhausted check is deferred only when
// the phone accepts deferral, otherwise the file simply stays needed.
void adopt_from_folder(folder::DirCache& dirs, folder::ClaimedNames& claimed, AdoptionBudget& budget,
                       std::span<const holvane_core::protocol::sync::PlannedFile* const> candidates,
                       bool accepts_deferred, AdoptionStage& stage);

// A free local name for content offered under `mapped`: `mapped` itself when its directory
// cannot be walked or nothing stands at its name, else the first numbered name 2 to 10 that is
// neither claimed nor present on disk; nothing when all are taken.
std::optional<std::string> free_name(folder::DirCache& dirs, const folder::ClaimedNames& claimed, std::string_view mapped);

// Recognises the candidates not adopted from the folder whose content the archived table holds
// for the fingerprint, and gives each a free name. A failed query recognises nothing.
void adopt_archived(index::Index& index, const holvane_core::protocol::Fingerprint& fingerprint, folder::DirCache& dirs,
                    folder::ClaimedNames& claimed,
                    std::span<const holvane_core::protocol::sync::PlannedFile* const> candidates, AdoptionStage& stage);

}  // namespace holvane_server::sync

// The files beside devices.json: the marker folder "paired" with one empty file per paired device,
// the record in it, and the removal links of the versions before the markers. Reads and changes
// them, syncing what it changed; which listed devices they put in force is in_force's to say.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/store.hpp"
#include "server/store/internal.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::store::detail {

// A removal link is the file linked under its own name, this infix and the removed device's id.
inline constexpr std::string_view kRemovedInfix = ".removed-";
// One empty file per paired device, named by its id, in a folder beside the file; the folder's
// existence says that the markers are in force. It is filled under the staging name first.
inline constexpr const char* kMarkers = "paired";
inline constexpr const char* kMarkersStaging = "paired.tmp";
// The record in the marker folder: the ids, one a line, of every device that a list this version
// wrote, saying that it keeps the markers, held or replaced, and of every device marked then. Its
// name is the marker of a device that no list holds, and sorts before every id, so that the
// versions that keep markers but know no record, which at each save and removal delete in order
// the markers of the devices they do not list, delete it before any marker; this version deletes
// it before a marker that it does not name. What it decides is in in_force.hpp.
inline constexpr const char* kRecord = "00000000000000000000000000000000";

// The folder of the stored file, opened for *at calls, and the file's own name.
struct Place {
  UniqueFd dir;
  std::filesystem::path dir_path;
  std::string name;
};

std::expected<Place, holvane_core::ports::StoreError> place_of(const std::filesystem::path& path);

// --- Removal links ---

// The ids of the devices whose removal is recorded beside the file by a link (as the versions
// before the markers did).
std::expected<IdSet, holvane_core::ports::StoreError> recorded_removals(const Place& place);

// After a save that took: the recorded removals are part of the file now. One that cannot be
// deleted names a device the file no longer holds, and ids are never given out again.
void clear_removals(const Place& place);

// Links the file under the removal name of each of `ids`, then syncs the folder, even when every
// link was there already: an earlier sync of them may have failed. The count linked now. For a
// folder without markers.
std::expected<size_t, holvane_core::ports::StoreError> link_removals(const Place& place, const IdSet& ids);

// --- Markers and the record ---

// The marker folder, open for listing and syncing; without one (a data folder of an earlier
// version, or one whose markers could not be made yet) `dir` is not valid.
struct Markers {
  UniqueFd dir;
  std::filesystem::path path;

  bool present() const { return dir.valid(); }
};

std::expected<Markers, holvane_core::ports::StoreError> open_markers(const Place& place, const char* name = kMarkers);

// The ids of the markers in the folder; the record is none.
std::expected<IdSet, holvane_core::ports::StoreError> marked_in(const Markers& m);

// The ids the record names; nothing when it is missing, cannot be read or is damaged.
std::optional<IdSet> read_record(const Markers& m);

// Adds `ids` to the record, which is written only when it gains one, or is missing or unusable.
// Only once a list that says it keeps the markers is or may be in place: the devices of a list
// that does not (their markers could not be made) stay loadable without one. A failure is only
// logged, as the record is deleted before the marker of a device it lacks.
void add_to_record(const Markers& m, const IdSet& ids);

// Makes the markers of `ids` that are missing, then syncs the folder if it made one.
std::expected<void, holvane_core::ports::StoreError> make_markers(const Markers& m, const IdSet& ids);

// Deletes the markers of `ids` and syncs the folder, even when none was left to delete: an earlier
// sync of the deletion may have failed. The count deleted now. An unlink needs no free block on
// any file system, so this works on a full disk too. Where one of them that is there is not named
// by the record, the record is deleted first and the folder synced, so that a standing record
// names every device whose marker this version deleted.
std::expected<size_t, holvane_core::ports::StoreError> drop_markers(const Markers& m, const IdSet& ids);

// Gives each of `ids` its marker before a list that says it keeps them replaces one that does not.
// A marker folder that such a list left behind gets the missing markers. Without one, the markers
// are made under the staging name, which is synced and then renamed into place before the data
// folder is synced, so that a crash at any point leaves either no marker folder or a whole one.
// `markers` is the marker folder afterwards; whether every one of `ids` has its marker there. The
// failure that kept them from it is only logged.
std::expected<bool, holvane_core::ports::StoreError> put_markers_in_force(const Place& place, Markers& markers,
                                                                         const IdSet& ids);

}  // namespace holvane_server::store::detail

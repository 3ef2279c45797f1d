// The paired devices on disk: devices.json in the data folder, written atomically with mode 0600
// and read back strictly. A damaged file is reported and left exactly as it is: it is never set
// aside, repaired or rewritten by loading. Saves through one store never overlap.
//
// Where the markers are in force, a device is loaded only while it has a marker: an empty file
// named after its id in the folder "paired" beside the file. Its marker is made, while there is
// room, only once a list that holds it is in place; a removal only deletes it, which needs no free
// block and no new name on any file system, so a removal that cannot be saved still lasts on a
// full disk. Which listed devices are in force in each folder an earlier version leaves is the
// rule of store/in_force.hpp; the bytes of the file are store/format.hpp's, the files beside it
// store/beside.hpp's.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/ports/store.hpp"
#include "core/registry.hpp"
#include "server/store/format.hpp"

namespace holvane_server::store {

// The one writer of its file: the atomic replacement uses a fixed temporary name, so two writes
// of one path must never overlap. Copies share one writer; two stores built apart for one path
// would not, so the program builds one per file.
class JsonFileStore final : public holvane_core::ports::Store {
 public:
  explicit JsonFileStore(std::filesystem::path path);
  // Copying shares the writer; there is no move, so no store is ever left without one.
  JsonFileStore(const JsonFileStore&) = default;
  JsonFileStore& operator=(const JsonFileStore&) = default;

  // The stored snapshot less the devices that are not in force (store/in_force.hpp), nothing when
  // the file is missing, or why it cannot be used. Those left out for want of a marker are logged
  // at WARN together. Changes nothing on the disk.
  std::expected<std::optional<holvane_core::registry::RegistrySnapshot>, holvane_core::ports::StoreError> load()
      const override;
  // Safe from any number of threads; the latest snapshot handed in wins. A save that finds a
  // write in progress waits; its snapshot is written next unless a later one replaces it first,
  // and then it shares that later write's outcome. Success means this snapshot or a later one
  // was in place when the call returned, with a marker for each of its devices; the markers and
  // links of devices it no longer holds are then deleted. A write that may or may not have taken
  // fails, with the markers (or links) set so that the next load gives only the devices both the
  // old and the new list hold. Once a list that says it keeps the markers is or may be in place,
  // the record gains the devices of both lists.
  std::expected<void, holvane_core::ports::StoreError> save(
      const holvane_core::registry::RegistrySnapshot& snapshot) const override;

  // Once no write is in progress: deletes the marker of each device that `kept` lacks, after the
  // record where it does not name one that has a marker, then syncs the marker folder. Where the
  // markers do not decide, it also links devices.json under the removal name
  // of each such device, then syncs the folder; a missing file holds nothing to remove.
  std::expected<size_t, holvane_core::ports::StoreError> record_removals(
      const holvane_core::registry::RegistrySnapshot& kept) const override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Writer;

  std::filesystem::path path_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace holvane_server::store

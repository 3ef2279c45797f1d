// The paired devices on disk: devices.json in the data folder, written atomically with mode 0600
// and read back strictly. A damaged file is reported and left exactly as it is: it is never set
// aside, repaired or rewritten by loading. Saves through one store never overlap.
//
// A device is loaded only while it has a marker: an empty file named after its id in the folder
// "paired" beside the file. Its marker is made, while there is room, only once a list that holds
// it is in place; a removal only deletes it, which needs no free block and no new name on any file
// system, so a removal that cannot be saved still lasts on a full disk. A list says that it keeps
// the markers by the member "markers": true, which older versions neither write nor keep when they
// save. Without a marker folder (a folder of a version before the markers) every listed device is
// loaded, less those whose removal is kept as a hard link of the file named after the removed
// device ("devices.json.removed-<id>"). With one, a device without a marker is left out unless the
// list does not say that it keeps the markers (an older version saved it) and the record in the
// marker folder stands without naming the device. The record names every device this version
// listed, and is deleted before any marker of a device it does not name is, by this version and by
// the older ones that keep markers: so a version that knows nothing of the markers paired that
// device since, and it is loaded. From a list without the member, the devices loaded get their
// markers at the next save, before a list that says it keeps them takes its place.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/store.hpp"
#include "core/registry.hpp"

namespace holvane_server::store {

// At most this many bytes of devices.json are read (1 MiB).
inline constexpr uint64_t kDevicesFileCap = 1'048'576;
// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxNesting = 128;

// The member of the top-level object by which a list says that it keeps the markers.
inline constexpr std::string_view kMarkersKey = "markers";

// A list as the file holds it: the snapshot, and whether the list says that it keeps the markers.
struct StoredList {
  holvane_core::registry::RegistrySnapshot snapshot;
  bool markers = false;
};

// The file's bytes: two-space indented JSON, members in their fixed order, absent optional
// members left out, no newline after the final brace; with `markers`, "markers": true comes last.
std::string write_snapshot(const holvane_core::registry::RegistrySnapshot& snapshot, bool markers = true);

// Reads the file's bytes: exactly one JSON object with only whitespace around it, known members
// once each, values of their exact types. The error is the reason followed by
// " at line L column C" (1-based line; column in bytes, 0 before the first byte of a line).
// The records themselves are checked by DeviceRegistry::from_snapshot, not here. "markers", when
// present, is a boolean; an older reader skips it as any member of another key.
std::expected<StoredList, std::string> read_list(std::string_view bytes);
// The snapshot of read_list.
std::expected<holvane_core::registry::RegistrySnapshot, std::string> read_snapshot(std::string_view bytes);

// The one writer of its file: the atomic replacement uses a fixed temporary name, so two writes
// of one path must never overlap. Copies share one writer; two stores built apart for one path
// would not, so the program builds one per file.
class JsonFileStore final : public holvane_core::ports::Store {
 public:
  explicit JsonFileStore(std::filesystem::path path);
  // Copying shares the writer; there is no move, so no store is ever left without one.
  JsonFileStore(const JsonFileStore&) = default;
  JsonFileStore& operator=(const JsonFileStore&) = default;

  // The stored snapshot without the devices that lack a marker (but those an older version paired
  // since the record) or whose removal is recorded by a link, nothing when the file is missing, or
  // why it cannot be used. Those left out for want of a marker are logged at WARN together.
  // Changes nothing on the disk.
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
  // list does not say that it keeps the markers, it also links devices.json under the removal name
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

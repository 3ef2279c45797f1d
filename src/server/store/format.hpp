// The format of devices.json: the bytes written for a snapshot, and the strict reader of them.
// Knows nothing of the files beside the list or of which listed devices are in force.
#pragma once

#include <cstdint>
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

// The member of the top-level object by which a list says that it keeps the markers; older
// versions neither write nor keep it when they save.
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

namespace detail {

// The list the file at `path` holds, unchecked; nothing when it is missing. A file that is too
// large or cannot be read as the format says is Damaged.
std::expected<std::optional<StoredList>, holvane_core::ports::StoreError> read_list_file(const std::filesystem::path& path);

}  // namespace detail

}  // namespace holvane_server::store

// Portable local names for the files phones send: one path component made safe for any file
// system, numbered variants of a taken name, and the names of partial files. Pure functions of
// their arguments; no I/O and no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace holvane_core::paths {

// File-system limits, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;

// The ending of every partial-file name, compared ignoring ASCII case.
inline constexpr std::string_view kPartSuffix = ".holvane.part";
// How many bytes of the device id a partial-file name carries.
inline constexpr size_t kPartIdBytes = 8;
// A partial-file name is its target name plus these bytes: ".", the id prefix and the suffix.
inline constexpr size_t kPartNameExtra = 1 + kPartIdBytes + kPartSuffix.size();
// The longest target name whose partial-file name still fits a file-system name.
inline constexpr size_t kMaxTargetNameBytes = kMaxNameBytes - kPartNameExtra;

// The portable form of one phone path component (UTF-8, without "/"): NFC, forbidden and
// invisible characters replaced by "_", trailing dots and spaces replaced by "_", and a "_" after
// a reserved device stem such as "con" or "lpt1".
std::string map_component(std::string_view component);
// The same, appended to `out` (which must not view `component`).
void map_component_into(std::string& out, std::string_view component);

// "photo.jpg", 2 -> "photo (2).jpg"; a name without an inner extension gets the number at its end.
std::string with_number(std::string_view name, uint32_t n);

// Whether `name` ends in ".holvane.part", ignoring ASCII case.
bool is_part_name(std::string_view name);

// The partial-file name of `name` for the device `device_id`: name, ".", id prefix, suffix.
std::string part_name(std::string_view name, std::string_view device_id);

}  // namespace holvane_core::paths

// Packs walked files into a zip archive on a given descriptor, reads the finished archive back to
// check it against what was written, and picks the archive's final name. Blocking; keeps nothing
// between calls and logs nothing: the archive run reports the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "core/archive/job.hpp"
#include "server/folder/identical.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::index {
class Index;
}  // namespace holvane_server::index

namespace holvane_server::archive {

// An outcome code of the archive run: 5 the archive could not be written or named, 6 it failed
// verification, 7 the program is shutting down.
using Failed = holvane_core::archive::ArchiveOutcome::Failed;

// What lstat returned for a walked file: the identity it is checked against before it is packed
// and before it is deleted.
using FileMeta = folder::FileMeta;

// One walked file.
struct Taken {
  FileMeta meta;
  std::vector<std::string> components;  // relative to the download folder, outermost first
  std::filesystem::path path;           // the download folder joined with the components
};

// One entry written into the zip.
struct Written {
  std::string sha256;  // of the bytes copied, 64 lowercase hexadecimal characters
  const Taken* file = nullptr;  // never null: points into write_zip's input list
  uint64_t size = 0;
};

struct Packed {
  std::vector<Written> written;  // in entry order
  uint64_t skipped = 0;          // files that could not be opened, had changed, or could not be read
};

// Writes `files` as a zip into `fd` and fsyncs it. Each file is re-checked against its walk
// metadata (size, device, inode) and dropped if it fails that check or its length changes while it
// is copied. Code 7 when the index is closing before a file, 5 when the archive cannot be written.
// The descriptor is closed in every case.
std::expected<Packed, Failed> write_zip(const index::Index& index, int32_t utc_offset_minutes,
                                        std::span<const Taken> files, UniqueFd fd);

// Reads the archive at `path` back and compares every entry with `written`, in order: name, size,
// CRC-32 and SHA-256. Code 6 on any difference or failure.
std::expected<void, Failed> verify(const std::filesystem::path& path, std::span<const Written> written);

// The archives folder joined with the first free name among the job's archive name and its
// numbered variants 2 to 1000. Code 5 when all are taken.
std::expected<std::filesystem::path, Failed> free_archive_name(const holvane_core::archive::ArchiveJob& job);

// The modification time of the metadata, as the zip time stamp takes it.
std::optional<holvane_base::TimePoint> modified_of(const FileMeta& meta);

// The entry name: the components joined by "/".
std::string entry_name(const Taken& file);

// Field choices of the zip format, exposed for their tests.
namespace zip_format {

struct DosTime {
  uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
  uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
  friend bool operator==(const DosTime&, const DosTime&) = default;
};
inline constexpr DosTime kDosFallback{0, (1 << 5) | 1};  // 1980-01-01 00:00:00

// The MS-DOS stamp of a modification time in local time at `utc_offset_minutes`.
DosTime dos_time(std::optional<holvane_base::TimePoint> modified, int32_t utc_offset_minutes);

// Entries above this size are written with zip64 sizes: the compressed size of anything up to it
// still fits the classic 32-bit field, so the choice can be made before compressing.
inline constexpr uint64_t kLargeFileAbove = 0xFEFFFFFE;
inline constexpr bool large_file(uint64_t size) { return size > kLargeFileAbove; }

// Which values of a central directory header go into its zip64 extra field.
struct CentralZip64 {
  bool sizes = false;
  bool offset = false;
  friend bool operator==(const CentralZip64&, const CentralZip64&) = default;
};
CentralZip64 central_zip64(bool large, uint64_t local_header_offset);

// Whether the zip64 end records are needed for these end-of-central-directory values.
bool needs_zip64_end(uint64_t entries, uint64_t directory_size, uint64_t directory_offset);

}  // namespace zip_format

// Test seam: when set, called after a file passed its identity check, just before its copy.
extern void (*before_copy_hook)(const Taken&);

}  // namespace holvane_server::archive

// Recognises walked files whose content an earlier archive of the same archives folder still
// holds (a kept file flagged in the index), by reading that archive back, so that they are not
// packed a second time. Writes nothing. Blocking.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/job.hpp"
#include "server/archive/zip.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_server::archive {

// A content: size in bytes and SHA-256 as 64 lowercase hexadecimal characters.
using ContentKey = std::pair<uint64_t, std::string>;
using KeptSet = std::set<ContentKey>;

// A walked file whose content an earlier archive holds.
struct Already {
  Taken taken;
  uint64_t size = 0;
  std::string sha256;
  std::filesystem::path archive_path;
  FileMeta archive_meta;  // the archive file as examined (no link followed) before it was read
};

struct Split {
  std::vector<Taken> pack;       // walk order
  std::vector<Already> already;  // walk order
  KeptSet kept;                  // contents flagged in an archive of this archives folder
};

// Code 7 when the index is closed (with fingerprints) or closing while candidates are hashed.
std::expected<Split, Failed> split_already_archived(const sync::Shared& shared,
                                                    const holvane_core::archive::ArchiveJob& job,
                                                    std::string_view device_id, std::vector<Taken> walked);

// One content an archive has to show, with the CRC-32 that pre-selects its entries.
struct Wanted {
  uint64_t size = 0;
  std::string sha256;
  uint32_t crc = 0;
  friend auto operator<=>(const Wanted&, const Wanted&) = default;
};

// Reads the zip archive on `fd` (consumed) and returns the wanted contents that an entry holds,
// judged by the central directory's size and CRC-32 and the decompressed bytes' SHA-256. A damaged
// archive or entry confirms nothing.
std::set<ContentKey> confirm_held(UniqueFd fd, const std::set<Wanted>& wanted);

}  // namespace holvane_server::archive

/*
 * Turns what statvfs reports for a folder into free and total bytes. The probe makes the system
 * call and logs failures; the arithmetic sits in a function of plain numbers that touches no
 * volume.
 */
#include "desktop/adapters/disk_probe.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/io_error.hpp"
#include "base/log.hpp"

namespace holvane_desktop::adapters::disk {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::disk";

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

holvane_core::ports::DiskSpace space_from(uint64_t fragment_size, uint64_t block_size, uint64_t blocks_available,
                                          uint64_t blocks_total, uint64_t inodes_total, uint64_t inodes_available) {
  const uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  const bool no_inode_left = inodes_total != 0 && inodes_available == 0;
  // With a unit of 4096 and 10 of 100 blocks available, this gives 40960 free of 409600; with 0 of
  // 50 inodes left, 0 free of 409600.
  return {no_inode_left ? 0 : saturating_mul(unit, blocks_available), saturating_mul(unit, blocks_total)};
}

std::optional<holvane_core::ports::DiskSpace> StatvfsDiskProbe::space(const std::filesystem::path& folder) const {
  holvane_base::IoErrorKind kind = holvane_base::IoErrorKind::InvalidInput;
  // c_str() is read only up to the first NUL, so a path with one inside would measure another
  // folder; it fails as InvalidInput without a call.
  if (folder.native().find('\0') == std::string::npos) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) == 0) {
      return space_from(st.f_frsize, st.f_bsize, st.f_bavail, st.f_blocks, st.f_files, st.f_favail);
    }
    kind = holvane_base::kind_from_errno(errno);
  }
  log::debug(kTarget, "cannot read the free space of a volume", {{"kind", holvane_base::kind_text(kind)}});
  log::debug(kTarget, "the volume that cannot be read", {{"path", folder}});
  return std::nullopt;
}

}  // namespace holvane_desktop::adapters::disk

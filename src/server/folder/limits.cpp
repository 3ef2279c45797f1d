#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <string>

#include "base/ascii.hpp"
#include "server/folder.hpp"
#include "server/folder/mount_table.hpp"

namespace holvane_server::folder {
namespace {

// FAT keeps a file's length in 32 bits.
constexpr uint64_t kFatLargest = 0xFFFF'FFFF;

// The file-system type the mount table gives the mount of device `dev` ("fuse.fusefat",
// "fuseblk"), or nothing.
std::string mount_type(dev_t dev) {
  const auto table = detail::MountTable::read();
  const detail::MountEntry* entry = table ? table->of_device(dev) : nullptr;
  return entry != nullptr ? entry->type : std::string();
}

// A FUSE type names its driver after the dot: "fuse.fusefat" is FAT; exFAT drivers, which keep
// 64-bit lengths, name themselves exfat.
bool names_fat_driver(std::string_view type) {
  const size_t dot = type.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string driver = holvane_base::ascii::to_lower(type.substr(dot + 1));
  return driver.find("fat") != std::string::npos && driver.find("exfat") == std::string::npos;
}

}  // namespace

std::optional<uint64_t> largest_file(const std::filesystem::path& folder) {
  struct statfs fs {};
  struct stat st {};
  if (::statfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
  if (fs.f_type == MSDOS_SUPER_MAGIC) return kFatLargest;
  if (fs.f_type == FUSE_SUPER_MAGIC && names_fat_driver(mount_type(st.st_dev))) return kFatLargest;
  return std::nullopt;
}

}  // namespace holvane_server::folder

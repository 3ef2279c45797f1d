#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "server/folder.hpp"

namespace holvane_server::folder {
namespace {

// FAT keeps a file's length in 32 bits.
constexpr uint64_t kFatLargest = 0xFFFF'FFFF;

// The file-system type /proc/self/mountinfo gives the mount of device `dev` ("fuse.fusefat",
// "fuseblk"), or nothing.
std::string mount_type(dev_t dev) {
  std::ifstream info("/proc/self/mountinfo");
  const std::string wanted = fmt::format("{}:{}", major(dev), minor(dev));
  for (std::string line; std::getline(info, line);) {
    // id parent major:minor root point options [optional fields...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device;
    fields >> id >> parent >> device;
    if (device != wanted) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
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

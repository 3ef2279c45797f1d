// An overlay file system whose layers lie on different file systems, as a live system's or a
// container's root does: the lower layer a folder beside it (on whatever holds the temporary
// folder), the upper layer and its work folder on a tmpfs of its own. With the layers apart and no
// inode numbers mixed in (xino=off), a directory of the overlay has the overlay's device number and
// a file in it its layer's. Made in the process's own mount namespace; needs root: error() says
// why it could not be made.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loop_volume.hpp"

namespace test_support {

class SplitOverlay {
 public:
  // Lays the overlay out in `base`, an empty folder, and mounts it at base/merged.
  explicit SplitOverlay(const std::filesystem::path& base)
      : layers_(base / "layers"), merged_(base / "merged") {
    for (const auto& dir : {base / "lower", layers_, merged_}) std::filesystem::create_directory(dir);
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    if (::mount("holvane-layers", layers_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    layers_mounted_ = true;
    std::filesystem::create_directory(layers_ / "upper");
    std::filesystem::create_directory(layers_ / "work");
    const std::string options = "lowerdir=" + (base / "lower").native() + ",upperdir=" + (layers_ / "upper").native() +
                                ",workdir=" + (layers_ / "work").native() + ",xino=off";
    if (::mount("holvane-overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
      error_ = std::string("cannot mount an overlay: ") + std::strerror(errno);
      return;
    }
    merged_mounted_ = true;
    // What the overlay is made for: a file and its folder on different devices.
    const auto probe = merged_ / "probe";
    { std::ofstream(probe).put('x'); }
    struct stat dir {}, file {};
    if (::stat(merged_.c_str(), &dir) != 0 || ::stat(probe.c_str(), &file) != 0 || dir.st_dev == file.st_dev) {
      error_ = "the overlay gives its files its own device number";
    }
    std::filesystem::remove(probe);
  }
  ~SplitOverlay() {
    if (merged_mounted_) ::umount2(merged_.c_str(), MNT_DETACH);
    if (layers_mounted_) ::umount2(layers_.c_str(), MNT_DETACH);
  }
  SplitOverlay(const SplitOverlay&) = delete;
  SplitOverlay& operator=(const SplitOverlay&) = delete;

  bool mounted() const { return merged_mounted_ && error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return merged_; }

 private:
  std::filesystem::path layers_;
  std::filesystem::path merged_;
  std::string error_;
  bool layers_mounted_ = false;
  bool merged_mounted_ = false;
};

}  // namespace test_support

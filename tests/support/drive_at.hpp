// A drive mounted at a place of the test's choosing: an ext4 volume with a UUID of its own whose
// root is bound there, so that what is written on it stays while it is away. Drives made for one
// mount point stand for drives of the same label, which the desktop mounts at the same place.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/loop_volume.hpp"
#include "support/mounts.hpp"

namespace test_support {

class DriveAt {
 public:
  explicit DriveAt(std::filesystem::path point) : point_(std::move(point)) {}
  ~DriveAt() {
    if (plugged_) unmount(point_);
  }
  DriveAt(const DriveAt&) = delete;
  DriveAt& operator=(const DriveAt&) = delete;

  const std::string& error() const { return volume_.error(); }
  bool usable() const { return volume_.mounted(); }
  const std::filesystem::path& path() const { return point_; }
  // The loop device the volume is on, and the volume's UUID.
  std::string device() const {
    struct stat st {};
    if (::stat(volume_.path().c_str(), &st) != 0) return {};
    return "/dev/loop" + std::to_string(::minor(st.st_dev));
  }
  std::string uuid() const { return uuid_of_device(device()); }

  ::testing::AssertionResult plug() {
    if (const std::string error = bind_mount(volume_.path(), point_); !error.empty()) {
      return ::testing::AssertionFailure() << error;
    }
    plugged_ = true;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult unplug() {
    if (!unmount(point_)) return ::testing::AssertionFailure() << "cannot unmount " << point_;
    plugged_ = false;
    return ::testing::AssertionSuccess();
  }

 private:
  LoopVolume volume_{VolumeKind::Ext4};
  std::filesystem::path point_;
  bool plugged_ = false;
};

}  // namespace test_support

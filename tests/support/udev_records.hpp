// What udev knows of block devices, for tests that read UUIDs as a desktop user does, and devices
// that share a UUID: a loop device on a copy of another's volume, and a btrfs over two loop
// devices. udev's records (/run/udev/data/b<major>:<minor>, which libudev reads) are udev's own
// where it runs, once it has handled every event; elsewhere, or where a test wants none, they are
// the test's, in a /run/udev of this process's mount namespace (its children see it too), written
// as udev's probe of the device writes them. Needs root; error() says why not.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_volume.hpp"

namespace test_support {

class UdevRecords {
 public:
  // With `own`, the test's records even where udev runs: none until written.
  explicit UdevRecords(bool own = false) {
    std::error_code ec;
    if (!own && std::filesystem::exists("/run/udev/control", ec)) {
      udev_runs_ = true;
      volume_detail::run({"udevadm", "settle", "--timeout=30"});
      return;
    }
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    if (std::filesystem::is_directory("/run/udev", ec)) {
      if (::mount("holvane-udev", "/run/udev", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=755") != 0) {
        error_ = std::string("cannot mount a tmpfs over /run/udev: ") + std::strerror(errno);
        return;
      }
      mounted_ = "/run/udev";
    } else {
      // No /run/udev to mount over: /run as it is, with one of the test's own in it.
      base_ = make_fixture_folder("udev", error_);
      if (base_.empty()) return;
      const std::filesystem::path layers = base_ / "mnt";
      if (::mount("holvane-udev", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
      }
      layers_mounted_ = true;
      std::filesystem::create_directory(layers / "upper");
      std::filesystem::create_directory(layers / "work");
      const std::string options =
          "lowerdir=/run,upperdir=" + (layers / "upper").native() + ",workdir=" + (layers / "work").native();
      if (::mount("holvane-run", "/run", "overlay", 0, options.c_str()) != 0) {
        error_ = std::string("cannot lay a /run of the test's over /run: ") + std::strerror(errno);
        return;
      }
      mounted_ = "/run";
      std::filesystem::create_directory("/run/udev", ec);
    }
    std::filesystem::create_directory("/run/udev/data", ec);
    if (ec) error_ = "cannot make /run/udev/data: " + ec.message();
  }
  ~UdevRecords() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (layers_mounted_) ::umount2((base_ / "mnt").c_str(), MNT_DETACH);
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  UdevRecords(const UdevRecords&) = delete;
  UdevRecords& operator=(const UdevRecords&) = delete;

  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Whether the records are udev's own.
  bool udev_runs() const { return udev_runs_; }

  // The record of the block device `device` names `uuid`, as udev's probe of the volume on it writes
  // it: written here, or where udev runs, udev's own, once it has probed the device.
  ::testing::AssertionResult record(dev_t device, const std::string& uuid) {
    const std::string name = std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
    const std::string file = "/run/udev/data/b" + name;
    const std::string line = "E:ID_FS_UUID=" + uuid;
    if (udev_runs_) {
      // A change event has udev probe a device whose last probe found nothing yet.
      for (int attempt = 0; attempt < 2 && !holds(file, line); ++attempt) {
        if (attempt > 0) volume_detail::run({"udevadm", "trigger", "--action=change", "/sys/dev/block/" + name});
        volume_detail::run({"udevadm", "settle", "--timeout=30"});
      }
      if (!holds(file, line)) return ::testing::AssertionFailure() << "udev's record of " << name << " names no " << uuid;
      return ::testing::AssertionSuccess();
    }
    std::ofstream out(file, std::ios::trunc);
    out << "I:1700000000000000\n" << line << "\nE:ID_FS_UUID_ENC=" << uuid << "\nE:ID_FS_USAGE=filesystem\nG:systemd\nQ:systemd\nV:1\n";
    out.close();
    if (!out) return ::testing::AssertionFailure() << "cannot write " << file;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult record(const std::string& node, const std::string& uuid) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return ::testing::AssertionFailure() << "no device " << node;
    return record(st.st_rdev, uuid);
  }

 private:
  static bool holds(const std::string& file, const std::string& line) {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }

  std::string error_;
  std::filesystem::path base_;
  std::string mounted_;
  bool layers_mounted_ = false;
  bool udev_runs_ = false;
};

// `image` attached to a free loop device while this lives.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image) {
    const volume_detail::LoopDeviceLock lock;
    device_ = volume_detail::output_of("losetup -f --show " + image.native());
  }
  ~LoopDevice() {
    if (!device_.empty()) volume_detail::run({"losetup", "-d", device_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Its node; empty when it could not be attached.
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A btrfs over two loop devices, its data and metadata on both (raid1), mounted at `point` while
// it is plugged: the mount table names one of the two as its source, whichever was mounted.
class BtrfsPair {
 public:
  explicit BtrfsPair(std::filesystem::path point) : point_(std::move(point)) {
    base_ = make_fixture_folder("btrfs-pair", error_);
    if (base_.empty()) return;
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    const std::filesystem::path first = base_ / "first.img", second = base_ / "second.img";
    for (const auto& image : {first, second}) {
      if (!volume_detail::make_sparse_file(image, 128u << 20, error_)) return;
    }
    if (volume_detail::run({"mkfs.btrfs", "-q", "-f", "-d", "raid1", "-m", "raid1", first, second}) != 0) {
      error_ = "cannot make a btrfs over two images with mkfs.btrfs";
      return;
    }
    for (const auto& image : {first, second}) {
      devices_.emplace_back(std::make_unique<LoopDevice>(image));
      if (devices_.back()->device().empty()) {
        error_ = "cannot attach a loop device";
        return;
      }
    }
    uuid_ = uuid_of_device(devices_[0]->device());
    if (uuid_.empty()) error_ = "no UUID on the btrfs";
  }
  ~BtrfsPair() {
    if (plugged_) ::umount2(point_.c_str(), MNT_DETACH);
    devices_.clear();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  BtrfsPair(const BtrfsPair&) = delete;
  BtrfsPair& operator=(const BtrfsPair&) = delete;

  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& uuid() const { return uuid_; }
  // The nodes of its two devices.
  std::vector<std::string> devices() const {
    std::vector<std::string> nodes;
    for (const auto& device : devices_) nodes.push_back(device->device());
    return nodes;
  }
  // The one of them the mount table names, and the other.
  std::string listed() const { return volume_detail::mount_source(point_).value_or(""); }
  std::string unlisted() const {
    for (const auto& device : devices_) {
      if (device->device() != listed()) return device->device();
    }
    return {};
  }

  ::testing::AssertionResult plug() {
    const std::string options = "device=" + devices_[0]->device() + ",device=" + devices_[1]->device();
    if (volume_detail::run({"mount", "-t", "btrfs", "-o", options, devices_[0]->device(), point_.native()}) != 0) {
      return ::testing::AssertionFailure() << "cannot mount the btrfs over two devices";
    }
    plugged_ = true;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult unplug() {
    if (::umount2(point_.c_str(), 0) != 0) return ::testing::AssertionFailure() << "cannot unmount " << point_;
    plugged_ = false;
    return ::testing::AssertionSuccess();
  }

 private:
  std::filesystem::path point_;
  std::filesystem::path base_;
  std::vector<std::unique_ptr<LoopDevice>> devices_;
  std::string uuid_;
  std::string error_;
  bool plugged_ = false;
};

}  // namespace test_support

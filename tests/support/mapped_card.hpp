// A card behind a device-mapper device, as a volume manager or an encrypted card has it: two cards,
// each on a loop device of its own and made by its own mkfs with a random UUID or serial of its
// own, and one mapped device whose table leads to one of them at a time. Reloading the table onto
// the other card keeps the mapped device, its number and its disk sequence number. Needs root and
// the kernel's device mapper (`dmsetup`); without them error() says why and the test skips.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_volume.hpp"

namespace test_support {

class MappedCard {
 public:
  // Kinds the kernel mounts, and exFAT through its FUSE driver on the mapped device.
  explicit MappedCard(VolumeKind kind) : kind_(kind) {
    base_ = make_fixture_folder("mapped", error_);
    if (base_.empty()) return;
    name_ = "holvane-" + base_.filename().native();
    mount_point_ = base_ / "mnt";
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    // The kernel may have it as a module that nothing has loaded yet.
    volume_detail::run({"modprobe", "dm-mod"});
    if (volume_detail::run({"dmsetup", "version"}) != 0) {
      error_ = "no device mapper here (dmsetup version fails: no /dev/mapper/control)";
      return;
    }
    for (size_t i = 0; i < cards_.size(); ++i) {
      const std::filesystem::path image = base_ / ("card-" + std::to_string(i) + ".img");
      if (!volume_detail::make_image(kind, image, error_)) return;
      const volume_detail::LoopDeviceLock lock;
      cards_[i] = volume_detail::output_of("losetup -f --show " + image.native());
      if (cards_[i].empty()) {
        error_ = "cannot attach a loop device";
        return;
      }
    }
    if (!dmsetup({"create", name_, "--table", table(0)})) return;
    created_ = true;
    device_ = "/dev/" + volume_detail::output_of("dmsetup info -c --noheadings -o blkdevname " + name_);
    if (device_ == "/dev/") {
      error_ = "no block device for " + name_;
      return;
    }
    mount();
  }
  ~MappedCard() {
    unmount();
    if (created_) dmsetup({"remove", name_});
    for (const std::string& loop : cards_) {
      if (!loop.empty()) volume_detail::run({"losetup", "-d", loop});
    }
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  MappedCard(const MappedCard&) = delete;
  MappedCard& operator=(const MappedCard&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mount_point_; }
  // The mapped device (/dev/dm-N), and which card its table leads to (0 or 1).
  const std::string& device() const { return device_; }
  size_t card() const { return card_; }
  // The UUID (the serial on exFAT) of the card the mapped device leads to now.
  std::string uuid() const { return uuid_of_device(device_); }

  // Unmounted, the mapped device suspended, its table reloaded onto the other card and resumed,
  // and mounted again at the same point.
  ::testing::AssertionResult swap() {
    unmount();
    if (mounted_) return ::testing::AssertionFailure() << "still mounted";
    const size_t next = 1 - card_;
    if (!dmsetup({"suspend", name_}) || !dmsetup({"reload", name_, "--table", table(next)}) || !dmsetup({"resume", name_})) {
      return ::testing::AssertionFailure() << error_;
    }
    card_ = next;
    if (!mount()) return ::testing::AssertionFailure() << error_;
    return ::testing::AssertionSuccess();
  }

 private:
  // Without udev's handshake, which waits for rules that a guest without udev never runs.
  bool dmsetup(std::vector<std::string> args) {
    args.insert(args.begin(), {"dmsetup", "--noudevsync"});
    if (volume_detail::run(args) == 0) return true;
    error_ = "dmsetup " + args[2] + " " + name_ + " failed";
    return false;
  }

  // A linear table over the whole of card `card`.
  std::string table(size_t card) const {
    return "0 " + std::to_string(volume_detail::image_size(kind_) / 512) + " linear " + cards_[card] + " 0";
  }

  bool mount() {
    if (kind_ == VolumeKind::Exfat) {
      daemon_ = volume_detail::start_daemon({"mount.exfat-fuse", "-d", device_, mount_point_.native()});
      mounted_ = volume_detail::wait_for_driver(daemon_, mount_point_);
    } else {
      mounted_ = volume_detail::run({"mount", device_, mount_point_.native()}) == 0;
    }
    if (!mounted_) error_ = std::string("cannot mount the ") + volume_name(kind_) + " card through " + device_;
    return mounted_;
  }

  void unmount() { volume_detail::unmount_with_driver(mounted_, daemon_, mount_point_); }

  VolumeKind kind_;
  std::filesystem::path base_;
  std::filesystem::path mount_point_;
  std::string name_;
  std::array<std::string, 2> cards_;
  size_t card_ = 0;
  std::string device_;
  bool created_ = false;
  std::string error_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace test_support

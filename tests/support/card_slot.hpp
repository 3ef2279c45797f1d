// A card reader's slot for tests of a card swapped for another: one loop device that holds one of
// two cards at a time, each mounted at the same mount point in turn, as a reader's block device
// stays while its medium changes. The cards are volumes of one kind, each made by its own mkfs
// with a random UUID or serial of its own; a partitioned card holds its volume in the one
// partition of its table, as cards come from the shop. Needs root; without it, or when the kernel
// or a tool refuses, error() says why and the test skips.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

#include <gtest/gtest.h>

#include "support/loop_volume.hpp"

namespace test_support {

// Whether the kernel gives mount ids that it never hands out again (statx's STATX_MNT_ID_UNIQUE,
// Linux 6.8 on): then each card's mount is told from the next one's by its id alone.
inline bool unique_mount_ids() {
  constexpr unsigned int kUnique = 0x4000U;  // STATX_MNT_ID_UNIQUE, which older headers lack
  struct statx stx {};
  return ::statx(AT_FDCWD, "/", 0, kUnique, &stx) == 0 && (stx.stx_mask & kUnique) != 0;
}

class CardSlot {
 public:
  enum class Layout { Whole, Partitioned };
  // What the mount table gives as the source of a FAT card's mount: the card's device, as a
  // desktop's mounter names it, or the driver's own name, as fusefat run by hand without `fsname=`
  // leaves it (then nothing in the mount names the card's device).
  enum class Source { Device, Driver };

  explicit CardSlot(VolumeKind kind, Layout layout = Layout::Whole, Source source = Source::Device)
      : kind_(kind), partitioned_(layout == Layout::Partitioned), source_(source) {
    base_ = make_fixture_folder("slot", error_);
    if (base_.empty()) return;
    mount_point_ = base_ / "mnt";
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    const volume_detail::LoopDeviceLock lock;
    for (size_t i = 0; i < cards_.size(); ++i) {
      cards_[i] = base_ / ("card-" + std::to_string(i) + ".img");
      if (!(partitioned_ ? make_partitioned_card(cards_[i]) : volume_detail::make_image(kind, cards_[i], error_))) return;
    }
    if (attach(cards_[0])) mount();
  }
  ~CardSlot() {
    unmount();
    detach();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  CardSlot(const CardSlot&) = delete;
  CardSlot& operator=(const CardSlot&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mount_point_; }
  // The block device the card's volume is on (the loop device, or its partition), and which card
  // is in it (0 or 1).
  std::string device() const { return partitioned_ ? device_ + "p1" : device_; }
  size_t card() const { return card_; }

  // The card in the slot unmounted and taken out, the other one put into the same loop device and
  // mounted at the same point.
  ::testing::AssertionResult swap() {
    unmount();
    if (mounted_) return ::testing::AssertionFailure() << "still mounted";
    const volume_detail::LoopDeviceLock lock;
    if (!detach()) return ::testing::AssertionFailure() << error_;
    card_ = 1 - card_;
    if (!attach(cards_[card_]) || !mount()) return ::testing::AssertionFailure() << error_;
    return ::testing::AssertionSuccess();
  }

  // The card's UUID (its serial on exFAT and NTFS) as blkid reads it from the device.
  std::string uuid() const { return uuid_of_device(device()); }

 private:
  // Binds the image to the slot's loop device; the first time, to a free one.
  bool attach(const std::filesystem::path& image) {
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
      error_ = std::string("cannot open the card: ") + std::strerror(errno);
      return false;
    }
    const bool choose = device_.empty();
    bool attached = false;
    // A free device may be taken by another process before it is bound; the slot's own device is
    // released on its last close, which may trail the detach by a little.
    for (int attempt = 0; attempt < 100 && !attached; ++attempt) {
      if (choose) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int n = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
        if (control >= 0) ::close(control);
        if (n < 0) {
          error_ = std::string("no free loop device: ") + std::strerror(errno);
          break;
        }
        device_ = "/dev/loop" + std::to_string(n);
      }
      const int loop = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
      if (loop >= 0 && ::ioctl(loop, LOOP_SET_FD, file) == 0) {
        attached = true;
        error_.clear();
        // The kernel reads the card's partition table as it does a reader's new medium.
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_PARTSCAN;
        if (partitioned_ && ::ioctl(loop, LOOP_SET_STATUS64, &info) != 0) {
          error_ = "cannot read the card's partitions on " + device_ + ": " + std::strerror(errno);
        }
      } else {
        error_ = "cannot bind the card to " + device_ + ": " + std::strerror(errno);
        if (!choose) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (loop >= 0) ::close(loop);
    }
    ::close(file);
    if (!attached && choose) device_.clear();
    bound_ = attached;
    if (attached && partitioned_ && error_.empty()) {
      // devtmpfs makes the partition's node as the kernel finds it.
      std::error_code ec;
      for (int i = 0; i < 200 && !std::filesystem::exists(device(), ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!std::filesystem::exists(device(), ec)) error_ = "no partition device " + device();
    }
    return attached && error_.empty();
  }

  // A card with a partition table (MBR) of one partition from 1 MiB on, its volume made in it.
  bool make_partitioned_card(const std::filesystem::path& image) {
    constexpr uint32_t kStart = 2048;  // sectors of 512 bytes
    const uint32_t sectors = static_cast<uint32_t>(volume_detail::image_size(kind_) / 512);
    if (!volume_detail::make_sparse_file(image, (kStart + uintmax_t{sectors}) * 512, error_)) return false;
    std::array<unsigned char, 512> mbr{};
    unsigned char* entry = mbr.data() + 446;
    const unsigned char type = kind_ == VolumeKind::Fat32 ? 0x0c : kind_ == VolumeKind::Exfat || kind_ == VolumeKind::Ntfs ? 0x07 : 0x83;
    const unsigned char chs[3] = {0xfe, 0xff, 0xff};  // beyond CHS: the LBA fields count
    std::memcpy(entry + 1, chs, 3);
    entry[4] = type;
    std::memcpy(entry + 5, chs, 3);
    for (int i = 0; i < 4; ++i) {
      entry[8 + i] = static_cast<unsigned char>(kStart >> (8 * i));
      entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      error_ = "cannot write the card's partition table";
      return false;
    }
    if (!attach(image)) return false;
    const bool made = volume_detail::make_volume(kind_, device(), error_);
    return detach() && made;
  }

  bool detach() {
    if (!bound_) return true;
    const int loop = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    const bool done = loop >= 0 && ::ioctl(loop, LOOP_CLR_FD) == 0;
    if (!done) error_ = "cannot take the card out of " + device_ + ": " + std::strerror(errno);
    if (loop >= 0) ::close(loop);
    bound_ = !done;
    return done;
  }

  bool mount() {
    const std::string point = mount_point_.native();
    switch (kind_) {
      case VolumeKind::Exfat: daemon_ = volume_detail::start_daemon({"mount.exfat-fuse", "-d", device(), point}); break;
      case VolumeKind::Ntfs: daemon_ = volume_detail::start_daemon({"ntfs-3g", "-o", "no_detach", device(), point}); break;
      // As a FUSE driver's volume lies when a user runs it: on an anonymous device of its own, with
      // the source `source_` says.
      case VolumeKind::Fat32:
        daemon_ = volume_detail::start_daemon(
            {"fusefat", "-f", "-o", source_ == Source::Device ? "rw+,fsname=" + device() : "rw+", device(), point});
        break;
      default:
        if (volume_detail::run({"mount", device(), point}) != 0) {
          error_ = std::string("cannot mount the ") + volume_name(kind_) + " card";
          return false;
        }
        mounted_ = true;
        return true;
    }
    if (volume_detail::wait_for_driver(daemon_, mount_point_)) {
      mounted_ = true;
      return true;
    }
    error_ = std::string("the ") + volume_name(kind_) + " driver did not mount the card";
    stop_daemon();
    return false;
  }

  void unmount() { volume_detail::unmount_with_driver(mounted_, daemon_, mount_point_); }
  void stop_daemon() { volume_detail::stop_driver(daemon_); }

  VolumeKind kind_;
  bool partitioned_;
  Source source_;
  std::filesystem::path base_;
  std::filesystem::path mount_point_;
  std::array<std::filesystem::path, 2> cards_;
  size_t card_ = 0;
  std::string device_;
  bool bound_ = false;
  std::string error_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace test_support

// Small file-system images for tests that need the file systems people keep photos on: ext4, btrfs
// (ordinary and mixed block groups) and XFS through the kernel's loop devices, exFAT, NTFS and FAT32
// through Debian's FUSE drivers. Each kind's empty image is made once per test program (under the
// build folder, or the temporary folder) and copied sparsely for every volume, which gets a UUID of
// its own and is mounted in a mount namespace of this process's own, so nothing outside sees it.
// Needs root; without it, or when the kernel or a tool refuses, error() says why and the test skips.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

enum class VolumeKind { Btrfs, BtrfsMixed, Xfs, Exfat, Ntfs, Fat32, Ext4 };

inline const char* volume_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Btrfs: return "btrfs";
    case VolumeKind::BtrfsMixed: return "btrfs-mixed";
    case VolumeKind::Xfs: return "xfs";
    case VolumeKind::Exfat: return "exfat";
    case VolumeKind::Ntfs: return "ntfs";
    case VolumeKind::Fat32: return "fat32";
    case VolumeKind::Ext4: return "ext4";
  }
  return "?";
}
inline void PrintTo(VolumeKind kind, std::ostream* out) { *out << volume_name(kind); }

namespace volume_detail {

// In a forked child: argv with stdin, stdout and stderr on the null device.
[[noreturn]] inline void exec_quietly(const std::vector<std::string>& argv) {
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Runs argv quietly; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_quietly(argv);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A FUSE daemon kept in the foreground as a child of this process, killed with it.
inline pid_t start_daemon(const std::vector<std::string>& argv) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  exec_quietly(argv);
}

// The source the mount table names for the mount at `dir` (the topmost one there); none when
// nothing is mounted there.
inline std::optional<std::string> mount_source(const std::filesystem::path& dir) {
  std::ifstream info("/proc/self/mountinfo");
  std::optional<std::string> found;
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point != dir.native()) continue;
    const size_t dash = line.find(" - ");
    std::istringstream rest(dash == std::string::npos ? std::string() : line.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    found = source;
  }
  return found;
}

inline bool is_mount_point(const std::filesystem::path& dir) { return mount_source(dir).has_value(); }

// The first line `command` prints, or empty when it fails.
inline std::string output_of(const std::string& command) {
  FILE* out = ::popen((command + " 2>/dev/null").c_str(), "re");
  if (out == nullptr) return {};
  std::string text;
  char buffer[256];
  while (::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  if (::pclose(out) != 0) return {};
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Waits until the FUSE driver `daemon` has mounted its volume at `point`: true once it is there,
// false when the driver ended (`daemon` is then -1) or five seconds went by.
inline bool wait_for_driver(pid_t& daemon, const std::filesystem::path& point) {
  for (int i = 0; i < 200 && daemon > 0; ++i) {
    if (is_mount_point(point)) return true;
    int status = 0;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) {
      daemon = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return daemon > 0 && is_mount_point(point);
}

// Stops the FUSE driver `daemon` (none when -1); it is -1 afterwards.
inline void stop_driver(pid_t& daemon) {
  if (daemon <= 0) return;
  ::kill(daemon, SIGTERM);
  int status = 0;
  while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
  }
  daemon = -1;
}

// Unmounts `point` when `mounted`, then lets the FUSE driver `daemon`, if any, write everything out,
// close its device and end, as it does once its volume is unmounted; one still running after five
// seconds is stopped.
inline void unmount_with_driver(bool& mounted, pid_t& daemon, const std::filesystem::path& point) {
  if (mounted) {
    if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
    mounted = false;
  }
  for (int i = 0; i < 200 && daemon > 0; ++i) {
    int status = 0;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) daemon = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop_driver(daemon);
}

inline std::filesystem::path image_folder() {
  if (const char* build = std::getenv("HOLVANE_BUILD_DIR"); build != nullptr && *build != '\0') {
    return std::filesystem::path(build) / "test-volumes";
  }
  return std::filesystem::temp_directory_path() / "holvane-test-volumes";
}

// The size of the kind's images: near each tool's smallest, so that filling one is quick.
inline uintmax_t image_size(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Btrfs: return 128u << 20;
    case VolumeKind::BtrfsMixed: return 48u << 20;
    case VolumeKind::Xfs: return 300u << 20;
    case VolumeKind::Exfat: return 48u << 20;
    case VolumeKind::Ntfs: return 48u << 20;
    case VolumeKind::Fat32: return 64u << 20;
    case VolumeKind::Ext4: return 32u << 20;
  }
  return 0;
}

// A new random UUID (version 4) for the kind, or a serial in hex digits on the kinds that have one
// instead: 8 on FAT32 and exFAT, 16 on NTFS.
inline std::string new_volume_id(VolumeKind kind) {
  std::random_device random;
  const auto hex = [&](size_t digits) {
    std::string text;
    for (size_t i = 0; i < digits; ++i) text += "0123456789abcdef"[random() % 16];
    return text;
  };
  switch (kind) {
    case VolumeKind::Exfat:
    case VolumeKind::Fat32: return hex(8);
    case VolumeKind::Ntfs: return hex(16);
    default: return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-" + "89ab"[random() % 4] + hex(3) + "-" + hex(12);
  }
}

// The command that makes an empty volume of the kind in `target`, an image file or a device, with
// a new random UUID or serial where the kind's mkfs takes one.
inline std::vector<std::string> mkfs_command(VolumeKind kind, const std::string& target) {
  const std::string id = new_volume_id(kind);
  switch (kind) {
    case VolumeKind::Btrfs: return {"mkfs.btrfs", "-q", "-f", "-U", id, target};
    case VolumeKind::BtrfsMixed: return {"mkfs.btrfs", "-q", "-f", "-M", "-U", id, target};
    case VolumeKind::Xfs: return {"mkfs.xfs", "-q", "-f", "-m", "uuid=" + id, target};
    case VolumeKind::Exfat: return {"mkfs.exfat", target};
    case VolumeKind::Ntfs: return {"mkntfs", "-q", "-F", "-f", target};
    case VolumeKind::Fat32: return {"mkfs.vfat", "-F", "32", "-i", id, target};
    case VolumeKind::Ext4: return {"mkfs.ext4", "-q", "-F", "-U", id, target};
  }
  return {};
}

// A new file `image` of `size` bytes, all holes; false, with error set, when not.
inline bool make_sparse_file(const std::filesystem::path& image, uintmax_t size, std::string& error) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("cannot create the image: ") + std::strerror(errno);
    return false;
  }
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!sized) error = "cannot size the image";
  return sized;
}

// Gives the volume in `target`, an image file or a device, a new random UUID (or serial) of its own:
// copies of one image that share one are one volume to udev's links, and 6.1's btrfs refuses to
// mount a second device with a file-system id it knows. False, with error set, when not.
inline bool give_own_uuid(VolumeKind kind, const std::string& target, std::string& error) {
  const std::string id = new_volume_id(kind);
  std::vector<std::string> tune;
  switch (kind) {
    case VolumeKind::Btrfs:
    case VolumeKind::BtrfsMixed: tune = {"btrfstune", "-f", "-U", id, target}; break;
    case VolumeKind::Xfs: tune = {"xfs_admin", "-U", id, target}; break;
    case VolumeKind::Ext4: tune = {"tune2fs", "-U", id, target}; break;
    case VolumeKind::Exfat: tune = {"tune.exfat", "-I", "0x" + id, target}; break;
    case VolumeKind::Ntfs: tune = {"ntfslabel", "--new-serial=" + id, target}; break;
    case VolumeKind::Fat32: tune = {"fatlabel", "-i", target, id}; break;
  }
  if (run(tune) != 0) {
    error = "cannot give the " + std::string(volume_name(kind)) + " volume a UUID of its own with " + tune[0];
    return false;
  }
  return true;
}

// Makes an empty volume of the kind in `target`, an image file or a device, with a UUID (or
// serial) of its own however quickly volumes are made one after another: mkntfs seeds its serial
// with the second and mkfs.exfat draws its own from the clock, and neither takes one (Debian 12's
// mkfs.exfat has no --volume-serial), so theirs is set afterwards. False, with error set, when not.
inline bool make_volume(VolumeKind kind, const std::string& target, std::string& error) {
  const std::vector<std::string> mkfs = mkfs_command(kind, target);
  if (run(mkfs) != 0) {
    error = "cannot make a " + std::string(volume_name(kind)) + " volume in " + target + " with " + mkfs[0];
    return false;
  }
  return (kind != VolumeKind::Exfat && kind != VolumeKind::Ntfs) || give_own_uuid(kind, target, error);
}

// Makes an empty volume of the kind in a new image file `image`; false, with error set, when not.
inline bool make_image(VolumeKind kind, const std::filesystem::path& image, std::string& error) {
  return make_sparse_file(image, image_size(kind), error) && make_volume(kind, image.native(), error);
}

// Held by a test fixture while it takes a free loop device, and by a card slot from giving its
// device up to taking it again for the next card: test programs run side by side, and one's search
// for a free device would otherwise take the slot's in between.
class LoopDeviceLock {
 public:
  LoopDeviceLock() : fd_(::open("/tmp/holvane-loop-devices.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LoopDeviceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDeviceLock(const LoopDeviceLock&) = delete;
  LoopDeviceLock& operator=(const LoopDeviceLock&) = delete;

 private:
  int fd_;
};

// The kind's empty image, made on first use; several test programs may ask at once.
inline std::optional<std::filesystem::path> pristine_image(VolumeKind kind, std::string& error) {
  const std::filesystem::path folder = image_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path image = folder / (std::string(volume_name(kind)) + ".img");
  const int lock = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    error = std::string("cannot lock the test images: ") + std::strerror(errno);
    return std::nullopt;
  }
  ::flock(lock, LOCK_EX);
  std::optional<std::filesystem::path> made;
  if (std::filesystem::exists(image, ec)) {
    made = image;
  } else {
    const std::string temp = image.native() + ".new";
    std::filesystem::remove(temp, ec);
    if (make_image(kind, temp, error)) {
      if (std::filesystem::rename(temp, image, ec); ec) {
        error = "cannot place the image: " + ec.message();
      } else {
        made = image;
      }
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return made;
}

}  // namespace volume_detail

// Enters a mount namespace of this process's own once; its children share it. Must run before the
// process starts threads.
inline std::string enter_private_mount_namespace() {
  static std::string error = [] {
    if (::geteuid() != 0) return std::string("mounting a volume needs root");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no mount namespace: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return error;
}

// A new folder /tmp/holvane-<kind>-XXXXXX for a fixture's images, with its empty mount point "mnt";
// empty, with `error` set, when it cannot be made.
inline std::filesystem::path make_fixture_folder(std::string_view kind, std::string& error) {
  std::string pattern = "/tmp/holvane-" + std::string(kind) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return {};
  }
  const std::filesystem::path base = pattern;
  std::filesystem::create_directory(base / "mnt");
  return base;
}

// The UUID (the serial on FAT, exFAT and NTFS) of the volume on the block device `device`, as
// blkid reads it from the device.
inline std::string uuid_of_device(const std::string& device) {
  return volume_detail::output_of("blkid -p -o value -s UUID " + device);
}

class LoopVolume {
 public:
  explicit LoopVolume(VolumeKind kind) : kind_(kind) {
    base_ = make_fixture_folder("volume", error_);
    if (base_.empty()) return;
    mount_point_ = base_ / "mnt";
    image_ = base_ / "volume.img";
    if (error_ = enter_private_mount_namespace(); !error_.empty()) return;
    auto pristine = volume_detail::pristine_image(kind, error_);
    if (!pristine) return;
    if (volume_detail::run({"cp", "--sparse=always", pristine->native(), image_.native()}) != 0) {
      error_ = "cannot copy the image";
      return;
    }
    if (volume_detail::give_own_uuid(kind, image_.native(), error_)) mount();
  }
  ~LoopVolume() {
    unmount();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mount_point_; }
  VolumeKind kind() const { return kind_; }

  // Writes one file until the volume has no block left; the data blocks of btrfs's mixed groups
  // are its metadata blocks too.
  ::testing::AssertionResult fill(const std::string& name = "filler") {
    const auto file = mount_point_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot create the filler: " << std::strerror(errno);
    const std::vector<char> block(1 << 16, 'x');
    int error = 0;
    for (size_t step = block.size(); step > 0;) {
      const ssize_t n = ::write(fd, block.data(), step);
      if (n > 0) continue;
      error = errno;
      if (n < 0 && error != ENOSPC) break;
      step /= 2;  // the last blocks take smaller writes
    }
    ::fsync(fd);
    ::close(fd);
    if (error != ENOSPC) return ::testing::AssertionFailure() << "the filler stopped with " << std::strerror(error);
    return ::testing::AssertionSuccess();
  }

  // The drive unplugged: its mount point stays behind as an empty folder.
  ::testing::AssertionResult unplug() {
    unmount();
    if (volume_detail::is_mount_point(mount_point_)) return ::testing::AssertionFailure() << "still mounted";
    return ::testing::AssertionSuccess();
  }
  // Unmounted lazily (umount -l): gone from its mount point at once, while the kernel keeps the
  // volume for the files and folders of it still open. Kernel-mounted kinds only.
  ::testing::AssertionResult unplug_lazily() {
    if (daemon_ > 0) return ::testing::AssertionFailure() << "a FUSE volume is unmounted by its driver";
    if (::umount2(mount_point_.c_str(), MNT_DETACH) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
    mounted_ = false;
    if (volume_detail::is_mount_point(mount_point_)) return ::testing::AssertionFailure() << "still mounted";
    return ::testing::AssertionSuccess();
  }
  // And plugged in again.
  ::testing::AssertionResult plug() {
    if (!mount()) return ::testing::AssertionFailure() << error_;
    return ::testing::AssertionSuccess();
  }

  // Unmounts and mounts again: what a restart of the machine keeps, as far as the file system's own
  // journal goes.
  ::testing::AssertionResult remount() {
    unmount();
    if (!mount()) return ::testing::AssertionFailure() << error_;
    return ::testing::AssertionSuccess();
  }

  // Unmounts and mounts again through another loop device, as a restart that numbers the disks in
  // another order does: the volume keeps its content and gets another device number. Kinds the
  // kernel mounts only.
  ::testing::AssertionResult remount_through_another_device() {
    if (daemon_ > 0 || kind_ == VolumeKind::Fat32) return ::testing::AssertionFailure() << "a FUSE volume";
    struct stat before {};
    if (::stat(mount_point_.c_str(), &before) != 0) return ::testing::AssertionFailure() << "not mounted";
    unmount();
    // The first free device may be the one the volume was on: held while the volume mounts on the
    // next, it cannot be taken again.
    std::vector<std::string> held;
    std::string device;
    for (int i = 0; i < 4 && device.empty(); ++i) {
      std::string attached = attach_loop_device();
      if (attached.empty()) break;
      struct stat st {};
      if (::stat(attached.c_str(), &st) == 0 && st.st_rdev == before.st_dev) {
        held.push_back(std::move(attached));
      } else {
        device = std::move(attached);
      }
    }
    bool mounted = !device.empty() &&
                   volume_detail::run({"mount", device, mount_point_.native()}) == 0;
    for (const std::string& h : held) volume_detail::run({"losetup", "-d", h});
    if (!mounted) {
      if (!device.empty()) volume_detail::run({"losetup", "-d", device});
      return ::testing::AssertionFailure() << "cannot mount the image through another loop device";
    }
    loop_device_ = device;  // detached when unmounted
    mounted_ = true;
    struct stat after {};
    if (::stat(mount_point_.c_str(), &after) != 0 || after.st_dev == before.st_dev) {
      return ::testing::AssertionFailure() << "the same device number again";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  bool mount() {
    const std::string point = mount_point_.native();
    switch (kind_) {
      case VolumeKind::Btrfs:
      case VolumeKind::BtrfsMixed:
      case VolumeKind::Xfs:
      case VolumeKind::Ext4:
        if (const volume_detail::LoopDeviceLock lock; volume_detail::run({"mount", "-o", "loop", image_.native(), point}) != 0) {
          error_ = std::string("cannot mount the ") + volume_name(kind_) + " image";
          return false;
        }
        mounted_ = true;
        return true;
      case VolumeKind::Exfat:
        // The exFAT driver needs a block device.
        daemon_ = start_on_loop_device({"mount.exfat-fuse", "-d"});
        break;
      case VolumeKind::Ntfs: daemon_ = start_on_loop_device({"ntfs-3g", "-o", "no_detach"}); break;
      case VolumeKind::Fat32: daemon_ = volume_detail::start_daemon({"fusefat", "-f", "-o", "rw+", image_.native(), point}); break;
    }
    if (daemon_ <= 0) {
      if (error_.empty()) error_ = std::string("cannot start the ") + volume_name(kind_) + " driver";
      return false;
    }
    if (volume_detail::wait_for_driver(daemon_, mount_point_)) {
      mounted_ = true;
      return true;
    }
    error_ = std::string("the ") + volume_name(kind_) + " driver did not mount the image";
    stop_daemon();
    return false;
  }

  // The image attached to the first free loop device: that device's path, or empty.
  std::string attach_loop_device() {
    const volume_detail::LoopDeviceLock lock;
    char device[64] = {};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::execlp("losetup", "losetup", "-f", "--show", image_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ssize_t n = 0, got = 0;
    while ((n = ::read(pipe_fds[0], device + got, sizeof(device) - 1 - static_cast<size_t>(got))) > 0) got += n;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    while (got > 0 && device[got - 1] == '\n') device[--got] = '\0';
    return device;
  }

  pid_t start_on_loop_device(std::vector<std::string> argv) {
    // A loop device detached while it is open goes away once the driver closes it.
    const std::string device = attach_loop_device();
    if (device.empty()) {
      error_ = "cannot attach a loop device";
      return -1;
    }
    loop_device_ = device;
    argv.push_back(loop_device_);
    argv.push_back(mount_point_.native());
    return volume_detail::start_daemon(argv);
  }

  void stop_daemon() {
    volume_detail::stop_driver(daemon_);
    if (!loop_device_.empty()) {
      volume_detail::run({"losetup", "-d", loop_device_});
      loop_device_.clear();
    }
  }

  void unmount() {
    volume_detail::unmount_with_driver(mounted_, daemon_, mount_point_);
    stop_daemon();
  }

  VolumeKind kind_;
  std::filesystem::path base_;
  std::filesystem::path mount_point_;
  std::filesystem::path image_;
  std::string loop_device_;
  std::string error_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace test_support

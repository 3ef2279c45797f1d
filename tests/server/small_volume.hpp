// A tmpfs of its own over a fresh temporary folder, for tests that run a volume out of room:
// mounted in this process's mount namespace (its children see it too) and detached again at the
// end. Mounting needs root; without it, or when the kernel refuses, error() says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/temp_folder.hpp"

namespace {

class SmallVolume {
 public:
  // `options` as for mount -o, such as "size=3g,nr_inodes=64".
  explicit SmallVolume(const std::string& options) {
    if (::geteuid() != 0) {
      error_ = "mounting a volume needs root";
    } else if (::mount("holvane-test", root_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(root_.path().c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return root_.path(); }

  // Creates empty files in `dir` until the volume has no inode left; false when creating one
  // failed for another reason than that.
  bool use_up_inodes(const std::filesystem::path& dir) {
    for (size_t n = 0;; ++n) {
      const std::string name = (dir / ("filler-" + std::to_string(n))).native();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
    }
  }

 private:
  TempFolder root_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace

// Mount points that come and go, for tests of folders on drives that are not always there: tmpfs
// volumes and bind mounts made and undone in the process's own mount namespace, and a file-system
// table of the test's bound over /etc/fstab there. Needs root; error() says why it cannot.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loop_volume.hpp"

namespace test_support {

// Mounts a small tmpfs at `dir`; an empty text on success, else why not.
inline std::string mount_tmpfs(const std::filesystem::path& dir) {
  if (std::string error = enter_private_mount_namespace(); !error.empty()) return error;
  if (::mount("holvane-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return {};
}

// Binds `from` over `to`; an empty text on success, else why not.
inline std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::string error = enter_private_mount_namespace(); !error.empty()) return error;
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind ") + from.native() + ": " + std::strerror(errno);
  }
  return {};
}

inline bool unmount(const std::filesystem::path& dir) { return ::umount2(dir.c_str(), 0) == 0; }

// `text` as /etc/fstab while it lives (the file is kept beside `folder`).
class TestFstab {
 public:
  TestFstab(const std::filesystem::path& folder, const std::string& text) : file_(folder / "fstab") {
    std::ofstream(file_) << text;
    error_ = bind_mount(file_, "/etc/fstab");
    bound_ = error_.empty();
  }
  ~TestFstab() {
    if (bound_) ::umount2("/etc/fstab", MNT_DETACH);
  }
  TestFstab(const TestFstab&) = delete;
  TestFstab& operator=(const TestFstab&) = delete;

  bool bound() const { return bound_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path file_;
  std::string error_;
  bool bound_ = false;
};

}  // namespace test_support

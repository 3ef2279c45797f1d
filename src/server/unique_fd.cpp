/*
 * Closes owned descriptors and wraps write, poll, open and rename so that a failing system call
 * reaches the caller as a return value with errno set. Descriptors passed in as plain ints stay
 * the caller's, and nothing here keeps state between calls. split_parent and open_dir_path prepare
 * the directory and name that rename_noreplace takes.
 */
#include "server/unique_fd.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/path.hpp"

namespace holvane_server {

namespace {
constexpr size_t kWriteSlice = 64 * 1024;
}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
    ::close(fd_);
    fd_ = -1;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Large single writes copy into the page cache several times slower on ext4 than the same
    // bytes in 64 KiB writes.
    const size_t step = std::min(bytes.size(), kWriteSlice);
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), step); });
    if (n < 0) return false;
    // A write that takes nothing leaves `bytes` unchanged and sets no errno, so without this exit
    // the loop could spin.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t write_when_writable(int fd, std::string_view bytes, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // POLLERR and POLLHUP also make `r` positive, so the write below runs and reports the actual
  // error.
  if (r <= 0) return r;
  const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
  if (n == 0) {
    errno = EIO;
    return -1;
  }
  return n;
}

bool split_parent(const std::filesystem::path& p, ParentAndName& out) {
  namespace bp = holvane_base::path;
  auto name = bp::file_name(p.native());
  if (!name) return false;
  auto parent = bp::parent(p.native());
  out.name = std::string(*name);
  // The parent of "a" is an empty path, which open refuses, hence ".".
  out.dir = (parent && !parent->empty()) ? std::filesystem::path(std::string(*parent)) : std::filesystem::path(".");
  return true;
}

UniqueFd open_dir_path(const std::filesystem::path& dir) {
  return UniqueFd(retry_eintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
}

int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  if (::renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  struct stat st;
  // Without following links, a dangling symlink still counts as a taken name.
  if (::fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(old_dir, old_name, new_dir, new_name);
}

}  // namespace holvane_server

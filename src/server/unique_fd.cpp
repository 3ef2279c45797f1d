#include "server/unique_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.hpp"

namespace holvane_server {

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
    ::close(fd_);
    fd_ = -1;
  }
}

bool split_parent(const std::filesystem::path& p, ParentAndName& out) {
  namespace bp = holvane_base::path;
  auto name = bp::file_name(p.native());
  if (!name) return false;
  auto parent = bp::parent(p.native());
  out.name = std::string(*name);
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
  if (::fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(old_dir, old_name, new_dir, new_name);
}

}  // namespace holvane_server

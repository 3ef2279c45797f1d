// Owned file descriptors and the few system-call forms shared by the storage modules and the log
// outputs.
// Everything here is a thin wrapper: no policy, no logging.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace holvane_server {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the descriptor; the result of close is not reported.
  void reset();
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Repeats a system call while it fails with EINTR.
template <typename F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Writes every byte, repeating short writes and EINTR. False with errno set on failure; a write
// that takes nothing counts as EIO.
bool write_all(int fd, std::string_view bytes);
inline bool write_all(int fd, std::span<const uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Waits at most `timeout_ms` for `fd` to poll writable, then writes once, at most PIPE_BUF bytes
// (which a pipe that polls writable takes without blocking). The bytes written; 0 when it did not
// become writable in time; -1 with errno set otherwise, EINTR included (a write that takes
// nothing counts as EIO).
ssize_t write_when_writable(int fd, std::string_view bytes, int timeout_ms);

// A path split into the directory that holds its last component and that component.
struct ParentAndName {
  std::filesystem::path dir;  // "." for a bare name
  std::string name;
};
// Nothing when the path has no normal last component ("/", "..", "").
bool split_parent(const std::filesystem::path& p, ParentAndName& out);

// Opens a directory for use as the base of *at calls (O_PATH, links in `dir` followed).
// Returns -1 with errno set on failure.
UniqueFd open_dir_path(const std::filesystem::path& dir);

// renameat2 with RENAME_NOREPLACE; where the file system does not offer it, a plain rename after
// a fresh check that the new name is free. Returns 0 or -1 with errno set.
int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name);

}  // namespace holvane_server

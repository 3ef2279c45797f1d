#include "server/fsutil.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::fsutil {
namespace {

constexpr std::string_view kTarget = "holvane_server::fsutil";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kReadChunk = 64 * 1024;

using holvane_base::IoError;
using holvane_base::IoErrorKind;

IoError last_error() { return IoError::last_os_error(); }

IoError not_regular() { return IoError::custom(IoErrorKind::InvalidInput, "not a regular file"); }

std::string lossy(const std::filesystem::path& p) { return holvane_base::utf8::from_lossy(p.native()); }

// The parent directory and last component of `path`, or the error that names `path`.
std::expected<std::pair<UniqueFd, std::string>, IoError> open_parent(const std::filesystem::path& path) {
  ParentAndName pn;
  if (!split_parent(path, pn)) return std::unexpected(IoError::from_errno(EINVAL));
  UniqueFd dir = open_dir_path(pn.dir);
  if (!dir) return std::unexpected(last_error());
  return std::pair{std::move(dir), std::move(pn.name)};
}

uint64_t unix_seconds_now() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

std::filesystem::path set_aside_name(const std::filesystem::path& path, uint64_t n) {
  return with_suffix(path, fmt::format(".corrupt-{}", n));
}

bool name_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string FsError::display() const { return fmt::format("cannot access {}: {}", lossy(path), source.display()); }

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes.append(suffix);
  return std::filesystem::path(std::move(bytes));
}

std::expected<void, FsError> clear_stale_temps(std::span<const std::filesystem::path> targets) {
  for (const auto& target : targets) {
    const std::filesystem::path temp = with_suffix(target, kTempSuffix);
    auto parent = open_parent(temp);
    if (!parent) {
      if (parent.error().kind() == IoErrorKind::NotFound) continue;
      return std::unexpected(FsError{temp, parent.error()});
    }
    const auto& [dir, name] = *parent;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(FsError{temp, last_error()});
    }
  }
  return {};
}

std::expected<void, FsError> write_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                              mode_t mode) {
  const std::filesystem::path temp = with_suffix(path, kTempSuffix);
  const std::filesystem::path targets[] = {path};
  if (auto cleared = clear_stale_temps(targets); !cleared) return cleared;

  ParentAndName target;
  if (!split_parent(path, target)) return std::unexpected(FsError{path, IoError::from_errno(EINVAL)});
  const std::string temp_name = target.name + std::string(kTempSuffix);
  UniqueFd dir = open_dir_path(target.dir);
  if (!dir) return std::unexpected(FsError{temp, last_error()});

  mode &= 07777;
  UniqueFd file(retry_eintr([&] {
    return ::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  }));
  if (!file) return std::unexpected(FsError{temp, last_error()});

  auto fail = [&](const std::filesystem::path& named) {
    IoError error = last_error();
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return std::unexpected(FsError{named, error});
  };
  // The umask may have taken bits away at creation; nothing has been written yet.
  if (retry_eintr([&] { return ::fchmod(file.get(), mode); }) != 0) return fail(temp);
  if (!write_all(file.get(), bytes)) return fail(temp);
  if (retry_eintr([&] { return ::fsync(file.get()); }) != 0) return fail(temp);
  file.reset();

  // The target is exchanged with the temporary rather than replaced, so that the old file can be
  // put back when the folder cannot be synced. A directory at the target is refused, as a rename
  // over it would be, instead of being swapped away.
  struct stat st;
  const bool had_target = ::fstatat(dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!had_target && errno != ENOENT) return fail(path);
  if (had_target && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail(path);
  }
  bool exchanged = false;
  if (had_target) {
    exchanged = ::renameat2(dir.get(), temp_name.c_str(), dir.get(), target.name.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(path);
  }
  if (!exchanged && ::renameat(dir.get(), temp_name.c_str(), dir.get(), target.name.c_str()) != 0) return fail(path);

  if (auto synced = sync_folder(dir.get()); !synced) {
    FsError error{target.dir, synced.error()};
    if (exchanged) {
      // When the exchange back fails, the old file stays at the temporary name.
      if (::renameat2(dir.get(), temp_name.c_str(), dir.get(), target.name.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
      } else {
        error.may_be_in_place = true;
      }
    } else if (had_target || ::unlinkat(dir.get(), target.name.c_str(), 0) != 0) {
      // The rename replaced the old file, or the new one could not be taken away again.
      error.may_be_in_place = true;
    }
    return std::unexpected(std::move(error));
  }
  // The old file, now at the temporary name; one left by a crash is cleared by the next write.
  if (exchanged) ::unlinkat(dir.get(), temp_name.c_str(), 0);
  return {};
}

std::expected<void, IoError> sync_folder(int dir) {
  // An O_PATH descriptor cannot be synced itself; "." opened through it can.
  UniqueFd readable(retry_eintr([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!readable) return std::unexpected(last_error());
  if (retry_eintr([&] { return ::fsync(readable.get()); }) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<CappedRead, IoError> read_capped(const std::filesystem::path& path, uint64_t cap) {
  auto parent = open_parent(path);
  if (!parent) {
    if (parent.error().kind() == IoErrorKind::NotFound) return CappedRead{CappedRead::Missing{}};
    return std::unexpected(parent.error());
  }
  const auto& [dir, name] = *parent;

  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CappedRead{CappedRead::Missing{}};
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  if (static_cast<uint64_t>(st.st_size) > cap) return CappedRead{CappedRead::TooLarge{}};

  // O_NOFOLLOW and O_NONBLOCK: a link or a pipe swapped in after the check is neither
  // followed nor waited on.
  UniqueFd file(retry_eintr(
      [&] { return ::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!file) {
    if (errno == ENOENT) return CappedRead{CappedRead::Missing{}};
    if (errno == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(last_error());
  }
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());

  const uint64_t limit = cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)));
  uint8_t chunk[kReadChunk];
  while (data.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, limit - data.size()));
    ssize_t n = retry_eintr([&] { return ::read(file.get(), chunk, want); });
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  file.reset();
  if (data.size() > cap) return CappedRead{CappedRead::TooLarge{}};
  return CappedRead{CappedRead::Bytes{std::move(data)}};
}

std::expected<void, FsError> set_aside(std::span<const std::filesystem::path> group) {
  if (group.empty()) return {};
  uint64_t n = unix_seconds_now();
  for (;;) {
    // A failed look-up counts as free: the rename below never replaces anything.
    const bool taken =
        std::any_of(group.begin(), group.end(), [&](const auto& p) { return name_exists(set_aside_name(p, n)); });
    if (!taken) break;
    ++n;
  }
  for (const auto& path : group) {
    const std::filesystem::path moved = set_aside_name(path, n);
    auto from = open_parent(path);
    if (!from) return std::unexpected(FsError{path, from.error()});
    auto to = open_parent(moved);
    if (!to) return std::unexpected(FsError{path, to.error()});
    if (rename_noreplace(from->first.get(), from->second.c_str(), to->first.get(), to->second.c_str()) != 0) {
      return std::unexpected(FsError{path, last_error()});
    }
    const std::string message = fmt::format("set aside {} as {}", lossy(path), lossy(moved));
    holvane_base::log::warn(kTarget, message);
  }
  return {};
}

}  // namespace holvane_server::fsutil

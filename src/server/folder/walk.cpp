#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/paths.hpp"
#include "server/folder.hpp"
#include "server/folder/internal.hpp"

namespace holvane_server::folder {
namespace {

using detail::identity;
using detail::io_refusal;

std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
CheckHook g_hook;

WriteRefusal unsafe() { return {WriteRefusal::UnsafePath{}}; }

// Far deeper than any real folder; a file system whose ".." never reaches a root stops here.
constexpr int kMaxLevels = 4096;
// Levels looked at from one descriptor ("..", "../..", ...) before the walk restarts from the
// level reached, so the relative path stays short.
constexpr int kLevelsPerStart = 32;

// Whether the directory `fd` is the forbidden one or lies below it, wherever a path or a link
// made it seem to be: walks up through ".." from the descriptor to the root, whose ".." is
// itself, one status query per level. A level that cannot be opened or examined counts as inside.
bool at_or_below(int fd, FolderIdentity forbidden) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  FolderIdentity here = identity(st);
  if (here == forbidden) return true;
  UniqueFd start;
  int from = fd;
  std::string up;
  up.reserve(3 * kLevelsPerStart);
  for (int n = 1; n < kMaxLevels; ++n) {
    if (!up.empty()) up += '/';
    up += "..";
    if (::fstatat(from, up.c_str(), &st, 0) != 0) return true;
    if (identity(st) == here) return false;
    here = identity(st);
    if (here == forbidden) return true;
    if (n % kLevelsPerStart == 0) {
      UniqueFd next(retry_eintr([&] { return ::openat(from, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      if (!next || ::fstat(next.get(), &st) != 0 || identity(st) != here) return true;
      start = std::move(next);
      from = start.get();
      up.clear();
    }
  }
  return true;
}

}  // namespace

void set_check_hook_for_tests(CheckHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
  g_hook_set.store(static_cast<bool>(g_hook));
}

void detail::run_check_hook(std::string_view point, std::string_view name) {
  if (!g_hook_set.load(std::memory_order_relaxed)) return;
  CheckHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(point, name);
}

std::vector<std::string> split_components(std::string_view relative) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    out.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

std::expected<WalkedDir, WriteRefusal> walk_dirs(const std::filesystem::path& download_folder,
                                                std::span<const std::string> components, FolderIdentity forbidden,
                                                bool create, std::optional<VolumeId> volume) {
  struct stat st;
  if (::stat(download_folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(WriteRefusal{WriteRefusal::NoFolder{}});
    return std::unexpected(io_refusal(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(WriteRefusal{WriteRefusal::NoFolder{}});
  // The download folder itself may be a link to a directory; what it leads to is checked below.
  struct stat link_st;
  if (::lstat(download_folder.c_str(), &link_st) != 0 || identity(link_st) == forbidden) {
    return std::unexpected(unsafe());
  }
  for (const auto& component : components) {
    if (!is_plain_name(component)) return std::unexpected(unsafe());
  }

  UniqueFd dir(retry_eintr([&] { return ::open(download_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(WriteRefusal{WriteRefusal::NoFolder{}});
    return std::unexpected(io_refusal(errno));
  }
  // Checked on every walk: the folder may have been swapped for a link into the data folder since
  // it was chosen or last checked.
  if (at_or_below(dir.get(), forbidden)) return std::unexpected(unsafe());
  // On the very directory the walk goes on from: whatever it makes or opens below lies on it.
  if (volume) {
    const auto on = volume_of(dir.get());
    if (!on) return std::unexpected(io_refusal(on.error()));
    if (!same_volume(*volume, *on)) return std::unexpected(WriteRefusal{WriteRefusal::NoFolder{}});
  }

  std::filesystem::path path = download_folder;
  std::vector<std::pair<std::filesystem::path, UniqueFd>> made_in;
  for (const auto& component : components) {
    const std::filesystem::path parent = path;
    path /= component;
    const char* name = component.c_str();
    struct stat cst;
    bool made = false;
    if (::fstatat(dir.get(), name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return std::unexpected(io_refusal(err));
      // Another task may create the same directory meanwhile: that answer leads to the checks, and
      // the entry is flushed here too, since that task may not have flushed it yet.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(io_refusal(errno));
      if (::fstatat(dir.get(), name, &cst, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(unsafe());
      made = true;
    }
    if (S_ISLNK(cst.st_mode)) return std::unexpected(unsafe());
    if (identity(cst) == forbidden) return std::unexpected(unsafe());
    if (!S_ISDIR(cst.st_mode)) return std::unexpected(WriteRefusal{WriteRefusal::PathBlocked{}});

    detail::run_check_hook("walk", component);
    // O_NOFOLLOW: a link swapped in after the check makes the open fail; the identity check
    // catches a different directory swapped in.
    UniqueFd next(
        retry_eintr([&] { return ::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!next) {
      if (errno == ENOENT) return std::unexpected(io_refusal(ENOENT));
      return std::unexpected(unsafe());
    }
    struct stat opened;
    if (::fstat(next.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || identity(opened) != identity(cst)) {
      return std::unexpected(unsafe());
    }
    if (made) {
      made_in.emplace_back(parent, std::move(dir));
    }
    dir = std::move(next);
  }
  return WalkedDir{std::move(path), std::move(dir), std::move(made_in)};
}

std::expected<bool, WriteRefusal> remove_part_file(const std::filesystem::path& download_folder,
                                                   FolderIdentity forbidden, std::string_view device_id,
                                                   std::string_view relative) {
  const std::vector<std::string> pieces = split_components(relative);
  for (const auto& piece : pieces) {
    if (!is_plain_name(piece)) return std::unexpected(unsafe());
  }

  auto dir = walk_dirs(download_folder, std::span(pieces).first(pieces.size() - 1), forbidden, false);
  if (!dir) {
    const auto& refusal = dir.error();
    if (refusal.is<WriteRefusal::NoFolder>()) return false;
    if (const auto* io = std::get_if<WriteRefusal::Io>(&refusal.value);
        io && io->error.kind() == holvane_base::IoErrorKind::NotFound) {
      return false;
    }
    return std::unexpected(refusal);
  }

  const std::string part = holvane_core::paths::part_name(pieces.back(), device_id);
  // The device id is not a checked name; with a separator in it the name would leave the directory.
  if (!is_plain_name(part)) return std::unexpected(unsafe());
  struct stat st;
  if (::fstatat(dir->fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_refusal(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(WriteRefusal{WriteRefusal::PathBlocked{}});
  // unlinkat removes a link itself, never its target; it also refuses a directory swapped in.
  if (::unlinkat(dir->fd.get(), part.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_refusal(errno));
  }
  return true;
}

}  // namespace holvane_server::folder

/*
 * Walks a download folder with an explicit stack and returns its regular files sorted by path
 * components; also clears leftover temporary archives from an archives folder. A folder found in
 * the walk is remembered as a Pending and opened again from the root when its turn comes; if
 * another folder stands there by then, it is skipped. Names are judged before the file system is
 * asked about them. Reaching a limit ends the walk but keeps what was collected. The builder and
 * the recogniser of temporary names must agree, since removal goes by that form.
 */
#include "server/archive/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/paths.hpp"

namespace holvane_server::archive {
namespace {

constexpr std::string_view kTarget = "holvane_server::archive";
constexpr std::string_view kTempPrefix = ".holvane-archive-";
constexpr std::string_view kTempSuffix = ".tmp";

// A folder still to be listed. components is the path below the download folder, relative_length
// its length in bytes with separators, and identity the device and inode seen when the folder was
// found; the download folder starts without a known identity.
struct Pending {
  std::filesystem::path path;
  std::vector<std::string> components;
  uint64_t relative_length = 0;
  folder::FolderIdentity identity;
};

// The names of an open directory, sorted by their bytes. The descriptor is consumed.
std::optional<std::vector<std::string>> list_names(UniqueFd dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return std::nullopt;
  // fdopendir owns the descriptor only after success, so it is released here and not earlier; on
  // failure dir still closes it.
  dir.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

bool has_control(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    const std::optional<char32_t> c = holvane_base::utf8::decode(name, pos);
    if (!c) return true;
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

// Opens a folder found by the walk for listing, checking that it is still the folder that was seen.
std::expected<UniqueFd, holvane_base::IoError> open_for_listing(const std::filesystem::path& root,
                                                                const Pending& entry, folder::FolderIdentity data_key) {
  auto walked = folder::walk_dirs(root, entry.components, data_key, false);
  if (!walked) {
    if (const auto* io = std::get_if<folder::WriteRefusal::Io>(&walked.error().value)) return std::unexpected(io->error);
    return std::unexpected(holvane_base::IoError::of_kind(holvane_base::IoErrorKind::PermissionDenied));
  }
  // Opening "." relative to the walked descriptor gives a readable one for the same folder without
  // looking its name up again.
  UniqueFd dir(retry_eintr([&] { return ::openat(walked->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return std::unexpected(holvane_base::IoError::last_os_error());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(holvane_base::IoError::last_os_error());
  // The first entry is the download folder itself, whose identity is only known now.
  if (!entry.components.empty() &&
      folder::FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != entry.identity) {
    return std::unexpected(holvane_base::IoError::of_kind(holvane_base::IoErrorKind::NotFound));
  }
  return dir;
}

}  // namespace

// Differs from comparing joined paths: a/b sorts before a-b because "a" is a prefix of "a-b",
// whereas as text '-' (0x2D) comes before '/' (0x2F).
bool components_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::expected<Walked, Failed> walk(const std::filesystem::path& download_folder, folder::FolderIdentity data_key,
                                   const folder::DirSet& excluded) {
  Walked walked;
  uint64_t examined = 0;
  std::vector<Pending> stack;
  stack.push_back(Pending{download_folder, {}, 0, {}});
  bool first = true;
  while (!stack.empty() && !walked.limit) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    auto dir = open_for_listing(download_folder, entry, data_key);
    std::optional<std::vector<std::string>> names;
    if (dir) {
      const int fd = dir->get();
      UniqueFd held = std::move(*dir);
      // fdopendir takes the descriptor; a duplicate stays for the fstatat calls below.
      UniqueFd stat_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (stat_fd) {
        names = list_names(std::move(held));
        dir = std::move(stat_fd);
      }
    }
    if (!dir || !names) {
      if (first) return std::unexpected(Failed{2});
      const holvane_base::IoError error = dir ? holvane_base::IoError::last_os_error() : dir.error();
      holvane_base::log::debug(kTarget, "cannot list a folder to archive",
                               {{"kind", holvane_base::kind_text(error.kind())}});
      ++walked.skipped;
      continue;
    }
    first = false;
    const int dir_fd = dir->get();
    for (const std::string& name : *names) {
      // Hidden and refused names count too, so the limit bounds the work and not the result. The
      // break leaves this folder, and the outer loop ends because limit is set.
      if (++examined > kMaxExamined) {
        walked.limit = Limit::Entries;
        break;
      }
      if (!holvane_base::utf8::is_valid(name)) {
        ++walked.skipped;
        continue;
      }
      if (name.front() == '.') continue;
      if (name.find_first_of(":\\") != std::string::npos || has_control(name)) {
        ++walked.skipped;
        continue;
      }
      // The separator is counted only below the top level: "b.txt" in folder "a" gives 1 + 1 + 5 =
      // 7, while "a" itself gives 1.
      const uint64_t length = entry.relative_length + (entry.components.empty() ? 0 : 1) + name.size();
      if (length > kMaxRelativePath) {
        ++walked.skipped;
        continue;
      }
      struct stat st {};
      // A link is reported as a link and matches neither branch below, so links, sockets and
      // devices drop out uncounted. A name gone since the listing (ENOENT) is not counted either.
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ++walked.skipped;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        const folder::FolderIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        // Compared by device and inode, so the folder is recognised whatever path leads to it.
        if (id == data_key || excluded.contains(id.device, id.inode)) continue;
        Pending sub{entry.path / name, entry.components, length, id};
        sub.components.push_back(name);
        stack.push_back(std::move(sub));
      } else if (S_ISREG(st.st_mode)) {
        if (holvane_core::paths::is_part_name(name)) continue;
        if (walked.files.size() >= kMaxFiles) {
          walked.limit = Limit::Files;
          break;
        }
        Taken taken{folder::FileMeta::of(st), entry.components, entry.path / name};
        taken.components.push_back(name);
        walked.files.push_back(std::move(taken));
      }
    }
  }
  // The stack takes the folder found last first, so files are not collected in the promised order.
  std::stable_sort(walked.files.begin(), walked.files.end(),
                   [](const Taken& a, const Taken& b) { return components_less(a.components, b.components); });
  return walked;
}

bool is_temp_archive_name(std::string_view name) {
  // 17 + 16 + 4 = 37 bytes. Checking the length first keeps prefix and suffix from overlapping and
  // leaves exactly 16 characters between them.
  if (name.size() != kTempPrefix.size() + 16 + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size(), 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Zero padding keeps the length fixed: 255 becomes .holvane-archive-00000000000000ff.tmp, which
// is_temp_archive_name accepts.
std::string temp_archive_name(uint64_t random) { return fmt::format("{}{:016x}{}", kTempPrefix, random, kTempSuffix); }

void remove_leftovers(const std::filesystem::path& archives_folder) {
  UniqueFd dir(retry_eintr([&] { return ::open(archives_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return;
  // list_names consumes its descriptor, so it gets a duplicate and dir stays open for the calls
  // below.
  UniqueFd list_fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!list_fd) return;
  auto names = list_names(std::move(list_fd));
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_temp_archive_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      holvane_base::log::debug(kTarget, "cannot remove a temporary archive of an earlier run",
                               {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(errno))}});
    }
  }
}

}  // namespace holvane_server::archive

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/crypto.hpp"
#include "base/path.hpp"
#include "server/folder.hpp"
#include "server/folder/internal.hpp"

namespace holvane_server::folder {
namespace {

namespace fs = std::filesystem;
using detail::identity;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t random_seed() {
  std::array<uint8_t, 8> bytes{};
  try {
    holvane_base::random_bytes(bytes);
  } catch (...) {
    // Without a secure generator the set still works; only its seeding is weaker.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes.data(), &now, sizeof now);
  }
  uint64_t seed;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whether `inner` or one of its ancestors is the directory `outer` (both canonical). Doubt
// counts as inside.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  if (holvane_base::path::starts_with(inner.native(), outer.native())) return true;
  struct stat st;
  if (::stat(outer.c_str(), &st) != 0) return true;
  const FolderIdentity outer_id = identity(st);
  for (fs::path cur = inner;; cur = cur.parent_path()) {
    if (::stat(cur.c_str(), &st) != 0) return true;
    if (identity(st) == outer_id) return true;
    if (cur == cur.parent_path()) return false;
  }
}

}  // namespace

std::expected<FolderIdentity, holvane_base::IoError> identity_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(holvane_base::IoError::last_os_error());
  return identity(st);
}

size_t DirSet::Hash::operator()(const FolderIdentity& id) const {
  return static_cast<size_t>(mix(mix(seed ^ id.device) ^ id.inode));
}

DirSet::DirSet(std::span<const fs::path> paths) : ids_(paths.size(), Hash{random_seed()}) {
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) ids_.insert(identity(st));
  }
}

bool DirSet::contains(uint64_t device, uint64_t inode) const { return ids_.contains(FolderIdentity{device, inode}); }

bool is_in_data_dir(const fs::path& path, const fs::path& data_dir) {
  auto p = canonical_or_none(path);
  auto d = canonical_or_none(data_dir);
  if (!p || !d) return true;
  return lies_within(*p, *d);
}

bool holds_dir(const fs::path& container, const fs::path& other) {
  auto c = canonical_or_none(container);
  auto f = canonical_or_none(other);
  if (!c || !f) return true;
  return lies_within(*f, *c);
}

std::string_view FolderUnavailable::text() const {
  switch (reason) {
    case Reason::DriveAway: return "the drive last seen at its mount point is away";
    case Reason::OtherDrive: return "another drive is at its mount point";
    case Reason::Unreadable: return "the folder cannot be read";
    case Reason::NotWritable: return "the folder takes no new files";
    case Reason::AppFiles: return "the folder lies in or holds the program's own folders";
  }
  return "the folder cannot be read";
}

std::expected<void, FolderUnavailable> prepare_folder(const fs::path& download_folder, LearnedMounts& learned,
                                                      const std::optional<fs::path>& program_dir) {
  using Reason = FolderUnavailable::Reason;
  const fs::path& data_dir = learned.data_folder();
  const auto unavailable = std::unexpected(FolderUnavailable{Reason::Unreadable});
  const auto app_files = std::unexpected(FolderUnavailable{Reason::AppFiles});
  struct stat st;
  bool made = false;
  if (::stat(download_folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return unavailable;
    // First, as a missing parent leaves the data-folder test in doubt: the mount check tells when
    // it is missing because the drive is away.
    if (auto on_mount = learned.on_its_mount(download_folder, false); !on_mount) return std::unexpected(on_mount.error());
    const auto parent = holvane_base::path::parent(download_folder.native());
    if (parent && !parent->empty() && is_in_data_dir(fs::path(std::string(*parent)), data_dir)) return app_files;
    // mkdir never follows a link at the last component, and fails when the parent is missing.
    // Files answered into the folder are lost with it unless its parent is flushed first.
    if (auto made_now = make_folder(download_folder, 0777)) {
      made = true;
    } else if (made_now.error().os_code() != EEXIST) {
      return unavailable;
    }
    // EEXIST: another check made it in between (the start's measurement and a phone's manifest
    // meet here); it is then checked as a folder that was there.
    if (::stat(download_folder.c_str(), &st) != 0) return unavailable;
  }
  if (!S_ISDIR(st.st_mode)) return unavailable;
  if (!made) {
    if (auto on_mount = learned.on_its_mount(download_folder); !on_mount) return std::unexpected(on_mount.error());
  }
  if (is_in_data_dir(download_folder, data_dir)) return app_files;
  if (holds_dir(download_folder, data_dir)) return app_files;
  if (program_dir && holds_dir(download_folder, *program_dir)) return app_files;
  // A folder that takes no new file is no better than none: a file system mounted or fallen back
  // read-only, or no write access for this process.
  struct statvfs volume;
  const auto not_writable = std::unexpected(FolderUnavailable{Reason::NotWritable});
  if (::statvfs(download_folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) return not_writable;
  if (::faccessat(AT_FDCWD, download_folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return not_writable;
  // A run cut short between making the folder and flushing its parent leaves that to this one.
  if (!made && !learned.parent_flushed(download_folder) && !flush_holder_of_existing(download_folder)) return unavailable;
  learned.note_parent_flushed(download_folder);
  return {};
}

}  // namespace holvane_server::folder

/*
 * Gives a received partial file its final name inside a walked directory and flushes folders to
 * disk. look_at_target does the slow part first, hashing a file that already stands at the wanted
 * name; place then compares that result with a fresh status and renames, keeps the existing file
 * or picks a numbered name. discard is the way out for a partial file that failed its check. The
 * sync functions commit new directory entries. Two process-wide locks are handed out here, but no
 * function here takes them, so holding them is up to the callers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "core/paths.hpp"
#include "server/folder.hpp"
#include "server/folder/identical.hpp"
#include "server/folder/internal.hpp"
#include "server/index.hpp"

namespace holvane_server::folder {
namespace {

using detail::io_refusal;
using holvane_base::IoError;

constexpr size_t kHashBuffer = 65536;
// Numbering starts at 2, so a name has 999 numbered candidates before place gives up.
constexpr int kLastNumber = 1000;

// 97 extensions, lower case.
constexpr std::array<std::string_view, 97> kDownloadedExtensions = {
    "7z", "accdb", "appinstaller", "application", "appref-ms", "appx", "appxbundle", "bat", "cab", "chm",
    "cmd", "com", "cpl", "dll", "doc", "docm", "docx", "dot", "dotm", "dotx",
    "drv", "efi", "exe", "gadget", "hta", "img", "inf", "iso", "jar", "jnlp",
    "js", "jse", "library-ms", "lnk", "mdb", "msc", "msi", "msix", "msixbundle", "msp",
    "mst", "ocx", "one", "onepkg", "pif", "pot", "potm", "potx", "ppa", "ppam",
    "pps", "ppsm", "ppsx", "ppt", "pptm", "pptx", "ps1", "ps1xml", "psd1", "psm1",
    "pub", "py", "pyw", "rar", "reg", "rtf", "scf", "scr", "sct", "search-ms",
    "settingcontent-ms", "sldm", "sldx", "sys", "url", "vbe", "vbs", "vhd", "vhdx", "vsd",
    "vsdm", "vsdx", "website", "wsc", "wsf", "wsh", "xla", "xlam", "xll", "xls",
    "xlsb", "xlsm", "xlsx", "xlt", "xltm", "xltx", "zip",
};

// "photo.jpg" and 2 give "photo (2).jpg"; a name without a dot after its first character gets
// the number after the whole name (".hidden (2)").
enum class AtTarget { Free, Replace, KeepExisting, TakeNumbered, Unreadable };

// What to do with the name that lstat found occupied by a regular file: only a file that `look`
// hashed and that has not changed since counts as identical; nothing is hashed here.
AtTarget judge_existing(const PlannedContent& planned, const TargetLook& look, const struct stat& st) {
  // Decided before size and content, as look_at_target returns an empty look for such a plan.
  if (planned.from_index) return AtTarget::Replace;
  if (static_cast<uint64_t>(st.st_size) != planned.size) return AtTarget::TakeNumbered;
  // No recorded status, or a different one, means the hash does not describe the file standing
  // there now, so it may not be taken for identical.
  if (!look.file || *look.file != FileMeta::of(st)) return AtTarget::TakeNumbered;
  // Tested only after the status matched: an error met on a file that has since changed or been
  // swapped leads to a numbered name, not to a refusal.
  if (look.unreadable) return AtTarget::Unreadable;
  return look.identical ? AtTarget::KeepExisting : AtTarget::TakeNumbered;
}

}  // namespace

// Rewinds first, so the result covers the whole file wherever the descriptor stood, and leaves the
// offset at the end. A file of 150000 bytes is read as 65536, 65536 and 18928 bytes, then a read
// of 0 ends the loop.
std::expected<std::string, IoError> hash_of(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::last_os_error());
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kHashBuffer);
  holvane_base::Sha256 sha;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer.get(), kHashBuffer); });
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    sha.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n)));
  }
  return holvane_base::hex_lower(sha.finish());
}

// Best effort: without a time nothing is touched, and a failure is logged at debug level but not
// returned, so the caller cannot tell.
void set_modified_logged(int fd, std::optional<holvane_base::TimePoint> modified) {
  if (!modified) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is ignored for this entry.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified->secs);
  times[1].tv_nsec = static_cast<long>(modified->nanos);
  if (::futimens(fd, times) != 0) {
    const auto kind = holvane_base::kind_text(holvane_base::kind_from_errno(errno));
    holvane_base::log::debug(detail::kTarget, "cannot set the modification time of a received file", {{"kind", kind}});
  }
}

// Looks at what follows the last dot, ignoring ASCII case: "Setup.EXE" and "a.pdf.exe" match,
// "a.exe.txt" does not. A name that ends in a dot has an empty extension, which equals no entry.
bool marks_as_downloaded(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view entry : kDownloadedExtensions) {
    if (entry.size() != ext.size()) continue;
    bool same = true;
    for (size_t i = 0; i < ext.size() && same; ++i) same = holvane_base::ascii::to_lower(ext[i]) == entry[i];
    if (same) return true;
  }
  return false;
}

// A function-local static is built on the first call, even when several threads make it at once,
// and every caller gets the same mutex.
std::mutex& placing_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_mutex& removal_lock() {
  static std::shared_mutex lock;
  return lock;
}

// The look's `file` is set only when the file was hashed or could not be read. In the other cases
// it stays empty, which judge_existing answers with a numbered name unless the plan is from the
// index.
TargetLook look_at_target(const PlannedContent& planned, const WalkedDir& target, std::string_view final_name) {
  TargetLook look;
  if (planned.from_index || !is_plain_name(final_name)) return look;
  const std::string name(final_name);
  struct stat st;
  // Captures `st` by reference, so the same test serves again after fstat has refilled it.
  const auto of_planned_size = [&] { return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == planned.size; };
  if (::fstatat(target.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !of_planned_size()) return look;
  const auto unreadable = [&](IoError error) {
    // The status is kept along with the error so that judge_existing can tell whether the
    // unreadable file is still the one at the name.
    look.file = FileMeta::of(st);
    look.unreadable = std::move(error);
    return look;
  };
  // O_NOFOLLOW refuses a link and O_NONBLOCK avoids hanging on a FIFO, either of which may have
  // replaced the file since fstatat.
  UniqueFd file(
      retry_eintr([&] { return ::openat(target.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!file) return unreadable(IoError::last_os_error());
  // Checks the opened file itself, as the name may have led to another one by the time of the
  // open.
  if (::fstat(file.get(), &st) != 0 || !of_planned_size()) return look;
  auto hash = hash_of(file.get());
  if (!hash) return unreadable(std::move(hash.error()));
  // The status after hashing: a file written to meanwhile no longer matches it under the lock.
  if (::fstat(file.get(), &st) != 0) return look;
  look.file = FileMeta::of(st);
  look.identical = *hash == planned.sha256;
  return look;
}

// Returns the name the content ended up under, which may differ from `final_name`. The partial
// file must lie in the same directory, as every rename stays within `dir`.
std::expected<std::string, WriteRefusal> place(const PlannedContent& planned, const WalkedDir& target,
                                               std::string_view part_name, std::string_view final_name,
                                               const TargetLook& look) {
  // Both names are used below the walked directory only: a separator or ".." would leave it.
  if (!is_plain_name(part_name) || !is_plain_name(final_name)) {
    return std::unexpected(WriteRefusal{WriteRefusal::UnsafePath{}});
  }
  const int dir = target.fd.get();
  const std::string source(part_name);
  const std::string wanted(final_name);

  struct stat st;
  // The name must still lead to the regular file whose identity was recorded; otherwise other
  // content would be put in place.
  if (planned.checked) {
    if (::fstatat(dir, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_refusal(errno));
    if (!S_ISREG(st.st_mode) || detail::identity(st) != *planned.checked) {
      return std::unexpected(io_refusal(IoError::custom(holvane_base::IoErrorKind::Other, "the partial file was replaced")));
    }
  }

  // Stays in force for a directory, link or other non-regular entry at the wanted name, even when
  // the plan is from the index.
  AtTarget action = AtTarget::TakeNumbered;
  if (::fstatat(dir, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(io_refusal(errno));
    action = AtTarget::Free;
  } else if (S_ISREG(st.st_mode)) {
    action = judge_existing(planned, look, st);
  }

  switch (action) {
    case AtTarget::Free:
      detail::run_check_hook("place", wanted);
      if (rename_noreplace(dir, source.c_str(), dir, wanted.c_str()) == 0) return wanted;
      // Something took the name since the check: it is never overwritten.
      if (errno != EEXIST) return std::unexpected(io_refusal(errno));
      // Goes on to the numbered names below.
      break;
    case AtTarget::Replace:
      // rename replaces whatever stands at the name itself, a link included, never its target.
      if (::renameat(dir, source.c_str(), dir, wanted.c_str()) != 0) return std::unexpected(io_refusal(errno));
      return wanted;
    case AtTarget::KeepExisting:
      // The same content already stands at the wanted name, so the partial file is surplus.
      if (::unlinkat(dir, source.c_str(), 0) != 0) return std::unexpected(io_refusal(errno));
      return wanted;
    case AtTarget::Unreadable:
      // The error is present here, as judge_existing picks this case only when it is.
      return std::unexpected(io_refusal(*look.unreadable));
    case AtTarget::TakeNumbered:
      break;
  }

  // With "photo.jpg" and "photo (2).jpg" both present, 2 is skipped and the file becomes "photo
  // (3).jpg". An entry of any kind occupies a number.
  for (int n = 2; n <= kLastNumber; ++n) {
    const std::string candidate = holvane_core::paths::with_number(wanted, static_cast<uint32_t>(n));
    if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return std::unexpected(io_refusal(errno));
    detail::run_check_hook("place", candidate);
    if (rename_noreplace(dir, source.c_str(), dir, candidate.c_str()) == 0) return candidate;
    // Another file took this candidate after the check; the next number is tried.
    if (errno != EEXIST) return std::unexpected(io_refusal(errno));
  }
  return std::unexpected(
      io_refusal(IoError::custom(holvane_base::IoErrorKind::Other, "no free name for a received file")));
}

// Removes the partial file only where its folder can still be walked and the name does not show
// another identity. If the status cannot be read, unlinkat is tried anyway and its error logged.
// No failure reaches the caller.
void discard(const std::filesystem::path& download_folder, FolderIdentity forbidden, std::span<const std::string> components,
             std::string_view part_name, FolderIdentity checked, index::Index& index,
             const holvane_core::registry::DeviceId& device, std::string_view phone_path) {
  namespace log = holvane_base::log;
  auto dir = walk_dirs(download_folder, components, forbidden, false);
  const std::string name(part_name);
  struct stat st;
  if (!dir) {
    log::debug(detail::kTarget, "not removing a partial file whose folder is not safe any more");
  } else if (!is_plain_name(name)) {
    log::debug(detail::kTarget, "cannot remove a partial file that failed its check",
               {{"kind", holvane_base::kind_text(holvane_base::IoErrorKind::InvalidInput)}});
  } else if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && detail::identity(st) != checked) {
    log::debug(detail::kTarget, "not removing a partial file that is not the one checked");
  } else if (::unlinkat(dir->fd.get(), name.c_str(), 0) != 0) {
    log::debug(detail::kTarget, "cannot remove a partial file that failed its check",
               {{"kind", holvane_base::kind_text(holvane_base::kind_from_errno(errno))}});
  }
  // Reached from every branch above, so the row goes even when the file had to stay.
  if (auto removed = index.remove_part(device, phone_path); !removed) {
    const std::string text = removed.error().display();
    log::debug(detail::kTarget, "cannot remove the row of a partial file that failed its check",
               {{"error", log::ErrorText{text}}});
  }
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(IoError::last_os_error());
  detail::run_check_hook("sync", folder.native());
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

namespace detail {

// A bare name such as "photos" has no parent part, so the current directory is its holder.
std::filesystem::path holder_of(const std::filesystem::path& path) {
  const auto parent = holvane_base::path::parent(path.native());
  return parent && !parent->empty() ? std::filesystem::path(std::string(*parent)) : std::filesystem::path(".");
}

}  // namespace detail

std::expected<void, IoError> flush_holder_of_existing(const std::filesystem::path& path) {
  const std::filesystem::path holder = detail::holder_of(path);
  auto synced = sync_folder(holder);
  if (synced) return {};
  // These codes count as success, since the folder existed before; others, such as EIO, are
  // returned.
  switch (synced.error().os_code()) {
    case EACCES:
    case EPERM:
    case EINVAL:
    case EROFS:
      holvane_base::log::debug(detail::kTarget, "cannot flush the folder that holds an existing folder; left as it is",
                               {{"kind", holvane_base::kind_text(synced.error().kind())}});
      return {};
    default:
      return synced;
  }
}

// Fails with EEXIST when the path is taken. Success means a flush went through as well.
std::expected<void, IoError> make_folder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(IoError::last_os_error());
  auto synced = sync_folder(detail::holder_of(path));
  if (!synced && (synced.error().os_code() == EACCES || synced.error().os_code() == EPERM)) {
    // A holder this process may write into but not read (mode 1733, a drop folder) cannot be
    // opened to be flushed. ext4, xfs and btrfs commit the new entry in the holder with the fsync
    // of the new folder itself.
    holvane_base::log::debug(detail::kTarget, "cannot flush the folder that holds a new folder; flushing the new folder itself",
                             {{"kind", holvane_base::kind_text(synced.error().kind())}});
    synced = sync_folder(path);
  }
  // An unflushed folder is taken away again, so that a retry does not run into EEXIST; the flush
  // error is what gets returned.
  if (!synced) {
    ::rmdir(path.c_str());
    return synced;
  }
  return {};
}

std::expected<void, IoError> sync_dir(int fd, const std::filesystem::path& path) {
  // An O_PATH descriptor cannot be fsynced itself; "." below it is the same directory, not a path.
  UniqueFd readable(retry_eintr([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!readable) return std::unexpected(IoError::last_os_error());
  detail::run_check_hook("sync", path.native());
  if (retry_eintr([&] { return ::fsync(readable.get()); }) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> sync_made(const WalkedDir& walked) {
  // Flushes the directories recorded last first and stops at the first error, leaving the earlier
  // ones unflushed.
  for (auto it = walked.made_in.rbegin(); it != walked.made_in.rend(); ++it) {
    if (auto synced = sync_dir(it->second.get(), it->first); !synced) return synced;
  }
  return {};
}

}  // namespace holvane_server::folder

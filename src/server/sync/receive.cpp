/*
 * Takes one upload from an opened partial file to a placed, recorded file. prepare_part walks to
 * the folder and creates or resumes the partial file; when the bytes are in, receive_file or
 * receive_written leads into receive_opened, which checks, flushes, places and records. Each step
 * works out the folders and the partial name again from the same FileTarget, so both must be given
 * the same one. The parts row ties a partial file to one planned size and hash, and a resume needs
 * both to agree. Failures travel back as values, and refusal_reject turns a WriteRefusal into the
 * HTTP answer.
 */
#include "server/sync/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/paths.hpp"
#include "server/folder/identical.hpp"
#include "server/index.hpp"

namespace holvane_server::sync {

namespace {

namespace log = holvane_base::log;
namespace proto = holvane_core::protocol::sync;
using folder::WriteRefusal;
using holvane_base::IoError;
using holvane_base::IoErrorKind;

constexpr std::string_view kTarget = "holvane_server::sync";

WriteRefusal io_refusal(int err) { return {WriteRefusal::Io{IoError::from_errno(err)}}; }
WriteRefusal unsafe() { return {WriteRefusal::UnsafePath{}}; }
WriteRefusal bad_offset() { return {WriteRefusal::BadOffset{}}; }

// The mapped path split at "/": the folders, then the target name, which must be a plain name.
struct Split {
  std::vector<std::string> folders;
  std::string name;
};

// "a/b/c.jpg" gives the folders "a" and "b" and the name "c.jpg"; a path without a folder leaves
// the list empty. Only the last name is checked here, the folders go to walk_dirs or discard as
// they are. At least one component is needed, since back() has no meaning on an empty list.
std::expected<Split, WriteRefusal> split_mapped(std::string_view mapped) {
  Split split{folder::split_components(mapped), {}};
  split.name = std::move(split.folders.back());
  split.folders.pop_back();
  if (!folder::is_plain_name(split.name)) return std::unexpected(unsafe());
  return split;
}

// The partial file's name; the device id is not a checked name, so the result is checked too.
std::expected<std::string, WriteRefusal> part_name_of(const Split& split, const FileTarget& target) {
  std::string part = holvane_core::paths::part_name(split.name, target.device.str());
  if (!folder::is_plain_name(part)) return std::unexpected(unsafe());
  return part;
}

// Wraps an index error as a WriteRefusal, so that the file steps have a single error type to pass
// on.
std::expected<void, WriteRefusal> index_refusal(std::expected<void, index::IndexError> result) {
  if (!result) return std::unexpected(WriteRefusal{WriteRefusal::Index{std::move(result.error())}});
  return {};
}

// Stores the plan that the partial file's bytes will belong to; check_part_row compares against it
// on a resume. OR REPLACE lets an upload begun again from 0 overwrite a row that clashes on a
// unique key.
std::expected<void, WriteRefusal> write_part_row(index::Index& index, const FileTarget& target) {
  const proto::PlannedFile& file = target.file;
  return index_refusal(index.guarded([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // SQLite integers are signed 64-bit, so an unsigned size may not fit; the conversion can fail
    // and is settled before any statement is prepared.
    auto size = sqlite::sql_size(file.size);
    if (!size) return std::unexpected(std::move(size.error()));
    auto stmt =
        conn.prepare_cached("INSERT OR REPLACE INTO parts (device_id, path, mapped, size, sha256) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite::Statement& s = **stmt;
    HOLVANE_TRY(s.bind(1, target.device.str()));
    HOLVANE_TRY(s.bind(2, file.path));
    HOLVANE_TRY(s.bind(3, file.mapped));
    HOLVANE_TRY(s.bind(4, *size));
    HOLVANE_TRY(s.bind(5, file.sha256));
    return s.run();
  }));
}

// The parts row of the planned file matches it in mapped path, size and hash.
std::expected<void, WriteRefusal> check_part_row(index::Index& index, const FileTarget& target) {
  const proto::PlannedFile& file = target.file;
  auto row = index.guarded([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<proto::PartRecord>> {
    auto stmt = conn.prepare_cached("SELECT path, mapped, size, sha256 FROM parts WHERE device_id = ?1 AND path = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite::Statement& s = **stmt;
    HOLVANE_TRY(s.bind(1, target.device.str()));
    HOLVANE_TRY(s.bind(2, file.path));
    auto stepped = s.step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    // A missing row is a successful query with an empty result, so the caller can tell it from an
    // index that failed.
    if (!*stepped) return std::optional<proto::PartRecord>{};
    auto record = index::part_from_row(s);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<proto::PartRecord>(std::move(*record));
  });
  if (!row) return std::unexpected(WriteRefusal{WriteRefusal::Index{std::move(row.error())}});
  const auto& record = *row;
  // Bytes stored for another size or hash can't be continued: the mix would only fail the hash
  // check at the end. A missing row is answered the same way, as bad_offset.
  if (!record || record->mapped != file.mapped || record->size != file.size || record->sha256 != file.sha256) {
    return std::unexpected(bad_offset());
  }
  return {};
}

// Clears the name, writes the row, then creates the file. With the row first, a failure in between
// leaves a row without a file, which resume_part answers with bad_offset; the other order could
// leave a file beside a missing or outdated row.
std::expected<UniqueFd, WriteRefusal> start_part(index::Index& index, const FileTarget& target, int dir,
                                                 const std::string& part) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes the look describe a link itself, so a link to a directory counts as
  // a link and is unlinked below, while a real directory is refused.
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(WriteRefusal{WriteRefusal::PathBlocked{}});
    // An old partial file, a link or a special file: the link itself goes, never its target.
    if (::unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io_refusal(errno));
  } else if (errno != ENOENT) {
    return std::unexpected(io_refusal(errno));
  }
  if (auto written = write_part_row(index, target); !written) return std::unexpected(written.error());
  // O_EXCL fails if anything has taken the name since the unlink, so the descriptor is surely a
  // new, empty file. It is opened for reading too, because the hash may later be read through the
  // same descriptor.
  UniqueFd fd(retry_eintr(
      [&] { return ::openat(dir, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  if (!fd) return std::unexpected(io_refusal(errno));
  return fd;
}

// Checks the row, then the name, then the opened descriptor. The last check repeats the second
// because the entry can change between the look and the open.
std::expected<UniqueFd, WriteRefusal> resume_part(index::Index& index, const FileTarget& target, int dir,
                                                  const std::string& part, uint64_t offset) {
  if (auto checked = check_part_row(index, target); !checked) return std::unexpected(checked.error());
  struct stat st;
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The row is there but its file is gone, so there is nothing to continue at this offset.
    if (errno == ENOENT) return std::unexpected(bad_offset());
    return std::unexpected(io_refusal(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(unsafe());
  if (!S_ISREG(st.st_mode)) return std::unexpected(WriteRefusal{WriteRefusal::PathBlocked{}});
  // The length must equal the offset exactly: with 4096 bytes on disk only offset 4096 goes on. A
  // smaller offset would write over stored bytes and a larger one would leave a gap.
  if (static_cast<uint64_t>(st.st_size) != offset) return std::unexpected(bad_offset());

  // O_NONBLOCK keeps the open from waiting on a special file that took the name after the look.
  UniqueFd fd(retry_eintr([&] { return ::openat(dir, part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    // A link swapped in since the check.
    if (errno == ELOOP) return std::unexpected(unsafe());
    return std::unexpected(io_refusal(errno));
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(io_refusal(errno));
  // Device and inode together identify a file, so equal pairs show that the descriptor is the file
  // looked at above and not a replacement.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return std::unexpected(unsafe());
  // The same file may have grown or shrunk between the two looks, so the length is compared again.
  if (static_cast<uint64_t>(opened.st_size) != offset) return std::unexpected(bad_offset());
  // Writes are plain blocking writes from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_refusal(errno));
  // The end is the asked offset, as the length was just found equal to it. A new descriptor starts
  // at 0, and writing there would overwrite the stored bytes.
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return std::unexpected(io_refusal(errno));
  return fd;
}

// Lifts a WriteRefusal into the wider CommitFailure, which can also carry a HashMismatch.
folder::CommitFailure refused(WriteRefusal refusal) { return folder::CommitFailure{std::move(refusal)}; }

}  // namespace

// Offset 0 discards whatever partial file exists and starts again; any other offset must match
// what is stored. The result keeps the walked folder, so receive_written can use it for its look
// at the target.
std::expected<OpenedPart, WriteRefusal> prepare_part(index::Index& index, folder::FolderIdentity data_folder,
                                                     const FileTarget& target, uint64_t offset) {
  auto split = split_mapped(target.file.mapped);
  if (!split) return std::unexpected(split.error());
  auto part = part_name_of(*split, target);
  if (!part) return std::unexpected(part.error());
  // Both results are declared outside the block so that they outlive the lock, which is given up
  // before the flush below.
  std::expected<UniqueFd, WriteRefusal> opened;
  std::expected<folder::WalkedDir, WriteRefusal> dir;
  {
    // Until the partial file is in it, an archive run could remove the folder as emptied.
    std::shared_lock walking(folder::removal_lock());
    // The true asks the walk to create missing folders; the walks in receive_opened pass false,
    // since the partial file's folder must exist by then.
    dir = folder::walk_dirs(target.folder, split->folders, data_folder, true, target.volume);
    if (!dir) return std::unexpected(dir.error());
    const int fd = dir->fd.get();
    opened = offset == 0 ? start_part(index, target, fd, *part) : resume_part(index, target, fd, *part, offset);
  }
  if (!opened) return std::unexpected(opened.error());
  // Folders made for the file must survive a power cut as the file will.
  if (auto synced = folder::sync_made(*dir); !synced) {
    return std::unexpected(WriteRefusal{WriteRefusal::Io{std::move(synced.error())}});
  }
  return OpenedPart{std::move(*opened), std::move(*dir)};
}

namespace {

// `seen`, when given, is the file's folder as a walk of this upload found it: the target is looked
// at through it instead of a walk of its own.
std::expected<std::string, folder::CommitFailure> receive_opened(index::Index& index, folder::FolderIdentity data_folder,
                                                                 const FileTarget& target, UniqueFd file,
                                                                 std::optional<std::string> streamed_sha256,
                                                                 std::optional<UploadGuard> guard,
                                                                 const folder::WalkedDir* seen) {
  const proto::PlannedFile& planned = target.file;
  auto split = split_mapped(planned.mapped);
  if (!split) return std::unexpected(refused(split.error()));
  auto part = part_name_of(*split, target);
  if (!part) return std::unexpected(refused(part.error()));

  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(refused(io_refusal(errno)));
  // The length is compared before the costlier hash. A wrong length leaves the partial file and
  // its row in place, unlike a wrong hash.
  if (static_cast<uint64_t>(st.st_size) != planned.size) {
    return std::unexpected(
        refused({WriteRefusal::Io{IoError::custom(IoErrorKind::InvalidData, "the partial file is not as long as the file")}}));
  }
  std::string sha256;
  if (streamed_sha256) {
    sha256 = std::move(*streamed_sha256);
  } else {
    auto hashed = folder::hash_of(file.get());
    if (!hashed) return std::unexpected(refused({WriteRefusal::Io{std::move(hashed.error())}}));
    sha256 = std::move(*hashed);
  }
  // The identity is taken from the open descriptor, so discard and place can be told which file
  // was checked even after it is closed.
  const folder::FolderIdentity checked{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // The length is right but the content is wrong, and no resume could mend that. The partial file
  // is discarded, so a new attempt has to begin at 0.
  if (sha256 != planned.sha256) {
    file.reset();
    folder::discard(target.folder, data_folder, split->folders, *part, checked, index, target.device, planned.path);
    return std::unexpected(folder::CommitFailure{folder::HashMismatch{}});
  }

  // A negative time is passed on as no time. This comes before the fsync so that the changed time
  // is flushed along with the content.
  folder::set_modified_logged(file.get(), planned.mtime >= 0
                                              ? std::optional<holvane_base::TimePoint>(holvane_base::TimePoint::from_secs(planned.mtime))
                                              : std::nullopt);
  // The content must be on disk before the file gets its final name; otherwise a power cut could
  // leave that name on an incomplete file.
  if (retry_eintr([&] { return ::fsync(file.get()); }) != 0) return std::unexpected(refused(io_refusal(errno)));
  file.reset();

  const folder::PlannedContent content{planned.size, planned.sha256, planned.from_index, checked};
  // A same-size file at the target is hashed before the placing lock is taken. The look is only
  // a hint: under the lock, only a file with the same identity and times counts as the one seen.
  folder::TargetLook look;
  // A failed walk is passed over here and leaves the look empty; the walk under the lock reports
  // the error if it persists.
  if (seen != nullptr) {
    look = folder::look_at_target(content, *seen, split->name);
  } else if (auto walked = folder::walk_dirs(target.folder, split->folders, data_folder, false, target.volume)) {
    look = folder::look_at_target(content, *walked, split->name);
  }
  std::expected<std::string, WriteRefusal> placed;
  std::expected<folder::WalkedDir, WriteRefusal> dir;
  {
    std::lock_guard placing(folder::placing_lock());
    // Walks again even when `seen` was given, because the folders may have changed since that
    // walk. The lock is held from here until the name is taken.
    dir = folder::walk_dirs(target.folder, split->folders, data_folder, false, target.volume);
    if (!dir) return std::unexpected(refused(dir.error()));
    placed = folder::place(content, *dir, *part, split->name, look);
  }
  if (!placed) return std::unexpected(refused(placed.error()));
  // Also when an identical file was kept and the partial file deleted: the folder changed either
  // way. Through the descriptor walked, so a link swapped in since cannot send the flush elsewhere.
  if (auto synced = folder::sync_dir(dir->fd.get(), dir->path); !synced) {
    return std::unexpected(refused({WriteRefusal::Io{std::move(synced.error())}}));
  }

  // Rebuilds the local path with the name that place gave back, which need not be the planned one.
  // Folders "a" and "b" with "c.jpg" give "a/b/c.jpg".
  std::string mapped;
  for (const auto& name : split->folders) {
    mapped += name;
    mapped += '/';
  }
  mapped += *placed;
  // Recorded only after the placing and the folder flush, so the index doesn't name a file that a
  // power cut could still undo. If this fails the file stays placed, but the caller gets an index
  // refusal.
  if (auto recorded = index.record_file(target.device, proto::IndexedFile{planned.path, mapped, planned.sha256, planned.size});
      !recorded) {
    return std::unexpected(refused({WriteRefusal::Index{std::move(recorded.error())}}));
  }
  // Early returns release the guard too, when the parameter is destroyed.
  guard.reset();
  return mapped;
}

}  // namespace

std::expected<std::string, folder::CommitFailure> receive_file(index::Index& index, folder::FolderIdentity data_folder,
                                                               const FileTarget& target, UniqueFd file,
                                                               std::optional<std::string> streamed_sha256,
                                                               std::optional<UploadGuard> guard) {
  return receive_opened(index, data_folder, target, std::move(file), std::move(streamed_sha256), std::move(guard), nullptr);
}

std::expected<std::string, folder::CommitFailure> receive_written(index::Index& index, SizeLimits& limits,
                                                                  folder::FolderIdentity data_folder,
                                                                  const FileTarget& target, OpenedPart part, uint64_t offset,
                                                                  std::span<const uint8_t> bytes,
                                                                  std::optional<UploadGuard> guard) {
  // A borrowed descriptor: `part` keeps ownership until it is moved into receive_opened below.
  const int fd = part.fd.get();
  if (!write_all(fd, bytes)) {
    // errno is saved first, since the system calls made while discarding may overwrite it.
    const int err = errno;
    if (err == EFBIG) discard_too_large(index, limits, data_folder, target, fd);
    return std::unexpected(refused(io_refusal(err)));
  }
  // The write-back starts now and goes on while the file is read back and hashed, so the fsync
  // after it has less to wait for. Only a head start: the fsync still reports any failure.
  if (!bytes.empty()) ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  // No hash is passed, so receive_opened reads the file back. `part` lives until this call
  // returns, which keeps the pointer to its folder valid.
  return receive_opened(index, data_folder, target, std::move(part.fd), std::nullopt, std::move(guard), &part.dir);
}

// Best effort without a result: the caller already has the write error to report, so each failure
// here just ends the work.
void discard_too_large(index::Index& index, SizeLimits& limits, folder::FolderIdentity data_folder,
                       const FileTarget& target, int file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return;
  // The limit is learned before the names are worked out, so it is kept even when the partial file
  // can't be discarded. A file that stopped growing at 5000 bytes teaches a limit of 5000.
  limits.learn(target.folder, target.volume, static_cast<uint64_t>(st.st_size));
  auto split = split_mapped(target.file.mapped);
  if (!split) return;
  auto part = part_name_of(*split, target);
  if (!part) return;
  const folder::FolderIdentity checked{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  folder::discard(target.folder, data_folder, split->folders, *part, checked, index, target.device, target.file.path);
}

// Picks the answer by the refusal's type. The last branch takes the I/O failure and reads its
// `error`, so a new kind without such a member would not compile until it gets a branch.
Reject refusal_reject(gate::PairingGate& gate, std::string_view device_id, const WriteRefusal& refusal) {
  return std::visit(
      [&](const auto& v) -> Reject {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, WriteRefusal::Index>) {
          return index_reject(device_id, v.error);
        } else if constexpr (std::is_same_v<T, WriteRefusal::NoFolder>) {
          return {409, "no_folder"};
        } else if constexpr (std::is_same_v<T, WriteRefusal::UnsafePath>) {
          log::info(kTarget, "refused a write", {{"device_id", device_id}, {"reason", "unsafe_path"}});
          return {403, "unsafe_path"};
        } else if constexpr (std::is_same_v<T, WriteRefusal::PathBlocked>) {
          log::info(kTarget, "refused a write", {{"device_id", device_id}, {"reason", "path_blocked"}});
          return {409, "path_blocked"};
        } else if constexpr (std::is_same_v<T, WriteRefusal::BadOffset>) {
          log::debug(kTarget, "refused an upload", {{"device_id", device_id}, {"reason", "bad_offset"}});
          return {409, "bad_offset"};
        } else {
          return write_failed(gate, device_id, v.error);
        }
      },
      refusal.value);
}

Reject write_failed(gate::PairingGate& gate, std::string_view device_id, const IoError& error) {
  log::info(kTarget, "a file could not be written",
            {{"device_id", device_id}, {"reason", "write_failed"}, {"kind", holvane_base::kind_text(error.kind())}});
  // Only these four codes speak against the folder itself. Others, such as ENOSPC, get the same
  // 500 but no report to the gate.
  switch (error.os_code()) {
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
      gate.folder_unavailable(std::string(device_id));
      break;
    default:
      break;
  }
  return {500, "write_failed"};
}

}  // namespace holvane_server::sync

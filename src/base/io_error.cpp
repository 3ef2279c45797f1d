/*
 * Turns errno values into error kinds, and errors into text for display. An error built from a
 * number takes its kind from the switch here but shows the system's own message, while other
 * errors show their custom message or the fixed text of their kind.
 */
#include "base/io_error.hpp"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

#include <fmt/format.h>

namespace holvane_base {

std::string_view kind_text(IoErrorKind kind) {
  // Indexed by the enumerator's value, so the texts must stay in the order of IoErrorKind. A new
  // kind needs its text at the same position and a larger array size; a text too few would leave
  // an empty entry at the end without a compile error.
  static constexpr std::array<std::string_view, 44> kTexts = {
      "entity not found", "permission denied", "connection refused", "connection reset",
      "host unreachable", "network unreachable", "connection aborted", "not connected",
      "address in use", "address not available", "network down", "broken pipe",
      "entity already exists", "operation would block", "not a directory", "is a directory",
      "directory not empty", "read-only filesystem or storage medium",
      "filesystem loop or indirection limit (e.g. symlink loop)", "stale network file handle",
      "invalid input parameter", "invalid data", "timed out", "write zero", "no storage space",
      "seek on unseekable file", "quota exceeded", "file too large", "resource busy",
      "executable file busy", "deadlock", "cross-device link or rename", "too many links",
      "invalid filename", "argument list too long", "operation interrupted", "unsupported",
      "unexpected end of file", "out of memory", "in progress", "too many open files",
      "input/output error", "other error", "uncategorized error",
  };
  return kTexts[static_cast<size_t>(kind)];
}

// Some kinds never come from here, such as InvalidData, WriteZero, UnexpectedEof and Other: they
// exist for errors that the program makes itself through custom or of_kind.
IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EMFILE: return IoErrorKind::TooManyOpenFiles;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    // EWOULDBLOCK has the same value on Linux, where a second label for it would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    // Any number without a case lands here, EIO among them: it becomes Uncategorized, not Io. The
    // number itself is kept in the error, so the displayed text still tells such errors apart.
    default: return IoErrorKind::Uncategorized;
  }
}

std::string os_error_text(int err) {
  // Created once, on first use, and kept for the life of the process. Naming the locale explicitly
  // keeps the messages in English whatever locale the program has set. If it cannot be created,
  // the text falls back to "Unknown error" with the number.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? strerror_l(err, c_locale) : nullptr;
  return fmt::format("{} (os error {})", text ? text : "Unknown error", err);
}

// Call this straight after the failed system call, since any library call in between may change
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::display() const {
  // Code 0 means no system error, so from_errno(0) passes both tests and shows "uncategorized
  // error". A custom error with an empty message likewise falls through to the text of its kind.
  if (os_code_ != 0) return os_error_text(os_code_);
  if (!message_.empty()) return message_;
  return std::string(kind_text(kind_));
}

}  // namespace holvane_base

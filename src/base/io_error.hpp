// Input/output errors: an operating-system error number or a custom message, each with a kind
// whose text is fixed ("entity not found", ...). One errno table maps numbers to kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace holvane_base {

enum class IoErrorKind : uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  FilesystemQuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, TooManyOpenFiles, Io, Other,
  Uncategorized,
};

// The fixed text of a kind ("entity not found").
std::string_view kind_text(IoErrorKind kind);
IoErrorKind kind_from_errno(int err);

// "No such file or directory (os error 2)": the C-locale message and the number.
std::string os_error_text(int err);

class IoError {
 public:
  static IoError from_errno(int err) { return IoError(err, kind_from_errno(err), {}); }
  static IoError last_os_error();
  static IoError custom(IoErrorKind kind, std::string message) { return IoError(0, kind, std::move(message)); }
  static IoError of_kind(IoErrorKind kind) { return IoError(0, kind, {}); }

  IoErrorKind kind() const { return kind_; }
  // The errno value, or 0 for an error that did not come from the operating system.
  int os_code() const { return os_code_; }
  // OS errors: os_error_text; custom errors: the message; a bare kind: its kind text.
  std::string display() const;

 private:
  IoError(int code, IoErrorKind kind, std::string message) : os_code_(code), kind_(kind), message_(std::move(message)) {}
  int os_code_;
  IoErrorKind kind_;
  std::string message_;
};

}  // namespace holvane_base

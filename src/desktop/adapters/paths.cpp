/*
 * Decides where the data folder is and makes it fit for use. The choosing step reads the
 * executable's link, the environment and the user database and creates nothing. The securing step
 * takes a path, creates the levels that are missing, resolves links, and only then checks type,
 * owner and mode, so the checks concern the folder that is handed back. Failures travel as IoError
 * values, while an unknown user or a failed mode change leads only to a log line.
 */
#include "desktop/adapters/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "server/folder.hpp"

namespace holvane_desktop::adapters::paths {

namespace log = holvane_base::log;
using holvane_base::IoError;
using holvane_base::IoErrorKind;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::adapters::paths";

// A variable that is set but empty counts as unset, so the fallbacks in the callers apply to it
// too.
std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::expected<std::filesystem::path, IoError> home_dir() {
  if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf, hence the copy into a path before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(IoError::custom(IoErrorKind::NotFound, "no home directory"));
}

// Takes the owner of /proc/self unless that is 0. The entries of a non-dumpable process belong to
// root whoever runs it, so 0 proves nothing, and the owner of a newly created file decides
// instead. Empty when neither way gives an answer.
std::optional<uid_t> running_user() {
  struct stat st {};
  if (::stat("/proc/self", &st) == 0 && st.st_uid != 0) return st.st_uid;
  const std::string tmp = non_empty_env("TMPDIR").value_or("/tmp");
  std::array<uint8_t, 16> raw{};
  holvane_base::random_bytes(raw);
  const std::filesystem::path probe = std::filesystem::path(tmp) / (".holvane-uid-" + holvane_base::hex_lower(raw));
  std::optional<uid_t> uid;
  // O_EXCL refuses a name that exists already, so the owner read below is that of a file this call
  // created.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    if (::fstat(fd, &st) == 0) uid = st.st_uid;
    ::close(fd);
  }
  ::unlink(probe.c_str());
  return uid;
}

}  // namespace

std::expected<std::filesystem::path, IoError> data_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  const auto parent = holvane_base::path::parent(exe.native());
  if (!parent || parent->empty()) return std::unexpected(IoError::custom(IoErrorKind::NotFound, "the executable has no parent directory"));
  const std::filesystem::path program_dir(*parent);
  struct stat st {};
  // Only the presence of the flag counts, not its content, and it wins over XDG_DATA_HOME.
  if (::stat((program_dir / "portable.flag").c_str(), &st) == 0) return program_dir / "data";
  if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg->front() == '/') return std::filesystem::path(*xdg) / "holvane";
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / "holvane";
}

std::expected<std::filesystem::path, IoError> secure_data_dir(const std::filesystem::path& given) {
  std::filesystem::path prefix;
  for (const auto& part : given) {
    // For "/srv/a" the prefix grows from "/" to "/srv" to "/srv/a", and the holder is the prefix
    // one step behind. The first part of a relative path has no prefix yet, so its holder is ".".
    const std::filesystem::path holder = prefix.empty() ? std::filesystem::path(".") : prefix;
    prefix /= part;
    if (part == "/" ) continue;
    // Flushed into the folder that holds it before anything is stored in it: a phone told it is
    // paired must meet the same certificate after a power cut.
    auto made = holvane_server::folder::make_folder(prefix, 0700);
    if (made) continue;
    // A level that is there already is no failure; any other error ends the call.
    if (made.error().os_code() != EEXIST) return std::unexpected(made.error());
    // A run cut short between its mkdir and that flush left a folder that is there but may not
    // outlive a power cut; only a run that could write into the holder can have made it.
    if (::faccessat(AT_FDCWD, holder.c_str(), W_OK, AT_EACCESS) != 0) continue;
    if (auto synced = holvane_server::folder::flush_holder_of_existing(prefix); !synced) return std::unexpected(synced.error());
  }
  // realpath allocates its result with malloc, so free must release it.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(given.c_str(), nullptr), &std::free);
  if (real == nullptr) return std::unexpected(IoError::last_os_error());
  std::filesystem::path dir(real.get());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (const auto uid = running_user()) {
    if (*uid != st.st_uid) return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied, "the data folder belongs to another user"));
  } else {
    log::warn(kTarget, "cannot tell which user runs Holvane; the owner of the data folder is not checked");
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) == 0) {
      log::warn(kTarget, "the data folder could be read by other users; made it private");
    } else {
      const IoError e = IoError::last_os_error();
      log::warn(kTarget, "the data folder could not be made private", {{"kind", holvane_base::kind_text(e.kind())}});
    }
  }
  return dir;
}

}  // namespace holvane_desktop::adapters::paths

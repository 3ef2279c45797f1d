/*
 * Sets descriptor and signal state once for the whole process, and fills in spawn attributes that
 * undo it for started programs, because an ignored signal and a blocked mask both survive exec.
 */
#include "desktop/lifecycle/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/adapters/environment.hpp"

namespace holvane_desktop::process {

void prepare_start() {
  // Goes upwards so that each gap is filled before the next number is tested.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is the one that is missing.
      [[maybe_unused]] const int opened = ::open("/dev/null", O_RDWR);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::pthread_atfork(nullptr, nullptr, [] { ::signal(SIGPIPE, SIG_DFL); });
  adapters::environment::capture();
}

int child_defaults(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&attr, &empty); rc != 0) return rc;
  short flags = 0;
  // Flags already set in `attr` are kept; without the two added bits the sets stored above would
  // have no effect.
  if (int rc = posix_spawnattr_getflags(&attr, &flags); rc != 0) return rc;
  return posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace holvane_desktop::process

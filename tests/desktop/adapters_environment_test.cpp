/*
 * Checks that child processes, the program search and the session bus address work from the copy
 * of the environment that capture() takes, and not from the live variables. Both tests set
 * variables through ScopedEnv, call capture() and then change the live values, so code that read
 * the live environment would give a visibly different result. child_sees closes the circle by
 * running a shell script through child::spawn and returning what it printed.
 */
#include "desktop/adapters/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/adapters/child.hpp"
#include "support.hpp"

namespace child = holvane_desktop::adapters::child;
namespace environment = holvane_desktop::adapters::environment;
using test_support::ScopedEnv;

namespace {

// What a child started now prints: the named variables' values, "-" for an unset one.
std::string child_sees(const std::string& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  child::Spawn spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.stdout_fd = fds[1];
  const auto pid = child::spawn(spec);
  ::close(fds[1]);
  // The parent's write end is closed by now; were it still open, read would never report the end
  // of the output and this loop would hang.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Checked only after the pipe is drained and closed, so a failed start leaks no descriptor.
  if (!pid) return "not started";
  child::wait_for(*pid);
  return out;
}

}  // namespace

// The environment changes after the copy is taken (as the activation token does on the UI thread):
// children and the program search see the copy, without this launch's own tokens.
TEST(EnvironmentCopy, ChildrenStartedAfterAChangeSeeTheCopyTakenAtStart) {
  test_support::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  std::ofstream(bin / "holvane-env-probe") << "#!/bin/sh\n";
  ::chmod((bin / "holvane-env-probe").c_str(), 0755);

  ScopedEnv env;
  env.set("HOLVANE_ENV_KEPT", "at start");
  env.set("HOLVANE_ENV_REMOVED", "at start");
  env.set("HOLVANE_ENV_ADDED", std::nullopt);
  env.set("XDG_ACTIVATION_TOKEN", "our own launch's");
  env.set("DESKTOP_STARTUP_ID", "our own launch's");
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  environment::capture();

  ::setenv("HOLVANE_ENV_KEPT", "changed", 1);
  ::unsetenv("HOLVANE_ENV_REMOVED");
  ::setenv("HOLVANE_ENV_ADDED", "later", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "a second launch's", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);

  EXPECT_EQ(child_sees("printf '%s|%s|%s|%s|%s' \"${HOLVANE_ENV_KEPT--}\" \"${HOLVANE_ENV_REMOVED--}\" "
                       "\"${HOLVANE_ENV_ADDED--}\" \"${XDG_ACTIVATION_TOKEN--}\" \"${DESKTOP_STARTUP_ID--}\""),
            "at start|at start|-|-|-");
  // The live PATH no longer holds the probe's folder, so only a search of the captured PATH can
  // find it.
  EXPECT_EQ(child::find_program("holvane-env-probe"), bin / "holvane-env-probe");
}

TEST(EnvironmentCopy, TheSessionBusAddressComesFromTheCopy) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> expected;
  };
  // A set address is taken as it stands, space included. Otherwise the runtime folder plus "/bus"
  // is escaped, so "a b%" becomes "a%20b%25".
  const Case cases[] = {
      {"unix:path=/tmp/bus one", "/run/user/1000", "unix:path=/tmp/bus one"},
      {std::nullopt, "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {std::nullopt, "/run/user/a b%", "unix:path=/run/user/a%20b%25/bus"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.set("XDG_RUNTIME_DIR", c.runtime_dir);
    environment::capture();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/changed/later", 1);
    EXPECT_EQ(environment::session_bus_address(), c.expected) << c.runtime_dir.value_or("-");
  }
}

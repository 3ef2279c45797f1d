/*
 * Opens URLs and folders by handing them to the desktop's launcher programs, tried in a fixed
 * order. Both openers walk the same candidate list, but a URL launcher is detached and left
 * running, while a folder launcher is waited for and its exit status decides the result. For a
 * URL, success therefore means only that a launcher was handed over.
 */
#include "desktop/adapters/openers.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>

#include "base/io_error.hpp"
#include "desktop/adapters/child.hpp"

namespace holvane_desktop::adapters::opener {

namespace {

// util-linux's setsid, at its fixed place: with --fork it forks, the parent exits 0 at once and
// the child starts a new session and executes the launcher, which init then adopts.
constexpr std::array<const char*, 2> kSetsid = {"/usr/bin/setsid", "/bin/setsid"};

std::vector<std::string> argv_of(const Launcher& launcher) {
  std::vector<std::string> argv{launcher.program};
  argv.insert(argv.end(), launcher.args.begin(), launcher.args.end());
  return argv;
}

// The launcher is looked up here first because setsid's parent exits 0 before the launcher runs; a
// missing program would otherwise look like success and the next candidate would never be tried.
std::expected<void, std::string> start_detached(const Launcher& launcher) {
  const auto program = child::find_program(launcher.program);
  if (!program) return std::unexpected(holvane_base::os_error_text(program.error()));

  // ENOENT is only a starting value; if no candidate is found, the last lookup's error is the one
  // returned.
  std::expected<std::filesystem::path, int> setsid = std::unexpected(ENOENT);
  for (const char* candidate : kSetsid) {
    setsid = child::find_program(candidate);
    if (setsid) break;
  }
  if (!setsid) return std::unexpected(holvane_base::os_error_text(setsid.error()));

  child::Spawn spec;
  spec.program = *setsid;
  // The "--" ends setsid's own options, so what follows is taken as the command: setsid --fork --
  // <program path> <args>.
  spec.argv = {"setsid", "--fork", "--", program->string()};
  for (const auto& a : launcher.args) spec.argv.push_back(a);
  const auto pid = child::spawn(spec);
  if (!pid) return std::unexpected(holvane_base::os_error_text(pid.error()));
  // This waits for setsid's short-lived parent and reaps it, not for the launcher.
  const auto status = child::wait_for(*pid);
  if (!status) return std::unexpected(holvane_base::os_error_text(status.error()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("cannot detach the launcher: setsid ended with " + child::describe_status(*status));
  }
  return {};
}

// A raw wait status: decode it with WIFEXITED and WEXITSTATUS before comparing it with an exit
// code.
struct Ran {
  int status;
};

// Runs the launcher to its end; the error is a start failure.
std::expected<Ran, std::string> run_to_end(const Launcher& launcher) {
  const auto program = child::find_program(launcher.program);
  if (!program) return std::unexpected(holvane_base::os_error_text(program.error()));
  child::Spawn spec;
  spec.program = *program;
  spec.argv = argv_of(launcher);
  const auto pid = child::spawn(spec);
  if (!pid) return std::unexpected(holvane_base::os_error_text(pid.error()));
  const auto status = child::wait_for(*pid);
  if (!status) return std::unexpected(holvane_base::os_error_text(status.error()));
  return Ran{*status};
}

std::string failure_text(const Launcher& launcher, int status) {
  std::string text = "Launcher " + child::quoted(launcher.program);
  for (const auto& a : launcher.args) text += " " + child::quoted(a);
  return text + " failed with " + child::describe_status(status);
}

}  // namespace

std::string option_safe(std::string_view target) {
  if (!target.empty() && target.front() == '-') return "./" + std::string(target);
  return std::string(target);
}

bool on_wsl() {
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string release((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Lowercasing lets "Microsoft" match as well; an unreadable file leaves the string empty and the
  // answer false. The unsigned char parameter matters, since tolower is undefined for negative
  // values other than EOF.
  std::transform(release.begin(), release.end(), release.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return release.find("microsoft") != std::string::npos;
}

std::vector<Launcher> launchers(std::string_view target, bool wsl) {
  const std::string safe = option_safe(target);
  std::vector<Launcher> list;
  // wslview (wslu) hands a path or URL to the Windows side.
  if (wsl) list.push_back({"wslview", {safe}});
  list.push_back({"xdg-open", {safe}});
  list.push_back({"gio", {"open", safe}});
  list.push_back({"gnome-open", {safe}});
  // Here "--" already ends the options, so the target goes in without the "./" prefix.
  list.push_back({"kde-open", {"--", std::string(target)}});
  return list;
}

std::expected<void, std::string> SystemUrlOpener::open(const std::string& url) const {
  std::string last_error;
  for (const auto& launcher : launchers(url, on_wsl())) {
    auto started = start_detached(launcher);
    if (started) return {};
    last_error = std::move(started.error());
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> SystemFolderOpener::open(const std::filesystem::path& folder) const {
  std::string last_error;
  for (const auto& launcher : launchers(folder.native(), on_wsl())) {
    auto ran = run_to_end(launcher);
    if (!ran) {
      last_error = std::move(ran.error());
      continue;
    }
    if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) return {};
    // A launcher that ran but failed ends the search with its own error; only one that could not
    // be started passes the folder on to the next candidate.
    return std::unexpected(failure_text(launcher, ran->status));
  }
  return std::unexpected(last_error);
}

}  // namespace holvane_desktop::adapters::opener

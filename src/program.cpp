/*
 * Handles the command line and turns the outcome into an exit status. run_program wraps main,
 * which parses the arguments and either prints version, help or a usage error, or installs logging
 * and the panic hook and runs the shell. Printing paths return before either is installed. Status
 * 0 means success, 1 a failed start or failed output, 2 a usage error, and 101 an exception that
 * escaped main.
 */
#include "program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/io_error.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "desktop/lifecycle/logging.hpp"
#include "desktop/lifecycle/panic_hook.hpp"
#include "desktop/lifecycle/process.hpp"
#include "server/runtime.hpp"

namespace holvane {

namespace {

constexpr std::string_view kVersionLine = "holvane 0.1.0";

std::vector<std::string> help_lines() {
  const std::string_view filter = holvane_desktop::logging::kDefaultStderrFilter;
  return {
      std::string(kVersionLine),
      "Receives files from your phones over the local Wi-Fi.",
      "",
      "Usage: holvane [--version | --help]",
      "",
      "Environment:",
      fmt::format("  {}   log filter (default: {}), e.g. {}=debug", "HOLVANE_LOG", filter, "HOLVANE_LOG"),
      fmt::format("  {}  language when none was chosen in the app, e.g. {}=de", "HOLVANE_LANG", "HOLVANE_LANG"),
      "",
      "Data folder: the per-user app-data folder, or the folder named data beside the",
      "executable when a file named portable.flag sits next to it.",
  };
}

// One empty type per choice without data; only a usage error carries a text.
struct RunProgram {};
struct ShowVersion {};
struct ShowHelp {};
struct UsageError {
  std::string line;
};
using Outcome = std::variant<RunProgram, ShowVersion, ShowHelp, UsageError>;

}  // namespace

// Text fit to print for one raw argument: lossy UTF-8, escaped like a debug string literal.
std::string shown(std::string_view raw) {
  // Escaping keeps control characters and quotes in an argument from garbling the quoted message.
  return holvane_base::escape_debug(raw, {.double_quote = true, .single_quote = true, .leading_mark = true});
}

// Writes each line and a line feed under the stream's lock; the first failed write or the flush
// decides the result.
std::expected<void, holvane_base::IoError> write_lines(std::FILE* out, std::span<const std::string> lines) {
  // Held across all lines, so output of other threads to the same stream cannot land between them.
  flockfile(out);
  for (const std::string& line : lines) {
    if (fwrite_unlocked(line.data(), 1, line.size(), out) != line.size() || fputc_unlocked('\n', out) == EOF) {
      // Saved at once, because unlocking the stream may change errno.
      const int err = errno;
      funlockfile(out);
      return std::unexpected(holvane_base::IoError::from_errno(err));
    }
  }
  // Buffered output can fail as late as the flush, so success is reported only after it.
  const bool flushed = fflush_unlocked(out) == 0;
  const int err = errno;
  funlockfile(out);
  if (!flushed) return std::unexpected(holvane_base::IoError::from_errno(err));
  return {};
}

namespace {

// The first argument decides and is checked before the count: `foo x` reports `foo` as unknown,
// while `--help x` reports `x` as unexpected. No arguments means running the program.
Outcome parse(std::span<char* const> args) {
  if (args.empty()) return RunProgram{};
  const std::string_view first = args[0];
  const bool utf8 = holvane_base::utf8::is_valid(first);
  Outcome chosen;
  if (utf8 && (first == "-V" || first == "--version")) {
    chosen = ShowVersion{};
  } else if (utf8 && (first == "-h" || first == "--help")) {
    chosen = ShowHelp{};
  } else {
    return UsageError{fmt::format("holvane: unknown argument '{}'", shown(first))};
  }
  if (args.size() > 1) return UsageError{fmt::format("holvane: unexpected argument '{}'", shown(args[1]))};
  return chosen;
}

int usage_error(const std::string& line) {
  flockfile(stderr);
  const auto put = [](std::string_view text) {
    return fwrite_unlocked(text.data(), 1, text.size(), stderr) == text.size() && fputc_unlocked('\n', stderr) != EOF &&
           fflush_unlocked(stderr) == 0;
  };
  const bool ok = put(line) && put("try 'holvane --help'");
  funlockfile(stderr);
  // Status 2 promises that the user was told; if stderr could not be written, it is 1.
  return ok ? 2 : 1;
}

}  // namespace

// `args` as the process got them; the first, the program's name, is skipped.
int main(std::span<char* const> args, const holvane_desktop::shell::SetupHook& adjust) {
  // A process can be started with no arguments at all, and subspan(1) on an empty span is
  // undefined.
  const Outcome outcome = parse(args.empty() ? args : args.subspan(1));
  if (std::holds_alternative<ShowVersion>(outcome)) {
    const std::string lines[] = {std::string(kVersionLine)};
    return write_lines(stdout, lines) ? 0 : 1;
  }
  if (std::holds_alternative<ShowHelp>(outcome)) return write_lines(stdout, help_lines()) ? 0 : 1;
  if (const auto* usage = std::get_if<UsageError>(&outcome)) return usage_error(usage->line);

  holvane_desktop::logging::install();
  holvane_desktop::panic_hook::install();
  const auto result = holvane_desktop::shell::run(adjust);
  holvane_desktop::logging::shutdown();  // queued log lines go out before the start-up error
  if (result) return 0;
  const std::string line = fmt::format("holvane: {}\n", result.error().display());
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    holvane_base::panic("cannot write the start-up error to stderr");
  }
  return 1;
}

int run_program(int argc, char** argv, const holvane_desktop::shell::SetupHook& adjust) {
  holvane_desktop::process::prepare_start();
  // Stays in force only if main throws, as the assignment below is then never reached.
  int status = 101;
  try {
    // The check keeps a negative count from turning into a huge size.
    status = holvane::main(std::span<char* const>(argv, argc > 0 ? static_cast<size_t>(argc) : 0), adjust);
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
  }
  // After a normal run main has already done this; an exception or an early return gets here
  // without it.
  holvane_desktop::logging::shutdown();  // no logging thread runs once main returns
  // _exit skips exit handlers, static destructors and the flushing of stdio buffers, which is why
  // stdout is flushed by hand first.
  if (holvane_server::runtime::stragglers() > 0) {
    // A blocking job outlived its bound: the exit handlers must not run beside it.
    std::fflush(stdout);
    ::_exit(status);
  }
  return status;
}

}  // namespace holvane

/*
 * Turns a panic into one error event in the log. install() registers the hook, which passes the
 * panic's location to log_panic; that adds a backtrace text, left empty unless HOLVANE_BACKTRACE
 * is exactly "1".
 */
#include "desktop/lifecycle/panic_hook.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace holvane_desktop::panic_hook {

namespace {

std::string symbol_name(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free. A plain C name such as main fails to
  // demangle and is returned as it is, which start_up's exact comparisons rely on.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

// Searches the whole name, so a wrapper that mentions these names in its template arguments
// matches too.
bool machinery(std::string_view name) {
  return name.find("holvane_desktop::panic_hook::") != std::string_view::npos || name.find("holvane_base::panic") != std::string_view::npos ||
         name.find("holvane_base::report_caught") != std::string_view::npos;
}

bool start_up(std::string_view name) {
  return name == "main" || name.starts_with("__libc_start") || name == "start_thread" || name == "clone" || name == "clone3" ||
         name == "_start";
}

}  // namespace

std::string capture_backtrace() {
  const char* flag = std::getenv("HOLVANE_BACKTRACE");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return {};
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string text;
  int index = 0;
  // Frames run from the innermost outwards. Skipped ones take no number: capture_backtrace,
  // log_panic, f, g, main prints f as 0 and g as 1, then stops at main. A frame without a symbol
  // shows its address.
  for (int i = 0; i < count; ++i) {
    std::string name = symbol_name(frames[i]);
    if (machinery(name)) continue;
    if (start_up(name)) break;
    if (name.empty()) name = fmt::format("{}", frames[i]);
    if (!text.empty()) text += '\n';
    text += fmt::format("{:>3}: {}", index++, name);
  }
  return text;
}

void log_panic(std::string_view location) {
  const std::string backtrace = capture_backtrace();
  holvane_base::log::error("holvane_desktop::panic_hook", "a thread panicked", {{"location", location}, {"backtrace", backtrace}});
}

void install() {
  holvane_base::set_panic_hook([](std::string_view location) { log_panic(location); });
}

}  // namespace holvane_desktop::panic_hook

/*
 * Reports a failure's place through an atomic hook pointer, either just before throwing or, for
 * foreign exceptions, when a boundary catches them.
 */
#include "base/panic.hpp"

#include <atomic>

#include <fmt/format.h>

namespace holvane_base {
namespace {
std::atomic<PanicHook> g_hook{nullptr};

void call_hook(std::string_view location) noexcept {
  PanicHook hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  // An exception leaving this `noexcept` function would end the process, so whatever the hook
  // throws is dropped.
  try {
    hook(location);
  } catch (...) {
  }
}
}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook, std::memory_order_release); }

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void panic(std::string_view message, std::source_location where) {
  // The hook gets a view of a temporary string, so it must copy the text to keep it.
  call_hook(location_text(where));
  throw Panic(std::string(message));
}

void report_caught(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    // Rethrowing is how the type is found; a `Panic` needs no second report.
    std::rethrow_exception(e);
  } catch (const Panic&) {
  } catch (...) {
    call_hook("unknown");
  }
}

}  // namespace holvane_base

// Internal failures ("panics"): an exception that is not an expected failure. The process-wide hook
// hears of each one once, in the failing thread; the thread or task boundary that catches it then
// ends only that thread or task.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace holvane_base {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Receives the place of a panic: "src/desktop/shell.cpp:12:5", or "unknown" for an exception that
// was not raised through `panic`.
using PanicHook = void (*)(std::string_view location);

// Installed once at start; without one, panics are not reported.
void set_panic_hook(PanicHook hook);

// Reports the place to the hook, then throws Panic. The message travels only in the exception.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// For a boundary that caught `e`: reports it unless it is a Panic, which was reported when thrown.
void report_caught(std::exception_ptr e) noexcept;

// "file:line:column".
std::string location_text(const std::source_location& where);

}  // namespace holvane_base

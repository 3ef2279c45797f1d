#include "output.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace holvane_harness {

void print_line(const Line& line) {
  static std::mutex mutex;
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::lock_guard lock(mutex);
  // A reader that has gone away is not an error of the harness: the line is lost.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_error(std::string_view cmd, std::string_view message) {
  print_line(Line{{"event", "error"}, {"cmd", cmd}, {"message", message}});
}

void print_ok(std::string_view cmd) { print_line(Line{{"event", "ok"}, {"cmd", cmd}}); }

}  // namespace holvane_harness

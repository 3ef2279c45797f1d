// The HOLVANE_LOG filter parser on arbitrary text: it must never crash, what it accepts must read
// back as the same directives once written out again, and each decision must be that of the last
// of the longest directives that begin the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/lifecycle/logging.hpp"

namespace logging = holvane_desktop::logging;
using holvane_base::log::Level;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr Level kLevels[] = {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

std::string text_of(const std::vector<logging::Directive>& directives) {
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += ',';
    if (!d.target.empty()) text += d.target + '=';
    text += holvane_base::log::level_name(d.level);
  }
  return text;
}

bool decides(const std::vector<logging::Directive>& directives, Level level, std::string_view target) {
  if (level == Level::Off) return false;
  const logging::Directive* best = nullptr;
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (target.starts_with(it->target) && (best == nullptr || it->target.size() > best->target.size())) best = &*it;
  }
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

void check_filter(const logging::Filter& filter) {
  const auto& directives = filter.directives();
  std::vector<std::string> targets{"", "holvane_server::sync", "sdbus"};
  for (const auto& d : directives) {
    check(d.target.find_first_of(std::string_view(" \t=,", 4)) == std::string::npos);
    targets.push_back(d.target);
    targets.push_back(d.target + "::x");
    if (!d.target.empty()) targets.push_back(d.target.substr(0, d.target.size() - 1));
  }
  for (const auto& target : targets) {
    for (const Level level : kLevels) check(filter.enabled(level, target) == decides(directives, level, target));
  }

  const auto again = logging::parse_filter(text_of(directives));
  check(again && again->directives() == directives);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = logging::parse_filter(text);
  if (filter) check_filter(*filter);

  // The environment's value ends at its first NUL; empty means no directives, and text that is
  // not UTF-8 or does not parse gives the default.
  const std::string value(text.substr(0, text.find('\0')));
  const logging::Filter chosen = logging::stderr_filter(value.c_str());
  const auto parsed = holvane_base::utf8::is_valid(value) ? logging::parse_filter(value) : std::nullopt;
  if (value.empty()) {
    check(chosen.directives().empty());
  } else if (parsed) {
    check(chosen.directives() == parsed->directives());
  } else {
    check(chosen.directives() == logging::parse_filter(logging::kDefaultStderrFilter)->directives());
  }
  return 0;
}

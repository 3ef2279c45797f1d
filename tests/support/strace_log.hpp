// Reading strace logs (written with -f -qq -o) in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

// Whether an strace log (-f, -qq) shows a mkdir of `made` (when given) and after it the folder
// `holder` opened by its path and that descriptor fsynced.
inline ::testing::AssertionResult flushed_after(const std::string& log, const std::optional<std::filesystem::path>& made,
                                                const std::filesystem::path& holder) {
  // Gives a path as strace prints it, in double quotes, with each regex metacharacter escaped:
  // /tmp/a.b becomes "/tmp/a\.b", so the dot matches nothing but a dot. The closing quote keeps a
  // longer path with the same beginning from matching.
  const auto quoted = [](const std::filesystem::path& p) {
    std::string out = "\"";
    for (const char c : p.native()) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out + "\"";
  };
  const std::regex mkdir_line("^\\d+ +mkdir(at)?\\((AT_FDCWD, )?" + (made ? quoted(*made) : std::string()));
  // Group 1 is the thread that made the call. The flags between O_RDONLY and O_DIRECTORY may be
  // any, as in O_RDONLY|O_CLOEXEC|O_DIRECTORY.
  const std::regex open_line("^(\\d+) +open(at)?\\((AT_FDCWD, )?" + quoted(holder) + ", O_RDONLY[|A-Z_]*O_DIRECTORY");
  const std::regex resumed_line("^(\\d+) +<\\.\\.\\. open(at)? resumed>");
  const std::regex result(" = (\\d+)$");
  std::istringstream lines(log);
  bool made_seen = !made;
  std::set<std::string> opening;  // threads whose open of `holder` is unfinished
  std::set<std::string> descriptors;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Lines up to and including the mkdir are consumed here, so an open or fsync before it never
    // counts.
    if (!made_seen) {
      made_seen = std::regex_search(line, mkdir_line);
      continue;
    }
    std::string pid;
    if (std::regex_search(line, m, open_line)) {
      pid = m[1];
    } else if (std::regex_search(line, m, resumed_line) && opening.contains(m[1])) {
      pid = m[1];
      opening.erase(pid);
    }
    // A finished open ends in its descriptor, as in " = 7". One cut short by another thread has no
    // number there, so its thread is remembered until the resumed line brings the result.
    if (!pid.empty()) {
      if (std::regex_search(line, m, result)) {
        descriptors.insert(m[1]);
      } else {
        opening.insert(pid);
      }
      continue;
    }
    // The character after the number keeps descriptor 1 from matching fsync(12); a space stands
    // there when the call itself is unfinished.
    for (const std::string& fd : descriptors) {
      if (std::regex_search(line, std::regex("^\\d+ +fsync\\(" + fd + "[) ]"))) return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << (made_seen ? "no fsync of " + holder.native() + (made ? " after the mkdir of " + made->native() : "")
                                                     : "no mkdir of " + made->native())
                                       << " in:\n" << log;
}

inline ::testing::AssertionResult flushed_after_mkdir(const std::string& log, const std::filesystem::path& made,
                                                      const std::filesystem::path& holder) {
  return flushed_after(log, made, holder);
}

}  // namespace test_support

// An X server of the test's own: Xvfb picks a free display and names it on its stdout
// (-displayfd); ended by its pid.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace test_support {

struct XvfbSpec {
  std::string program = "Xvfb";            // a path, or a name looked up in PATH
  std::string screen = "1280x1024x24";
  std::vector<std::string> extra_args;
  std::optional<ChildEnv> env;             // nothing: this process's own
  std::filesystem::path err;               // Xvfb's stderr; empty: the null device
  std::chrono::milliseconds limit = std::chrono::seconds(20);  // for the display number
};

class Xvfb {
 public:
  explicit Xvfb(const XvfbSpec& spec = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{spec.program, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", spec.screen};
    argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
    child_ = std::make_unique<ChildProcess>(ChildSpec{.argv = argv, .env = spec.env, .out_fd = fds[1], .err = spec.err});
    ::close(fds[1]);
    if (!child_->started()) {
      ::close(fds[0]);
      return;
    }
    if (const std::string number = first_line(fds[0], spec.limit); !number.empty()) display_ = ":" + number;
  }

  // ":N", or empty when Xvfb did not name a display in time.
  const std::string& display() const { return display_; }
  std::string err() const { return child_ ? child_->err() : ""; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

}  // namespace test_support

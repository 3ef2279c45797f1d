// An X server of the test's own: Xvfb picks a free display and names it on its stdout
// (-displayfd); ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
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
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + spec.limit;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (const size_t nl = number.find('\n'); nl != std::string::npos) display_ = ":" + number.substr(0, nl);
  }

  // ":N", or empty when Xvfb did not name a display in time.
  const std::string& display() const { return display_; }
  std::string err() const { return child_ ? child_->err() : ""; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

}  // namespace test_support

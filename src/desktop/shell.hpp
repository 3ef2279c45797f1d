// The desktop program's life after the command line: the data folder and the single-instance lock,
// the day log writer, the async runtime, the second-launch listener, the signal watch and the UI
// event loop on the main thread; then the shutdown in its fixed order.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "desktop/shell/bridge.hpp"

namespace holvane_desktop::shell {

// A start-up failure; the entry point prints "holvane: " and its one-line text and exits with 1.
struct ShellError {
  struct Window {
    std::string error;  // the window system's text
  };
  struct Runtime {
    holvane_base::IoError error;
  };
  struct DataDir {
    holvane_base::IoError error;
  };
  struct Lock {
    std::filesystem::path path;  // of instance.lock
    holvane_base::IoError error;
  };
  std::variant<Window, Runtime, DataDir, Lock> error;

  std::string display() const;
};

// The state of a running shell, used on the UI thread only.
struct ShellState;

// Carries out one event that the bridge brought, on the UI thread.
void dispatch(ShellState& state, const bridge::Event& event);

// Runs the whole desktop program on the calling (main) thread and returns when it has ended.
// A second launch on the same data folder asks the running one to show its window and succeeds.
std::expected<void, ShellError> run();

}  // namespace holvane_desktop::shell

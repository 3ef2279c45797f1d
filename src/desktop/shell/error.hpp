// Why the shell could not start: one variant per step of the start-up that can fail.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "core/ports/store.hpp"

namespace holvane_desktop::shell {

namespace ports = holvane_core::ports;

// A start-up failure; the entry point prints "holvane: " and its one-line text and exits with 1.
struct ShellError {
  struct Window {
    std::string error;  // the window system's text
  };
  struct Identity {
    std::string text;  // the identity error's own text
  };
  struct Devices {
    ports::StoreError error;
  };
  struct Index {
    std::filesystem::path path;  // of index.sqlite
    std::string error;           // the index error's text
  };
  struct Listen {
    holvane_base::IoError error;
  };
  struct Runtime {
    holvane_base::IoError error;
  };
  struct Server {
    std::string text;  // the server start error's own text
  };
  struct DataDir {
    holvane_base::IoError error;
  };
  struct Lock {
    std::filesystem::path path;  // of instance.lock
    holvane_base::IoError error;
  };
  std::variant<Window, Identity, Devices, Index, Listen, Runtime, Server, DataDir, Lock> error;

  std::string display() const;
};

}  // namespace holvane_desktop::shell

// The port through which the paired devices are loaded at start and saved after each change.
// The core only hands snapshots across; the file, its format and its path belong to the adapter.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "core/registry.hpp"

namespace holvane_core::ports {

struct StoreError {
  // The stored file could not be read or written.
  struct Io {
    std::filesystem::path path;
    holvane_base::IoError source;
  };
  // The stored file exists but cannot be used.
  struct Damaged {
    std::filesystem::path path;
    std::string reason;
  };

  std::variant<Io, Damaged> value;

  // "cannot access {path}: {source}" or "{path} is damaged: {reason}".
  std::string display() const;
};

class Store {
 public:
  virtual ~Store() = default;
  // The stored snapshot, or nothing when none has been stored yet.
  virtual std::expected<std::optional<registry::RegistrySnapshot>, StoreError> load() = 0;
  // Stores exactly this snapshot.
  virtual std::expected<void, StoreError> save(const registry::RegistrySnapshot& snapshot) = 0;
};

}  // namespace holvane_core::ports

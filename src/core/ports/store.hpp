// The port through which the shell loads and saves the paired devices; the server's JSON file
// store is its one implementation. The core never touches the file.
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
  struct Io {
    std::filesystem::path path;
    holvane_base::IoError source;
  };
  struct Damaged {
    std::filesystem::path path;
    std::string reason;
  };

  std::variant<Io, Damaged> value;

  // "cannot access {path}: {error}" or "{path} is damaged: {reason}".
  std::string display() const;
};

class Store {
 public:
  virtual ~Store() = default;
  // The stored snapshot, nothing when none is stored, or the error.
  virtual std::expected<std::optional<registry::RegistrySnapshot>, StoreError> load() const = 0;
  virtual std::expected<void, StoreError> save(const registry::RegistrySnapshot& snapshot) const = 0;
  // Makes lasting, without replacing the stored list, the removal of every device it holds that
  // `kept` lacks: the next load leaves them out. For a list that cannot be saved (or may not have
  // been); the count of removals newly recorded.
  virtual std::expected<size_t, StoreError> record_removals(const registry::RegistrySnapshot& kept) const = 0;
};

}  // namespace holvane_core::ports

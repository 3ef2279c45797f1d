// The error of every file-index operation.
#pragma once

#include <string>
#include <variant>

namespace holvane_server::index {

struct IndexError {
  // The index could not be used; `cause` is the underlying error's display text.
  struct Failed {
    std::string cause;
  };
  // The index was damaged and has been replaced by an empty one.
  struct Replaced {};
  // The index has been closed.
  struct Closed {};

  std::variant<Failed, Replaced, Closed> value;

  std::string display() const {
    if (const auto* failed = std::get_if<Failed>(&value)) return "the file index cannot be used: " + failed->cause;
    if (std::holds_alternative<Replaced>(value)) {
      return "the file index was damaged and has been replaced by an empty one";
    }
    return "the file index is closed";
  }
};

}  // namespace holvane_server::index

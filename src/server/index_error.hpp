// The error of every file-index operation. Callers log its text in the field `error`; neither
// the window nor the phones ever see it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace holvane_server::index {

struct IndexError {
  // The index could not be used; `cause` is the underlying error's display text (SQLite's
  // message, a conversion error, an FsError or an I/O error).
  struct Failed {
    std::string cause;
  };
  // The index was damaged and has been replaced by an empty one; the operation's effect is lost.
  struct Replaced {};
  // The index has been closed, at shutdown or after a replacement that failed.
  struct Closed {};

  std::variant<Failed, Replaced, Closed> value;

  static IndexError failed(std::string cause) { return IndexError{Failed{std::move(cause)}}; }
  static IndexError replaced() { return IndexError{Replaced{}}; }
  static IndexError closed() { return IndexError{Closed{}}; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  std::string display() const {
    if (const auto* failed = std::get_if<Failed>(&value)) return "the file index cannot be used: " + failed->cause;
    if (is<Replaced>()) return "the file index was damaged and has been replaced by an empty one";
    return "the file index is closed";
  }
};

}  // namespace holvane_server::index

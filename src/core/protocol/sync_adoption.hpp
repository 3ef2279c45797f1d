// What the server planner settles after the pure planner has run: the outcome of checking one
// adoption candidate, and the refusal of files whose partial file's full path would not fit a
// Linux path or that are larger than the folder's file system can hold. Pure functions of their
// arguments; nothing here touches the disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocol/sync.hpp"

namespace holvane_core::protocol::sync {

// The outcome recorded for one adoption candidate.
struct Adoption {
  // The content is held already, under this local path ("/"-separated, below the folder).
  struct Adopted {
    std::string path;
    friend bool operator==(const Adopted&, const Adopted&) = default;
  };
  // The budget or the deadline cut the check short; the phone offers the file again later.
  struct Deferred {
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };

  std::variant<Adopted, Deferred> value;

  static Adoption adopted(std::string path) { return Adoption{Adopted{std::move(path)}}; }
  static Adoption deferred() { return Adoption{Deferred{}}; }
  bool is_deferred() const { return std::holds_alternative<Deferred>(value); }
  // The adopted path, or nullptr for a deferred file.
  const std::string* adopted_path() const {
    const auto* adopted = std::get_if<Adopted>(&value);
    return adopted != nullptr ? &adopted->path : nullptr;
  }
  friend bool operator==(const Adoption&, const Adoption&) = default;
};

// The byte length of the partial file's full path of `mapped` below `folder` (trailing "/"
// and "\" of the folder not counted, invalid UTF-8 counted as U+FFFD).
size_t part_path_length(std::string_view folder, std::string_view mapped, std::string_view device_id);

// Takes every needed file whose partial file's full path below `folder` would reach
// paths::kMaxPathBytes out of `plan.files` and `plan.deferred`, refuses it with
// "path_too_long" (the refused list then sorted by phone path) and recomputes `plan.stale`
// against `parts`. Returns the phone paths taken out, in plan order.
std::vector<std::string> refuse_long_paths(SessionPlan& plan, std::span<const PartRecord> parts, std::string_view folder,
                                           std::string_view device_id);

// The same for every needed file longer than `largest` bytes, the largest file the folder's file
// system can hold: refused with "too_large".
std::vector<std::string> refuse_too_large(SessionPlan& plan, std::span<const PartRecord> parts, uint64_t largest);

}  // namespace holvane_core::protocol::sync

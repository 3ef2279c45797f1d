/*
 * Maps each kind of WriteRefusal to a short code for log lines; an I/O failure becomes "io:"
 * followed by the text of its kind.
 */
#include "server/sync/refusal.hpp"

#include <type_traits>
#include <variant>

namespace holvane_server::sync {

std::string refusal_reason(const folder::WriteRefusal& refusal) {
  using R = folder::WriteRefusal;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, R::Index>) return "index_failed";
        if constexpr (std::is_same_v<T, R::NoFolder>) return "no_folder";
        if constexpr (std::is_same_v<T, R::UnsafePath>) return "unsafe_path";
        if constexpr (std::is_same_v<T, R::PathBlocked>) return "path_blocked";
        if constexpr (std::is_same_v<T, R::BadOffset>) return "bad_offset";
        // Each alternative needs a branch of its own, as there is no fallback return after the
        // last one.
        if constexpr (std::is_same_v<T, R::Io>) return "io:" + std::string(holvane_base::kind_text(v.error.kind()));
      },
      refusal.value);
}

}  // namespace holvane_server::sync

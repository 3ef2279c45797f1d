// The boundary of every entry from Qt into the window's code: an exception is reported and logged
// and goes no further, so it never crosses into Qt.
#pragma once

#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace holvane_desktop::ui {

inline constexpr std::string_view kTarget = "holvane_desktop::ui";

template <class Body>
void guarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    holvane_base::report_caught(std::current_exception());
    holvane_base::log::error(kTarget, "a window entry panicked", {{"entry", what}});
  }
}

}  // namespace holvane_desktop::ui

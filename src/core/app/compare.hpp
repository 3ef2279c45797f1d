// Time and folder comparisons shared by the core's handlers.
#pragma once

#include <filesystem>

#include "base/path.hpp"
#include "base/time.hpp"

namespace holvane_core::app {

// Whether at least `spacing` has passed from `earlier` to `now`; also when `now` lies before
// `earlier` (the clock went back).
inline bool spaced(holvane_base::TimePoint earlier, holvane_base::TimePoint now, holvane_base::Duration spacing) {
  const auto since = now.duration_since(earlier);
  return !since || *since >= spacing;
}

// Download folders compare component by component: "/a//b/" is "/a/b".
inline bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return holvane_base::path::equal(a.native(), b.native());
}

}  // namespace holvane_core::app

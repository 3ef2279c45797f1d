// The interfaces through which the core's callers reach the outside world. Plain abstract classes:
// the desktop's adapters implement them; nothing here does I/O or names a platform type.
#pragma once

#include <cstdint>

#include "base/time.hpp"

namespace holvane_core::ports {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual holvane_base::TimePoint now() const = 0;
  // The local offset from UTC at `at`, in whole minutes, east positive.
  virtual int32_t utc_offset(holvane_base::TimePoint at) const = 0;
};

}  // namespace holvane_core::ports

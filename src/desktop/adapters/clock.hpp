// The system's real-time clock and local time-zone rules behind the core's Clock port.
// Called from every thread, the log writer's included; it keeps no state.
#pragma once

#include "core/ports.hpp"

namespace holvane_desktop::adapters::clock {

class SystemClock final : public holvane_core::ports::Clock {
 public:
  holvane_base::TimePoint now() const override;
  // Follows changes of TZ while the program runs; 0 for an instant the zone rules cannot place.
  int32_t utc_offset(holvane_base::TimePoint at) const override;
};

}  // namespace holvane_desktop::adapters::clock

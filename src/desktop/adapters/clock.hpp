// The system's real-time clock and local time-zone rules behind the core's Clock port.
// Called from every thread, the log writer's included. TZ is read from the environment's copy
// taken at start (environment::capture), never from the live environment. The local offset is
// remembered for one minute of instants while TZ's value and the file /etc/localtime stay the
// same, and the zone rules are loaded again only when one of them changes.
#pragma once

#include "core/ports.hpp"

namespace holvane_desktop::adapters::clock {

class SystemClock final : public holvane_core::ports::Clock {
 public:
  holvane_base::TimePoint now() const override;
  // Follows changes of /etc/localtime while the program runs, and of TZ in a new copy of the
  // environment; 0 for an instant the zone rules cannot place.
  int32_t utc_offset(holvane_base::TimePoint at) const override;
};

}  // namespace holvane_desktop::adapters::clock

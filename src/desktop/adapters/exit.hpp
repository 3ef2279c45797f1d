// Ending the UI event loop through the toolkit; the loop ends once control returns to it.
#pragma once

#include "core/ports/opener.hpp"

namespace holvane_desktop::adapters::exit {

class EventLoopExit final : public holvane_core::ports::AppExit {
 public:
  // May be called from any thread, also before the loop runs. Without an application object, or
  // once it is shutting down, only logs at DEBUG.
  void exit() const override;
};

}  // namespace holvane_desktop::adapters::exit

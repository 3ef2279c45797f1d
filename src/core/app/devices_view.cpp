// The devices screen's part of the view model.
#include "core/app/app_core.hpp"

namespace holvane_core::app {

DevicesView AppCore::devices_view() const {
  DevicesView devices;
  devices.too_long = too_long_alerts();
  return devices;
}

}  // namespace holvane_core::app

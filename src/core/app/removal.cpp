// Device removal and the expiry of pairings idle for 180 days.
#include "core/app/app_core.hpp"

namespace holvane_core::app {

std::vector<Effect> AppCore::remove_device(const DeviceId&) { return {}; }

bool AppCore::refresh_expired() { return false; }

}  // namespace holvane_core::app

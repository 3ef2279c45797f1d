// Download folders, their measurement and the sync sessions the server reports.
#include "core/app/app_core.hpp"

namespace holvane_core::app {

std::vector<Effect> AppCore::choose_folder(const DeviceId&) { return {}; }

std::vector<Effect> AppCore::open_folder(const DeviceId&) { return {}; }

std::vector<Effect> AppCore::folder_picked(const DeviceId&, const std::optional<std::filesystem::path>&) { return {}; }

std::vector<Effect> AppCore::folder_measured(const FolderMeasurement&, const DeviceId&, uint64_t) { return {}; }

std::vector<Effect> AppCore::remeasure_folder(const DeviceId&) { return {}; }

std::vector<Effect> AppCore::measure_folders() { return {}; }

std::vector<Effect> AppCore::remeasure_due(TimePoint) { return {}; }

std::vector<Effect> AppCore::sync_closed(const DeviceId&, uint64_t) { return {}; }

std::vector<Effect> AppCore::expire_sessions(TimePoint) { return {}; }

}  // namespace holvane_core::app

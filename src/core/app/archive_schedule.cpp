// Archive scheduling: which download folders are due, their jobs, and the runs' outcomes.
#include "core/app/app_core.hpp"

namespace holvane_core::app {

bool AppCore::archive_check_is_due(TimePoint) const { return false; }

std::pair<bool, std::vector<archive::ArchiveJob>> AppCore::archive_check() { return {false, {}}; }

std::vector<Effect> AppCore::archive_finished(const std::filesystem::path&, uint64_t, const archive::ArchiveOutcome&) {
  return {};
}

}  // namespace holvane_core::app

// One archive run: packs the received files of a download folder into a verified zip in its
// archives folder, records the packed contents, deletes the originals an archive now holds and
// cleans the index. Blocking, one run at a time; every problem becomes an outcome, and nothing is
// deleted before the archive is verified, named and recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/archive/job.hpp"

namespace holvane_server::sync {
struct Shared;
}

namespace holvane_server::archive {

using holvane_core::archive::ArchiveJob;
using holvane_core::archive::ArchiveOutcome;

inline constexpr uint64_t kSpareBytes = 512'000'000;
inline constexpr uint64_t kMinimumFreeBytes = 2'000'000'000;

// The text of a failure code ("no_place" ... "list_failed").
std::string_view reason_text(uint8_t code);

// Runs `execute` and logs its outcome.
ArchiveOutcome run(const ArchiveJob& job, const sync::Shared& shared);
ArchiveOutcome execute(const ArchiveJob& job, const sync::Shared& shared);

// The temporary archive a run owns until it is renamed to its final name.
class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // A run that ends by an exception leaves no temporary behind either.
  ~Cleanup() { undo_temp(); }

  void own(std::filesystem::path temp) { temp_ = std::move(temp); }
  // The file is now the archive.
  void forget() { temp_.reset(); }
  // Removes the temporary file, if any; a failure is logged.
  void undo_temp();

 private:
  std::optional<std::filesystem::path> temp_;
};

}  // namespace holvane_server::archive

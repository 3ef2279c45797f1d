/*
 * Takes archive requests off a channel one by one, runs each to its end and posts the outcome with
 * the folder, the serial and the request's token.
 */
#include "desktop/jobs/archive_worker.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"
#include "server/archive/run.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::jobs {

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr uint8_t kWriteFailed = 5;

}  // namespace

void archive_folders(Post post, Receiver<Archive> archives, std::shared_ptr<holvane_server::sync::Shared> shared) {
  using holvane_core::archive::ArchiveOutcome;
  while (std::optional<Archive> request = archives.receive()) {
    // Set to a failure first, so that when run throws the request is still answered and the loop
    // goes on.
    ArchiveOutcome outcome{ArchiveOutcome::Failed{kWriteFailed}};
    try {
      outcome = holvane_server::archive::run(request->job, *shared);
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      holvane_base::log::error(kTarget, "archiving a download folder panicked");
    }
    post.post(holvane_core::app::event::ArchiveFinished{std::move(request->job.folder), request->job.serial, std::move(outcome)},
              std::move(request->token));
  }
}

}  // namespace holvane_desktop::jobs

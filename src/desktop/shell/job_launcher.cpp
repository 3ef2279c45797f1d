/*
 * Starts the slow work behind the core's effects and brings the result back to the shell as a
 * posted event or a returned token. The token is taken when the job is asked for and travels
 * inside the closure, so it reaches the shell together with the result. Folder choices go through
 * a one-shot answer object, disk probes through a set of device ids shared under a mutex, and
 * archive jobs through a queue in which a finished run starts the next.
 */
#include "desktop/shell/job_launcher.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "server/archive/run.hpp"
#include "server/runtime.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::shell {

namespace log = holvane_base::log;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";

// The folder dialog's one-shot reply: the answer is posted once; a reply dropped unanswered
// posts "no folder".
class PickAnswer {
 public:
  PickAnswer(holvane_core::registry::DeviceId device_id, jobs::JobToken token, jobs::Post post)
      : device_id_(std::move(device_id)), token_(std::move(token)), post_(std::move(post)) {}
  PickAnswer(const PickAnswer&) = delete;
  PickAnswer& operator=(const PickAnswer&) = delete;
  // Runs when the last holder lets go. After an earlier answer the call returns early and posts
  // nothing.
  ~PickAnswer() { answer(std::nullopt); }

  void answer(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    // The first answer has moved the token and must stay the only one, so a late second answer is
    // dropped here.
    if (answered_) return;
    answered_ = true;
    post_.post(app::event::FolderPicked{device_id_, std::move(folder)}, std::move(token_));
  }

 private:
  std::mutex mutex_;
  holvane_core::registry::DeviceId device_id_;
  jobs::JobToken token_;
  jobs::Post post_;
  bool answered_ = false;
};

}  // namespace

void ArchiveQueue::push(holvane_core::archive::ArchiveJob job, jobs::JobToken token) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(job), std::move(token));
    // The run in progress calls `start_next` when it ends and finds this job in the queue.
    if (running_) return;
  }
  start_next();
}

void ArchiveQueue::start_next() {
  std::optional<std::pair<holvane_core::archive::ArchiveJob, jobs::JobToken>> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      running_ = false;
      return;
    }
    next.emplace(std::move(queue_.front()));
    queue_.pop_front();
    running_ = true;
  }
  // Holding `self` keeps the queue alive while the work waits or runs; `shared_from_this` needs
  // the queue to be owned by a shared_ptr.
  auto work = [self = shared_from_this(), job = std::move(next->first), token = std::move(next->second)]() mutable {
    // Preset to a failure so that an exception from the run still leaves an outcome to post.
    holvane_core::archive::ArchiveOutcome outcome{holvane_core::archive::ArchiveOutcome::Failed{5}};
    try {
      outcome = holvane_server::archive::run(job, *self->sync_);
    } catch (...) {
      holvane_base::report_caught(std::current_exception());
      log::error(kTarget, "archiving a download folder panicked");
    }
    self->post_.post(app::event::ArchiveFinished{job.folder, job.serial, std::move(outcome)}, std::move(token));
    self->start_next();
  };
  // With the flag cleared, a later `push` calls `start_next` again instead of merely adding to the
  // queue.
  if (!pool_->post(std::move(work))) {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

void JobLauncher::pick_folder(app::effect::PickFolder pick) const {
  // The chosen folder goes to the core as it is; checking it is the folder-choice job's.
  auto answer = std::make_shared<PickAnswer>(pick.device_id, pending.take(), post);
  // Once this function returns, the callback alone holds the answer, so a picker that destroys it
  // uncalled triggers the empty answer.
  folder_picker->pick(pick.title, [answer](std::optional<std::filesystem::path> folder) { answer->answer(std::move(folder)); });
}

void JobLauncher::measure_folder(app::effect::MeasureFolder) const { post.hand_back(pending.take()); }

void JobLauncher::probe_disk(app::effect::ProbeDisk probe) const {
  jobs::JobToken token = pending.take();
  {
    std::lock_guard lock(probing->first);
    // Admits one probe per device at a time: if serial 7 is still measuring when serial 8 arrives,
    // the insert fails and 8 is reported as abandoned at once.
    if (!probing->second.insert(probe.device_id).second) {
      post.post(app::event::ProbeAbandoned{probe.device_id, probe.serial}, std::move(token));
      return;
    }
  }
  // Copied because `probe` is moved into the closure, while the cleanup after a refused post still
  // needs the id.
  const holvane_core::registry::DeviceId device_id = probe.device_id;
  const bool queued = short_io->post([disk = disk_probe, probing = probing, post = post, probe = std::move(probe), token = std::move(token)]() mutable {
    std::optional<holvane_core::ports::DiskSpace> space = disk->space(probe.folder);
    {
      std::lock_guard lock(probing->first);
      // Erased before the result is posted, so a new probe asked for in response to `DiskProbed`
      // is not refused.
      probing->second.erase(probe.device_id);
    }
    post.post(app::event::DiskProbed{space, probe.device_id, probe.serial}, std::move(token));
  });
  // The closure that would erase the id never runs, and a leftover id would make later probes of
  // this device end as abandoned.
  if (!queued) {
    std::lock_guard lock(probing->first);
    probing->second.erase(device_id);
  }
}

void JobLauncher::forget_device(app::effect::ForgetDevice forget) const {
  short_io->post([sync = sync, post = post, forget = std::move(forget), token = pending.take()]() mutable {
    holvane_server::sync::SyncContext context(sync);
    // A failure is logged and goes no further; the token is handed back either way.
    if (auto done = context.forget_device(forget.device_id, forget.folder); !done) {
      const std::string text = done.error().display();
      log::warn(kTarget, "cannot forget the received files of a removed device",
                {{"device_id", forget.device_id.str()}, {"error", log::ErrorText{text}}});
    }
    post.hand_back(std::move(token));
  });
}

void JobLauncher::load_too_long(app::effect::LoadTooLong) const { post.hand_back(pending.take()); }

void JobLauncher::forget_too_long(app::effect::ForgetTooLong) const { post.hand_back(pending.take()); }

void JobLauncher::open_folder(app::effect::OpenFolder) const {
  if (!folder_opener) {
    log::debug(kTarget, "a folder link was clicked without a file manager integration");
    return;
  }
  post.hand_back(pending.take());
}

void JobLauncher::archive_folder(app::effect::ArchiveFolder archive) const { archives->push(std::move(archive.job), pending.take()); }

}  // namespace holvane_desktop::shell

// The background jobs of one dispatch's effects, each behind a function of its own. Every job
// takes a pending-job token and reports only by posting an event to the shell.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/app/effects.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/opener.hpp"
#include "desktop/jobs/frame.hpp"

namespace holvane_server::runtime {
class Pool;
}
namespace holvane_server::sync {
struct Shared;
}

namespace holvane_desktop::shell {

namespace app = holvane_core::app;

// Archive runs one at a time on the long-work pool, in the order they were asked for; each outcome
// is posted to the shell as Event::ArchiveFinished.
class ArchiveQueue : public std::enable_shared_from_this<ArchiveQueue> {
 public:
  ArchiveQueue(std::shared_ptr<holvane_server::runtime::Pool> pool, std::shared_ptr<holvane_server::sync::Shared> sync, jobs::Post post)
      : pool_(std::move(pool)), sync_(std::move(sync)), post_(std::move(post)) {}
  void push(holvane_core::archive::ArchiveJob job, jobs::JobToken token);

 private:
  void start_next();
  std::shared_ptr<holvane_server::runtime::Pool> pool_;
  std::shared_ptr<holvane_server::sync::Shared> sync_;
  jobs::Post post_;
  std::mutex mutex_;
  std::deque<std::pair<holvane_core::archive::ArchiveJob, jobs::JobToken>> queue_;
  bool running_ = false;
};

using ProbingSet = std::pair<std::mutex, std::set<holvane_core::registry::DeviceId>>;

// What the jobs of one dispatch are started with.
struct JobLauncher {
  std::shared_ptr<holvane_server::runtime::Pool> short_io;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> program_dir;
  std::shared_ptr<const holvane_core::ports::FolderPicker> folder_picker;
  std::shared_ptr<const holvane_core::ports::DiskProbe> disk_probe;
  std::shared_ptr<const holvane_core::ports::FolderOpener> folder_opener;
  std::shared_ptr<ProbingSet> probing;
  std::shared_ptr<holvane_server::sync::Shared> sync;
  std::shared_ptr<ArchiveQueue> archives;
  jobs::PendingJobs pending;
  jobs::Post post;

  void pick_folder(app::effect::PickFolder pick) const;
  void measure_folder(app::effect::MeasureFolder measure) const;
  void probe_disk(app::effect::ProbeDisk probe) const;
  void forget_device(app::effect::ForgetDevice forget) const;
  void load_too_long(app::effect::LoadTooLong load) const;
  void forget_too_long(app::effect::ForgetTooLong forget) const;
  void open_folder(app::effect::OpenFolder open) const;
  void archive_folder(app::effect::ArchiveFolder archive) const;
};

}  // namespace holvane_desktop::shell

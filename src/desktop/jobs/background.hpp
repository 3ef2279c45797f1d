// The shell's launcher of background jobs for one batch of effects, and the long-lived pieces the
// jobs share: the jobs' pool, the measurement and archive workers with their channels, the newest
// measurement per device and the hung disk probes. Used on the UI thread only; every operation
// returns at once, and each job answers through `Post`, never touching UI-thread state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/io_error.hpp"
#include "core/archive/job.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/opener.hpp"
#include "core/registry/device_id.hpp"
#include "desktop/jobs/blocking.hpp"
#include "desktop/jobs/channel.hpp"
#include "desktop/jobs/frame.hpp"
#include "desktop/jobs/pool.hpp"
#include "desktop/jobs/requests.hpp"
#include "server/runtime.hpp"

namespace holvane_server::sync {
class SyncContext;
}

namespace holvane_desktop::jobs {

inline constexpr std::chrono::seconds kOpenFolderWait{5};
inline constexpr std::chrono::seconds kProbeTimeout{10};

// The effect executor calls these once per item of a batch, in its fixed order: pick, measure,
// probe, forget, load_too_long, forget_too_long, open_folder, archive.
class Background {
 public:
  struct Parts {
    boost::asio::any_io_executor runtime;  // the async runtime's executor: deadlines and job starts
    std::shared_ptr<ElasticPool> pool;     // the jobs' blocking pool
    std::filesystem::path data_folder;
    std::optional<std::filesystem::path> program_folder;
    Clock::duration open_folder_wait = kOpenFolderWait;
    Clock::duration probe_timeout = kProbeTimeout;
    std::shared_ptr<const holvane_core::ports::DiskProbe> disk;
    std::shared_ptr<const holvane_core::ports::FolderOpener> opener;  // none: no folder can be opened
    std::shared_ptr<const holvane_core::ports::FolderPicker> picker;
    std::shared_ptr<HungProbes> hung_probes;
    std::shared_ptr<holvane_server::sync::SyncContext> sync;
    Sender<Walk> walks;
    std::shared_ptr<NewestWalks> newest_walks;
    Sender<Archive> archives;
    PendingJobs pending;
    Post post;
  };

  explicit Background(Parts parts) : parts_(std::move(parts)) {}

  // Shows the folder in the file manager; only a failure is answered (FolderOpenFailed).
  void open_folder(const DeviceId& device_id, const std::filesystem::path& folder);
  // Answers DiskProbed, or ProbeAbandoned when the device's last probe still hangs or this one
  // times out.
  void probe(const DeviceId& device_id, const std::filesystem::path& folder, uint64_t generation);
  // Answers TooLongRowsLoaded; nothing after a failure.
  void load_too_long(const DeviceId& device_id, uint64_t generation, int64_t after);
  void forget_too_long(const DeviceId& device_id, int64_t up_to);
  // Forgets a removed device's partial files and index rows; answers nothing.
  void forget(const DeviceId& device_id, const std::optional<std::filesystem::path>& folder);
  // Opens the folder dialog, belonging to the window `parent` names; answers FolderPicked or
  // FolderChecked exactly once.
  void pick(const DeviceId& device_id, const std::string& title, const std::string& parent);
  // Records the request as the device's newest and sends it to the measurement worker.
  void measure(const DeviceId& device_id, const std::filesystem::path& folder, uint64_t generation);
  // Sends the run to the archive worker.
  void archive(holvane_core::archive::ArchiveJob job);

 private:
  Parts parts_;
};

// Everything the jobs share for the shell's whole life. Start it once; `background` gives the
// launcher of one batch. At shutdown, after the index has been marked closing, `shutdown` closes
// the folder dialogs still open and both channels, lets the workers answer what is queued and
// ends the pool, each wait bounded; call it before the runtime ends.
class Workers {
 public:
  struct Parts {
    boost::asio::any_io_executor runtime;
    std::filesystem::path data_folder;
    std::optional<std::filesystem::path> program_folder;
    std::shared_ptr<holvane_server::sync::SyncContext> sync;
    std::shared_ptr<const holvane_core::ports::DiskProbe> disk;
    std::shared_ptr<const holvane_core::ports::FolderOpener> opener;
    std::shared_ptr<const holvane_core::ports::FolderPicker> picker;
    PendingJobs pending;
    Post post;
    Clock::duration open_folder_wait = kOpenFolderWait;
    Clock::duration probe_timeout = kProbeTimeout;
  };

  static std::expected<std::unique_ptr<Workers>, holvane_base::IoError> start(Parts parts);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();  // shutdown()

  Background background() const;

  // False when a worker or a pool thread was still busy at the bound (counted as stragglers).
  // Later calls do nothing and give the first result.
  bool shutdown(std::chrono::milliseconds bound = holvane_server::runtime::kShutdownBound);

  const std::shared_ptr<HungProbes>& hung_probes() const { return hung_probes_; }
  const std::shared_ptr<NewestWalks>& newest_walks() const { return newest_walks_; }
  const std::shared_ptr<ElasticPool>& pool() const { return pool_; }

 private:
  struct Thread;
  Workers(Parts parts);

  Parts parts_;
  std::shared_ptr<ElasticPool> pool_;
  std::shared_ptr<HungProbes> hung_probes_ = std::make_shared<HungProbes>();
  std::shared_ptr<NewestWalks> newest_walks_ = std::make_shared<NewestWalks>();
  Sender<Walk> walks_;
  Sender<Archive> archives_;
  std::unique_ptr<Thread> walker_;
  std::unique_ptr<Thread> archiver_;
  std::optional<bool> ended_;
};

}  // namespace holvane_desktop::jobs

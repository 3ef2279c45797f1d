// The background jobs' test bench: a real runtime, a real index in a temporary data folder, the
// shared sync state over them, the jobs' workers, and a poster that records what the jobs answer
// as the UI thread would receive it (the token is released after the event is recorded).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/folder.hpp"
#include "core/app/events.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/opener.hpp"
#include "desktop/jobs/background.hpp"
#include "desktop/support.hpp"
#include "server/index.hpp"
#include "server/runtime.hpp"
#include "server/sync/shared.hpp"

namespace jobs_test {

namespace fs = std::filesystem;
namespace jobs = holvane_desktop::jobs;
namespace app = holvane_core::app;
using holvane_core::ports::DiskSpace;
using holvane_core::registry::DeviceId;

// The id is the character repeated 32 times; it has to be one that `DeviceId::parse` accepts, as
// the result is dereferenced directly.
inline DeviceId device(char c) { return *DeviceId::parse(std::string(32, c)); }

// What the UI thread would have received: events in posting order, and tokens handed back alone.
class Recorder {
 public:
  // Both callbacks keep a pointer to this recorder, so it has to outlive the workers that call
  // them. `JobsBench` declares it before them for that reason: fields are destroyed in reverse
  // order.
  jobs::Post post() {
    return jobs::Post{
        .post =
            [this](app::Event event, jobs::JobToken token) {
              {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
              }
              // Releasing before the event is stored would let a test see `pending.count()` reach
              // 0 and then miss the event. The mutex is already free here, so whatever the release
              // sets off may use the recorder.
              token.release();
              changed_.notify_all();
            },
        .hand_back =
            [this](jobs::JobToken token) {
              {
                std::lock_guard lock(mutex_);
                // A token that comes back without an event is only counted.
                ++handed_back_;
              }
              token.release();
              changed_.notify_all();
            },
    };
  }

  // Returns a copy, because workers may add events while the test looks at the list.
  std::vector<app::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t handed_back() const {
    std::lock_guard lock(mutex_);
    return handed_back_;
  }
  // Waits until `n` events have been recorded.
  bool wait_events(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so events recorded earlier count as well; false
    // means that the limit ran out.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

  template <class T>
  std::vector<T> of() const {
    // Keeps the posting order and copies the matches out of a snapshot, so later events do not
    // affect the result.
    std::vector<T> out;
    for (const app::Event& e : events()) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<app::Event> events_;
  size_t handed_back_ = 0;
};

// A disk probe whose answer, hang and failure the test sets.
class TestDisk final : public holvane_core::ports::DiskProbe {
 public:
  std::optional<DiskSpace> space(const fs::path& folder) const override {
    std::unique_lock lock(mutex_);
    // Counted before the possible hang or failure, so `calls()` includes a probe that is still
    // blocked.
    ++calls_;
    called_.notify_all();
    // The wait gives up the mutex, so `release` and probes for other folders can go on meanwhile.
    // Once released, the call continues to the failure check and the answer below.
    if (hang_for_ && folder == *hang_for_) released_.wait(lock, [&] { return !hang_for_; });
    // Each failure uses up one of the count: after `throw_next(1)` one call throws, and the next
    // returns `answer_` again.
    if (throws_ > 0) {
      --throws_;
      throw std::runtime_error("the probe broke");
    }
    return answer_;
  }

  void answer(std::optional<DiskSpace> space) {
    std::lock_guard lock(mutex_);
    answer_ = space;
  }
  // Calls for `folder` block until `release`.
  void hang(fs::path folder) {
    std::lock_guard lock(mutex_);
    hang_for_ = std::move(folder);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hang_for_.reset();
    }
    // The folder is cleared under the mutex first; a woken probe tests exactly that and would
    // otherwise go back to waiting.
    released_.notify_all();
  }
  void throw_next(int n) {
    std::lock_guard lock(mutex_);
    throws_ = n;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::condition_variable called_;
  // The answer a test gets when it sets none.
  std::optional<DiskSpace> answer_ = DiskSpace{1000, 2000};
  std::optional<fs::path> hang_for_;
  mutable int throws_ = 0;
  mutable int calls_ = 0;
};

// Fixture in two steps: `SetUp` builds the runtime, index and sync state, and `start` launches the
// workers. The gap lets a derived fixture or a test set the opener, picker, program folder and
// waits, which are read in `start`.
class JobsBench : public ::testing::Test {
 public:
  test_support::TempDir base;
  // A derived fixture may point this elsewhere, provided it does so before calling
  // `JobsBench::SetUp`, which opens the index there.
  fs::path data = base.path() / "data";
  std::unique_ptr<holvane_server::runtime::Runtime> runtime;
  std::shared_ptr<holvane_server::index::Index> index;
  std::shared_ptr<TestDisk> disk = std::make_shared<TestDisk>();
  std::shared_ptr<holvane_server::sync::SyncContext> sync;
  jobs::PendingJobs pending;
  Recorder recorder;
  std::unique_ptr<jobs::Workers> workers;

  // Settings a test may change before `start`.
  std::shared_ptr<const holvane_core::ports::FolderOpener> opener;
  std::shared_ptr<const holvane_core::ports::FolderPicker> picker;
  std::optional<fs::path> program_folder;
  jobs::Clock::duration open_folder_wait = std::chrono::seconds(5);
  jobs::Clock::duration probe_timeout = std::chrono::seconds(10);

  void SetUp() override {
    ::chmod(base.path().c_str(), 0755);
    // Does not fail when the folder already exists, so a derived fixture may have made it.
    fs::create_directory(data);
    auto rt = holvane_server::runtime::Runtime::start({.workers = 2, .short_io = 1, .long_work = 1});
    ASSERT_TRUE(rt.has_value());
    runtime = std::move(*rt);
    auto opened = holvane_server::index::Index::open(data);
    ASSERT_TRUE(opened.has_value());
    index = *opened;
    auto shared = holvane_server::sync::Shared::make({.data_folder = data,
                                                      .program_folder = std::nullopt,
                                                      .index = index,
                                                      .disk = disk,
                                                      .short_io = runtime->short_io_pool(),
                                                      .long_work = runtime->long_work_pool()},
                                                     std::make_shared<holvane_server::folder::LearnedMounts>(data));
    sync = std::make_shared<holvane_server::sync::SyncContext>(shared);
  }

  void start() {
    auto started = jobs::Workers::start({.runtime = runtime->io().get_executor(),
                                         .data_folder = data,
                                         .program_folder = program_folder,
                                         .sync = sync,
                                         .disk = disk,
                                         .opener = opener,
                                         .picker = picker,
                                         .pending = pending,
                                         .post = recorder.post(),
                                         .open_folder_wait = open_folder_wait,
                                         .probe_timeout = probe_timeout});
    // When this fails, `workers` stays null, and `TearDown` allows for that.
    ASSERT_TRUE(started.has_value());
    workers = std::move(*started);
  }

  jobs::Background background() { return workers->background(); }

  // All jobs done: every token has come back.
  bool all_done(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Once this returns true, the events can be read too, since the recorder stores them before
    // releasing their tokens.
    return test_support::eventually([&] { return pending.count() == 0; }, limit);
  }

  void TearDown() override {
    // The workers stop first, as their jobs use the index and the runtime. A test may have shut
    // them down already, so a second shutdown has to be harmless.
    if (workers) workers->shutdown();
    index->close();
    if (runtime) runtime->shutdown_background();
  }
};

}  // namespace jobs_test

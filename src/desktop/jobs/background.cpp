/*
 * Starts background work from the UI thread and brings the results back through Post. A job takes
 * a token from the pending jobs when it is launched, and the token travels with it until it is
 * posted with an event or handed back. Work whose ending has to be told apart goes through
 * race_blocking, which gets the pool, an optional time limit and a second closure that receives
 * how the work ended. Measurements and archive runs go over channels to two dedicated threads
 * instead. Workers owns the pool, the channels and those threads, and gives launchers copies of
 * the shared handles.
 */
#include "desktop/jobs/background.hpp"

#include <sys/stat.h>

#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "core/app/events.hpp"
#include "desktop/jobs/archive_worker.hpp"
#include "desktop/jobs/measure.hpp"
#include "desktop/jobs/pick.hpp"
#include "server/index.hpp"
#include "server/sync/shared.hpp"

namespace holvane_desktop::jobs {

namespace asio = boost::asio;
namespace log = holvane_base::log;
namespace event = holvane_core::app::event;

namespace {

constexpr std::string_view kTarget = "holvane_desktop::shell";
constexpr int64_t kTooLongListed = 20;  // the paths one alert lists

// Ties a device to the hung set while its probe is inside the port's call.
class HungProbe {
 public:
  HungProbe(std::string device_id, std::shared_ptr<HungProbes> set) : device_id_(std::move(device_id)), set_(std::move(set)) {}
  // Empties the source's set pointer, so the guard can travel through several closures and still
  // leave the set once; a moved-from guard does nothing when destroyed.
  HungProbe(HungProbe&& other) noexcept : device_id_(std::move(other.device_id_)), set_(std::exchange(other.set_, nullptr)) {}
  HungProbe& operator=(HungProbe&&) = delete;
  ~HungProbe() {
    if (set_) set_->leave(device_id_);
  }

 private:
  std::string device_id_;
  std::shared_ptr<HungProbes> set_;
};

// Why a folder could not be opened.
struct OpenFailure {
  std::string_view reason;            // "not_a_folder" or "launch_failed"
  std::optional<std::string> detail;  // the port's error text
};

std::optional<OpenFailure> open_in_file_manager(const std::filesystem::path& folder,
                                                const holvane_core::ports::FolderOpener& opener) {
  const std::string& text = folder.native();
  struct stat st;
  // A relative path such as "Downloads" is refused before the disk is touched. stat follows
  // symbolic links, so a link to a directory passes.
  if (text.empty() || text.front() != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return OpenFailure{"not_a_folder", std::nullopt};
  }
  if (auto opened = opener.open(folder); !opened) return OpenFailure{"launch_failed", std::move(opened.error())};
  return std::nullopt;
}

}  // namespace

void Background::open_folder(const DeviceId& device_id, const std::filesystem::path& folder) {
  // Checked before a token is taken, so there is nothing to hand back on this path.
  if (!parts_.opener) {
    log::debug(kTarget, "a folder link was clicked without a file manager integration");
    return;
  }
  asio::post(parts_.runtime, [runtime = parts_.runtime, pool = parts_.pool, opener = parts_.opener, wait = parts_.open_folder_wait,
                              post = parts_.post, device_id, folder, token = parts_.pending.take()]() mutable {
    auto work = [opener = std::move(opener), folder]() { return open_in_file_manager(folder, *opener); };
    auto done = [wait, post = std::move(post), device_id = std::move(device_id), folder,
                 token = std::move(token)](Finished<std::optional<OpenFailure>> finished) mutable {
      std::optional<OpenFailure> failure;
      switch (finished.how) {
        case Ended::Answered:
          failure = std::move(*finished.value);
          if (!failure) log::debug(kTarget, "opened a download folder in the file manager", {{"device_id", device_id.str()}});
          break;
        // Leaves failure empty, so a slow start ends like a success: the token goes back and no
        // event is posted.
        case Ended::TimedOut:
          log::debug(kTarget, "the file manager is still starting; counted as opened",
                     {{"device_id", device_id.str()}, {"wait", log::DisplayText{duration_text(wait)}}});
          break;
        case Ended::Failed:
          log::error(kTarget, "opening a download folder panicked");
          failure = OpenFailure{"launch_failed", std::nullopt};
          break;
        case Ended::NotRun:
          log::info(kTarget, "opening a download folder was not run");
          failure = OpenFailure{"launch_failed", std::nullopt};
          break;
      }
      if (!failure) {
        post.hand_back(std::move(token));
        return;
      }
      // The info line carries the device and the reason; the path itself is logged at debug level.
      log::info(kTarget, "cannot open a download folder in the file manager",
                {{"device_id", device_id.str()}, {"reason", failure->reason}});
      if (failure->detail) {
        log::debug(kTarget, "the folder that could not be opened", {{"path", folder}, {"detail", *failure->detail}});
      } else {
        log::debug(kTarget, "the folder that could not be opened", {{"path", folder}});
      }
      post.post(event::FolderOpenFailed{std::move(folder)}, std::move(token));
    };
    race_blocking<std::optional<OpenFailure>>(runtime, *pool, wait, std::move(work), std::move(done));
  });
}

void Background::probe(const DeviceId& device_id, const std::filesystem::path& folder, uint64_t generation) {
  JobToken token = parts_.pending.take();
  event::ProbeAbandoned unanswered{device_id, generation};
  // A device stays in the set while an earlier probe is still inside the disk call. Refusing here
  // keeps a dead mount from tying up another pool thread with every new probe.
  if (!parts_.hung_probes->enter(device_id.str())) {
    parts_.post.post(std::move(unanswered), std::move(token));
    return;
  }
  // Created right after enter succeeds, so the device leaves the set on whichever path the
  // closures are destroyed, even when the work is never run.
  HungProbe hung(device_id.str(), parts_.hung_probes);
  asio::post(parts_.runtime, [runtime = parts_.runtime, pool = parts_.pool, disk = parts_.disk, timeout = parts_.probe_timeout,
                              post = parts_.post, hung = std::move(hung), folder, unanswered = std::move(unanswered),
                              token = std::move(token)]() mutable {
    // The work owns the guard, not the done closure, so a timeout does not free the device. With
    // the default 10 s limit and a call that hangs for 60 s, ProbeAbandoned is posted at 10 s, a
    // probe asked for at 30 s is abandoned at once, and one asked for after 60 s can run again.
    // The optional lets the guard end before the closure does.
    auto work = [hung = std::optional<HungProbe>(std::move(hung)), disk = std::move(disk), folder]() mutable {
      std::optional<holvane_core::ports::DiskSpace> space = disk->space(folder);
      // A probe requested in response to the answer could otherwise still find its device in the
      // set and be abandoned.
      hung.reset();  // free again before the answer is posted
      return space;
    };
    auto done = [timeout, post = std::move(post), unanswered = std::move(unanswered),
                 token = std::move(token)](Finished<std::optional<holvane_core::ports::DiskSpace>> finished) mutable {
      switch (finished.how) {
        case Ended::Answered:
          // The value is an optional inside an optional: the outer one says that the work
          // answered, the inner one may be empty when the disk gave no figures. An empty inner
          // value gives the same event as the failures below.
          post.post(event::DiskProbed{*finished.value, std::move(unanswered.device_id), unanswered.serial}, std::move(token));
          return;
        case Ended::Failed:
        case Ended::NotRun:
          if (finished.how == Ended::Failed) {
            log::error(kTarget, "probing the free space of a download folder panicked");
          } else {
            log::info(kTarget, "probing the free space of a download folder was not run");
          }
          post.post(event::DiskProbed{std::nullopt, std::move(unanswered.device_id), unanswered.serial}, std::move(token));
          return;
        case Ended::TimedOut:
          log::warn(kTarget, "a disk probe did not answer in time",
                    {{"device_id", unanswered.device_id.str()}, {"timeout", log::DisplayText{duration_text(timeout)}}});
          post.post(std::move(unanswered), std::move(token));
          return;
      }
    };
    race_blocking<std::optional<holvane_core::ports::DiskSpace>>(runtime, *pool, timeout, std::move(work), std::move(done));
  });
}

void Background::load_too_long(const DeviceId& device_id, uint64_t generation, int64_t after) {
  using Rows = std::expected<holvane_core::app::TooLongRows, holvane_server::index::IndexError>;
  asio::post(parts_.runtime, [runtime = parts_.runtime, pool = parts_.pool, sync = parts_.sync, post = parts_.post, device_id,
                              generation, after, token = parts_.pending.take()]() mutable {
    // Runs on a pool thread, so an index error is carried back as a value and logged by the done
    // closure.
    auto work = [sync = std::move(sync), device_id, after]() -> Rows {
      auto sample = sync->shared()->index->too_long_rows(device_id, after, kTooLongListed);
      if (!sample) return std::unexpected(std::move(sample.error()));
      return holvane_core::app::TooLongRows{std::move(sample->paths), sample->count, sample->newest_id};
    };
    auto done = [post = std::move(post), device_id = std::move(device_id), generation,
                 token = std::move(token)](Finished<Rows> finished) mutable {
      if (finished.how == Ended::NotRun) {
        log::info(kTarget, "reading the long paths of a device was not run");
      } else if (finished.how != Ended::Answered) {
        log::error(kTarget, "reading the long paths of a device panicked");
      } else if (!*finished.value) {
        const std::string error = finished.value->error().display();
        log::warn(kTarget, "cannot read the long paths of a device",
                  {{"device_id", device_id.str()}, {"error", log::ErrorText{error}}});
      } else {
        // Success posts the token with the event and returns; the other branches fall through to
        // hand_back, so the token is given up once on either way.
        post.post(event::TooLongRowsLoaded{std::move(device_id), std::move(**finished.value), generation}, std::move(token));
        return;
      }
      post.hand_back(std::move(token));
    };
    // No time limit is passed: the index read may take as long as it needs.
    race_blocking<Rows>(runtime, *pool, std::nullopt, std::move(work), std::move(done));
  });
}

void Background::forget_too_long(const DeviceId& device_id, int64_t up_to) {
  // Goes straight to the pool, since there is no result to post and no deadline to watch. A
  // failure is logged, and the token is handed back either way.
  parts_.pool->post([sync = parts_.sync, post = parts_.post, device_id, up_to, token = parts_.pending.take()]() mutable {
    if (auto forgotten = sync->shared()->index->forget_too_long(device_id, up_to); !forgotten) {
      const std::string error = forgotten.error().display();
      log::warn(kTarget, "cannot forget the long paths of a device", {{"device_id", device_id.str()}, {"error", log::ErrorText{error}}});
    }
    post.hand_back(std::move(token));
  });
}

void Background::forget(const DeviceId& device_id, const std::optional<std::filesystem::path>& folder) {
  parts_.pool->post([sync = parts_.sync, post = parts_.post, device_id, folder, token = parts_.pending.take()]() mutable {
    if (auto forgotten = sync->forget_device(device_id, folder); !forgotten) {
      const std::string error = forgotten.error().display();
      log::warn(kTarget, "cannot forget the received files of a removed device",
                {{"device_id", device_id.str()}, {"error", log::ErrorText{error}}});
    }
    post.hand_back(std::move(token));
  });
}

void Background::pick(const DeviceId& device_id, const std::string& title, const std::string& parent) {
  // Built before the picker is checked because the reply holds the token and answers when its last
  // owner drops it. Returning early therefore still completes the job.
  auto reply = std::make_shared<PickReply>(parts_.pool, device_id, parts_.data_folder, parts_.program_folder,
                                           parts_.sync->shared()->learned_mounts, parts_.post, parts_.pending.take());
  if (!parts_.picker) return;  // the reply goes unanswered: no folder
  // The port's reply is copyable; the shared reply still answers once, and when its last copy
  // goes unanswered it posts that no folder was chosen.
  parts_.picker->pick(title, parent, [reply = std::move(reply)](std::optional<std::filesystem::path> folder) { (*reply)(std::move(folder)); });
}

void Background::measure(const DeviceId& device_id, const std::filesystem::path& folder, uint64_t generation) {
  // Recorded before sending, because the walker shares this record from another thread. In the
  // other order it could take the request for generation 7 while 6 still stood as the newest.
  parts_.newest_walks->record(device_id.str(), generation);
  parts_.walks.send(Walk{device_id, folder, parts_.pending.take(), generation});
}

void Background::archive(holvane_core::archive::ArchiveJob job) {
  parts_.archives.send(Archive{std::move(job), parts_.pending.take()});
}

// --- Workers ---------------------------------------------------------------------------------

// A worker thread whose end can be awaited with a bound.
struct Workers::Thread {
  std::thread thread;
  // Becomes ready when the body is done. std::thread::join has no timed form, so this future is
  // what gives the wait its bound.
  std::future<void> ended;

  static std::unique_ptr<Thread> start(std::string_view name, std::move_only_function<void()> body) {
    auto self = std::make_unique<Thread>();
    std::promise<void> ended;
    self->ended = ended.get_future();
    self->thread = std::thread([name = std::string(name), body = std::move(body), ended = std::move(ended)]() mutable {
      // Linux takes at most 15 characters plus the terminator and rejects longer names outright,
      // hence the cut. "holvane-measure" and "holvane-archive" have exactly 15.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        // An exception leaving a thread function would terminate the process; catching it also
        // makes sure that the end is signalled below.
        body();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
      // Destroys what the body captured, such as its channel receiver, before the end is
      // signalled. Otherwise join could see the signal and then wait without a bound for those
      // destructors.
      body = nullptr;
      ended.set_value();
    });
    return self;
  }

  // Joins the thread when it ends within `until`; otherwise leaves it and counts it.
  bool join(Clock::time_point until) {
    if (!thread.joinable()) return true;
    if (ended.wait_until(until) == std::future_status::ready) {
      thread.join();
      return true;
    }
    holvane_server::runtime::count_straggler();
    // Destroying a std::thread that is still joinable calls std::terminate, so a thread that
    // missed the deadline has to be let go.
    thread.detach();
    return false;
  }
};

Workers::Workers(Parts parts) : parts_(std::move(parts)) {}

std::expected<std::unique_ptr<Workers>, holvane_base::IoError> Workers::start(Parts parts) {
  std::unique_ptr<Workers> w(new Workers(std::move(parts)));
  w->pool_ = ElasticPool::start("holvane-jobs");
  auto [walks, walk_receiver] = channel<Walk>();
  auto [archives, archive_receiver] = channel<Archive>();
  w->walks_ = std::move(walks);
  w->archives_ = std::move(archives);
  try {
    // The captures are evaluated here on the calling thread and hold no pointer to the Workers
    // object, so a thread detached at shutdown does not reach back into it.
    w->walker_ = Thread::start("holvane-measure", [inputs = WalkInputs{w->parts_.sync->shared()->learned_mounts, w->parts_.program_folder,
                                                                       w->newest_walks_},
                                                   receiver = std::move(walk_receiver), post = w->parts_.post]() mutable {
      walk_folders(std::move(inputs), std::move(receiver), std::move(post));
    });
    w->archiver_ = Thread::start("holvane-archive", [post = w->parts_.post, receiver = std::move(archive_receiver),
                                                     shared = w->parts_.sync->shared()]() mutable {
      archive_folders(std::move(post), std::move(receiver), std::move(shared));
    });
  } catch (const std::system_error& e) {
    // The first thread may already be running when the second fails to start; closing the channels
    // lets it end.
    w->shutdown();
    // An error code of 0 would read as success, so EAGAIN stands in for it.
    return std::unexpected(holvane_base::IoError::from_errno(e.code().value() != 0 ? e.code().value() : EAGAIN));
  }
  return w;
}

Workers::~Workers() { shutdown(); }


Background Workers::background() const {
  // Every launcher gets the same hung set, newest record and channels, so a probe started by one
  // batch is seen by the next.
  return Background(Background::Parts{
      .runtime = parts_.runtime,
      .pool = pool_,
      .data_folder = parts_.data_folder,
      .program_folder = parts_.program_folder,
      .open_folder_wait = parts_.open_folder_wait,
      .probe_timeout = parts_.probe_timeout,
      .disk = parts_.disk,
      .opener = parts_.opener,
      .picker = parts_.picker,
      .hung_probes = hung_probes_,
      .sync = parts_.sync,
      .walks = walks_,
      .newest_walks = newest_walks_,
      .archives = archives_,
      .pending = parts_.pending,
      .post = parts_.post,
  });
}

bool Workers::shutdown(std::chrono::milliseconds bound) {
  // The destructor calls this again after an explicit shutdown; the stored result keeps stragglers
  // from being counted twice.
  if (ended_) return *ended_;
  if (parts_.picker) parts_.picker->close();
  // A launcher still held elsewhere keeps senders: close the channels for all of them.
  walks_.close();
  archives_.close();
  walks_.reset();
  archives_.reset();
  // One deadline covers all the waits instead of a full bound for each. With a bound of 2000 ms
  // and a walker that ends after 1500, the archiver and the pool share the remaining 500.
  const Clock::time_point until = Clock::now() + bound;
  bool all = true;
  for (auto* t : {walker_.get(), archiver_.get()}) {
    // Either pointer is null when start failed before that thread was created. A late worker does
    // not stop the loop, so the other one is still joined or counted.
    if (t && !t->join(until)) all = false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // The time left is negative once the deadline has passed; it is raised to 0 so that the pool is
  // still shut down, just without further waiting.
  if (pool_ && !pool_->shutdown(std::max(left, std::chrono::milliseconds(0)))) all = false;
  ended_ = all;
  return all;
}

}  // namespace holvane_desktop::jobs

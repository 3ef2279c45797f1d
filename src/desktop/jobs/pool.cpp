/*
 * Runs queued jobs on threads that are started on demand up to a limit and end after idling.
 * Posting starts a thread only when the idle ones cannot cover the queue. A thread cannot join
 * itself, so it leaves its handle in a list that a later post or the shutdown joins. The state is
 * shared by the pool and its threads, and so outlives the pool for a thread still running.
 */
#include "desktop/jobs/pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/panic.hpp"

namespace holvane_desktop::jobs {

struct ElasticPool::State : std::enable_shared_from_this<State> {
  std::string name;
  unsigned max_threads = 1;
  std::chrono::milliseconds idle_time{};

  std::mutex mutex;
  std::condition_variable work;      // a job queued, or stopping
  std::condition_variable finished;  // a thread ended
  std::deque<Job> jobs;
  // Threads waiting for work, including those notified but not yet awake.
  unsigned idle = 0;
  bool stopping = false;
  // Empty until a shutdown has finished, then its result.
  std::optional<bool> ended;
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> live;
  std::vector<std::thread> done;  // ended threads still to be joined

  // Takes the ended threads for joining outside the lock.
  std::vector<std::thread> take_done() {
    std::vector<std::thread> out;
    out.swap(done);
    return out;
  }

  void run(uint64_t id) {
    // Linux takes at most 15 characters and refuses a longer name outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      // False only when the idle time has passed with the queue still empty; a job queued at the
      // last moment is still taken.
      const bool ready = work.wait_for(lock, idle_time, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping || !ready) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        holvane_base::report_caught(std::current_exception());
      }
      // Destroyed before the lock is taken again, as its destructor may post to this pool and the
      // mutex is not recursive.
      job = nullptr;
      lock.lock();
    }
    auto self = live.find(id);
    // The entry is missing when a shutdown gave up waiting and detached this thread.
    if (self != live.end()) {
      done.push_back(std::move(self->second));
      live.erase(self);
    }
    finished.notify_all();
  }
};

ElasticPool::ElasticPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<ElasticPool> ElasticPool::start(std::string thread_name, unsigned max_threads, std::chrono::milliseconds idle) {
  auto state = std::make_shared<State>();
  state->name = std::move(thread_name);
  // With a limit of 0 no thread would ever start.
  state->max_threads = max_threads == 0 ? 1 : max_threads;
  state->idle_time = idle;
  return std::shared_ptr<ElasticPool>(new ElasticPool(std::move(state)));
}

ElasticPool::~ElasticPool() { shutdown(holvane_server::runtime::kShutdownBound); }

bool ElasticPool::post(Job job) {
  std::vector<std::thread> ended;
  bool accepted = false;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->take_done();
    if (!state_->stopping) {
      state_->jobs.push_back(std::move(job));
      accepted = true;
      // With one idle thread, a first quick post sees 1 job and relies on it; a second sees 2 > 1
      // and starts another thread, below the limit.
      if (state_->jobs.size() > state_->idle && state_->live.size() < state_->max_threads) {
        const uint64_t id = state_->next_id++;
        try {
          // The new thread first waits for the mutex held here, so its entry in `live` exists
          // before it can look for it.
          state_->live.emplace(id, std::thread([state = state_, id] { state->run(id); }));
        } catch (const std::system_error&) {
          // If other threads live, the job stays queued for them. With none left to run it, it is
          // taken back and refused.
          if (state_->live.empty()) {
            job = std::move(state_->jobs.back());
            state_->jobs.pop_back();
            accepted = false;
          }
        }
      }
      state_->work.notify_one();
    }
  }
  for (std::thread& t : ended) t.join();
  job = nullptr;  // outside the lock: destroying a job may post its outcome
  return accepted;
}

unsigned ElasticPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<unsigned>(state_->live.size());
}

bool ElasticPool::shutdown(std::chrono::milliseconds bound) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return *state_->ended;
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
  }
  // Cleared outside the lock, since a dropped job's destructor may post; such a post finds the
  // pool stopping and is refused.
  dropped.clear();
  std::vector<std::thread> ended;
  std::vector<std::thread> stuck;
  bool all_ended;
  {
    std::unique_lock lock(state_->mutex);
    // A running job is not interrupted, only waited for up to `bound`.
    all_ended = state_->finished.wait_for(lock, bound, [&] { return state_->live.empty(); });
    for (auto& [id, t] : state_->live) {
      holvane_server::runtime::count_straggler();
      stuck.push_back(std::move(t));
    }
    state_->live.clear();
    ended = state_->take_done();
    state_->ended = all_ended;
  }
  // These threads have already left their loop, so joining them is short.
  for (std::thread& t : ended) t.join();
  for (std::thread& t : stuck) t.detach();  // each holds the state; the process ends through _exit
  return all_ended;
}

}  // namespace holvane_desktop::jobs

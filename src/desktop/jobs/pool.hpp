// The desktop jobs' own blocking pool: threads made on demand up to a cap, idle ones retire, so a
// job that hangs (statvfs on a dead mount, a launcher that never exits) holds one thread and never
// the server's pools. Shutdown is bounded: threads still busy at the bound are left to end on their
// own and counted as stragglers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/runtime.hpp"

namespace holvane_desktop::jobs {

using holvane_server::runtime::Job;

inline constexpr unsigned kPoolThreads = 64;
inline constexpr std::chrono::seconds kPoolIdle{10};

class ElasticPool {
 public:
  static std::shared_ptr<ElasticPool> start(std::string thread_name, unsigned max_threads = kPoolThreads,
                                            std::chrono::milliseconds idle = kPoolIdle);

  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;
  ~ElasticPool();  // shutdown(kShutdownBound)

  // Queues `job`, starting a thread when none is free and the cap allows. False once shutdown has
  // begun or when no thread can be made and none runs; the job is then destroyed here unrun.
  bool post(Job job);

  // Threads alive now (for tests).
  unsigned threads() const;

  // Stops taking jobs, destroys the queued ones unrun and waits up to `bound` for the running
  // ones. False when some were still running at the bound: they are counted as stragglers and left
  // to end on their own. Later calls do nothing and give the first result.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  struct State;
  explicit ElasticPool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace holvane_desktop::jobs

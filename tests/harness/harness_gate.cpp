/*
 * Stands between the server's threads and the core: lookups are answered from a locked copy of the
 * device list, and notifications become core events posted to the UI loop. A notification prints
 * its line after posting, whether or not an event came of it. Pair and unpair requests return a
 * pending wait that the core's handling, a timer or a dropped closure completes, whichever comes
 * first. `pending_pairs_` belongs to the UI thread and has no lock, while the device map and the
 * merge state each have their own mutex.
 */
#include "harness_gate.hpp"

#include <unistd.h>

#include <climits>

#include <boost/asio/steady_timer.hpp>

#include "base/utf8.hpp"
#include "core/protocol.hpp"
#include "output.hpp"
#include "support.hpp"

namespace holvane_harness {

using holvane_core::protocol::fingerprint_hex;
using holvane_core::protocol::device::PairOutcome;
using holvane_core::registry::DeviceId;

// The buffer is zeroed and one byte longer than the size passed on, so the name is terminated even
// when `gethostname` fills all the space. Bytes that aren't valid UTF-8 are converted lossily,
// since the name goes out as text.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return holvane_base::utf8::from_lossy(name);
}

namespace {

PairOutcome unavailable() { return PairOutcome{PairOutcome::Unavailable{}}; }

}  // namespace

HarnessGate::HarnessGate(std::shared_ptr<UiLoop> loop, boost::asio::any_io_executor timers, std::function<void(app::Event)> deliver,
                         std::string desktop_name, WaitLimits limits)
    : loop_(std::move(loop)),
      timers_(std::move(timers)),
      deliver_(std::move(deliver)),
      desktop_name_(std::move(desktop_name)),
      limits_(limits) {}

// Builds the new map before taking the lock, so readers wait only for the move. The whole list is
// replaced, so a device missing from `entries` is no longer admitted. If a fingerprint occurs
// twice, `emplace` keeps the first entry.
void HarnessGate::replace(const std::vector<app::GateEntry>& entries) {
  std::map<gate::Fingerprint, gate::GateDevice> map;
  for (const app::GateEntry& e : entries) map.emplace(e.fingerprint, gate::GateDevice{e.id.str(), e.folder, e.paused});
  std::unique_lock lock(map_mutex_);
  map_ = std::move(map);
}

// `build` runs on the UI thread when the closure's turn comes, not in the caller. An empty result
// means there is nothing to tell the core.
bool HarnessGate::post(std::function<std::optional<app::Event>()> build) {
  return loop_->post([deliver = deliver_, build = std::move(build)] {
    if (auto event = build()) deliver(std::move(*event));
  });
}

// Races a timer against the real answer. `complete` reports whether this call was the one that
// answered, so `then` runs only after a true timeout, not when the answer came earlier or the
// timer was cancelled.
template <class T>
void HarnessGate::limit(gate::Answer<T> answer, std::chrono::milliseconds limit, T fallback, std::function<void()> then) {
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_, limit);
  // The handler keeps the timer alive; a runtime that stops first destroys both unrun.
  timer->async_wait([timer, answer = std::move(answer), fallback = std::move(fallback), then = std::move(then)](
                        const boost::system::error_code& ec) mutable {
    if (!ec && answer.complete(std::move(fallback)) && then) then();
  });
}

gate::Pending<PairOutcome> HarnessGate::pair(holvane_core::protocol::device::ValidPairRequest request,
                                             const gate::Fingerprint& fingerprint) {
  // Ids start at 1 and are taken atomically, because requests can arrive on several threads at
  // once.
  const uint64_t id = next_pair_id_.fetch_add(1);
  // Holds the gate weakly: a wait or a timer that outlives the gate then finds nothing to
  // withdraw, and doesn't keep it alive.
  const auto withdraw_later = [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->withdraw(id);
  };
  auto [pending, answer] = gate::make_pending<PairOutcome>(withdraw_later);
  // Refused by an ended loop, the closure is destroyed here and the wait ends Unavailable at once.
  const bool posted = loop_->post([this, id, request = std::move(request), fingerprint, settle = Settle(answer, unavailable())]() mutable {
    // The entry must exist before the event is delivered, because the core may answer during that
    // very call, and `answer_pair` would find no request to complete.
    pending_pairs_.insert_or_assign(id, std::move(settle));
    deliver_(app::event::PairAttempt{std::move(request), fingerprint, wall_now(), fresh_token(), fresh_device_id(), id});
  });
  // The timer shares the answer with the entry in `pending_pairs_`. With the default limit, 65,000
  // ms without an answer ends the wait as Unavailable and withdraws the request from the core. If
  // the loop refused the closure, no timer is needed.
  if (posted) limit(std::move(answer), limits_.pair, unavailable(), withdraw_later);
  return std::move(pending);
}

// Erasing the entry destroys its Settle, which completes with Unavailable unless an answer came
// first. The core is told after that, on the same thread, so an answer it gives to this id finds
// no entry.
void HarnessGate::withdraw(uint64_t pending_id) {
  loop_->post([this, pending_id] {
    pending_pairs_.erase(pending_id);
    deliver_(app::event::PairAbandoned{pending_id});
  });
}

// Extracting the entry makes the answer one-shot: a second or late answer for the same id finds
// nothing and is dropped.
void HarnessGate::answer_pair(uint64_t pending_id, PairOutcome outcome) {
  auto node = pending_pairs_.extract(pending_id);
  if (!node.empty()) node.mapped().complete(std::move(outcome));
}

// Destroying each Settle completes its wait with the Unavailable fallback.
void HarnessGate::drop_pending_pairs() { pending_pairs_.clear(); }

bool HarnessGate::is_paired(const gate::Fingerprint& fingerprint) {
  std::shared_lock lock(map_mutex_);
  return map_.contains(fingerprint);
}

// Returns a copy, since `replace` may swap the map as soon as the lock is released.
std::optional<gate::GateDevice> HarnessGate::device(const gate::Fingerprint& fingerprint) {
  std::shared_lock lock(map_mutex_);
  const auto it = map_.find(fingerprint);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void HarnessGate::seen(const gate::Fingerprint& fingerprint) {
  const std::optional<gate::GateDevice> known = device(fingerprint);
  const Line line{{"event", "seen"}, {"device_id", known ? known->device_id : std::string()}, {"fingerprint", fingerprint_hex(fingerprint)}};
  bool first = false;
  {
    std::lock_guard lock(merge_mutex_);
    // Only the report that inserts the fingerprint posts an event; others that arrive while it
    // waits are covered by it.
    first = seen_waiting_.insert(fingerprint).second;
  }
  const auto build = [this, fingerprint]() -> std::optional<app::Event> {
    {
      std::lock_guard lock(merge_mutex_);
      // The mark is removed before the event is built, so a report arriving from here on posts a
      // new one. The time in the event is that of handling, not of the report.
      seen_waiting_.erase(fingerprint);
    }
    return app::event::Seen{fingerprint, wall_now()};
  };
  // A refused post will never run `build`, so the mark is taken back here; otherwise later reports
  // would count as merged into an event that doesn't exist.
  if (first && !post(build)) {
    std::lock_guard lock(merge_mutex_);
    seen_waiting_.erase(fingerprint);
  }
  print_line(line);
}

// Acknowledged once the core has handled the request, whatever it did with it, as the desktop
// acknowledges; the `unpaired` line comes first.
gate::Pending<gate::UnpairOutcome> HarnessGate::unpair(const gate::Fingerprint& fingerprint) {
  // Looked up before posting, because handling the event can take the device out of the map, and
  // the line still has to name it.
  const std::optional<gate::GateDevice> known = device(fingerprint);
  Line line{{"event", "unpaired"}, {"device_id", known ? known->device_id : std::string()}, {"fingerprint", fingerprint_hex(fingerprint)}};
  auto [pending, answer] = gate::make_pending<gate::UnpairOutcome>();
  const bool posted =
      loop_->post([this, fingerprint, line = std::move(line), settle = Settle(answer, gate::UnpairOutcome::Failed)] {
        deliver_(app::event::Unpair{fingerprint});
        print_line(line);
        settle.complete(gate::UnpairOutcome::Acknowledged);
      });
  // No `then` is passed: a timeout ends the wait as Failed but withdraws nothing, so an Unpair
  // still in the queue reaches the core when its turn comes.
  if (posted) limit(std::move(answer), limits_.unpair, gate::UnpairOutcome::Failed, {});
  return std::move(pending);
}

void HarnessGate::sync_opened(std::string device_id, uint64_t serial, uint64_t expected) {
  const Line line{{"event", "sync_opened"}, {"device_id", device_id}, {"serial", serial}, {"expected", expected}};
  // The id is parsed on the UI thread. One that doesn't parse yields no event, though its line is
  // printed all the same.
  post([device_id, serial, expected]() -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::SyncOpened{std::move(*id), wall_now(), serial, expected};
  });
  print_line(line);
}

void HarnessGate::file_received(std::string device_id, uint64_t serial, uint64_t still_expected) {
  const Line line{{"event", "file_received"}, {"device_id", device_id}, {"serial", serial}, {"still_expected", still_expected}};
  auto key = std::make_pair(std::move(device_id), serial);
  bool first = false;
  {
    std::lock_guard lock(merge_mutex_);
    // Keeps only the latest count for each session. Reports of 3, 2 and 1 that arrive before the
    // UI thread gets there print three lines, but post one event, which carries 1.
    first = received_waiting_.insert_or_assign(key, still_expected).second;
  }
  const auto build = [this, key]() -> std::optional<app::Event> {
    uint64_t left = 0;
    {
      std::lock_guard lock(merge_mutex_);
      // Taking the count out under the lock means that a later report inserts a new entry and
      // posts again. The lock is released before the core runs.
      auto node = received_waiting_.extract(key);
      if (node.empty()) return std::nullopt;
      left = node.mapped();
    }
    auto id = DeviceId::parse(key.first);
    if (!id) return std::nullopt;
    return app::event::FileReceived{std::move(*id), wall_now(), key.second, left};
  };
  if (first && !post(build)) {
    std::lock_guard lock(merge_mutex_);
    received_waiting_.erase(key);
  }
  print_line(line);
}

void HarnessGate::sync_closed(std::string device_id, uint64_t serial) {
  const Line line{{"event", "sync_closed"}, {"device_id", device_id}, {"serial", serial}};
  // Uses the same loop as `file_received`, so a count posted earlier is queued ahead of the close.
  post([device_id, serial]() -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::SyncClosed{std::move(*id), serial};
  });
  print_line(line);
}

void HarnessGate::folder_unavailable(std::string device_id) {
  const Line line{{"event", "folder_unavailable"}, {"device_id", device_id}};
  post([device_id]() -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::FolderUnavailable{std::move(*id)};
  });
  print_line(line);
}

void HarnessGate::disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) {
  const Line line{{"event", "disk_full"}, {"device_id", device_id}, {"folder", folder.native()}, {"free", free}, {"total", total},
                  {"required", required}};
  // `required` appears only in the printed line; the core's event carries the free and total
  // figures.
  post([device_id, folder, free, total]() -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::DiskFull{std::move(*id), folder, free, total, wall_now()};
  });
  print_line(line);
}

void HarnessGate::paths_too_long(std::string device_id) {
  const Line line{{"event", "paths_too_long"}, {"device_id", device_id}};
  post([device_id]() -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::PathsTooLong{std::move(*id)};
  });
  print_line(line);
}

}  // namespace holvane_harness

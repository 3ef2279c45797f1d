/*
 * Brings the server's reports and requests to the shell on the UI thread. Each one becomes a
 * closure on the event loop that looks the shell up by its id, does nothing if it is gone, and
 * otherwise dispatches an event to the core. Pairing and unpairing also return a pending answer,
 * which the UI side, a time limit or a fallback completes, whichever comes first. Frequent reports
 * are merged while one is still queued, through a record that the server's side and the closures
 * share under a mutex.
 */
#include "desktop/shell/gate_bridge.hpp"

#include <array>
#include <functional>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/app/events.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/bridge.hpp"

namespace holvane_desktop::shell::bridge {

namespace app = holvane_core::app;
using holvane_core::registry::DeviceId;

namespace {

PairOutcome unavailable() { return PairOutcome{PairOutcome::Unavailable{}}; }

// A one-shot answer that ends with its fallback when it is dropped unanswered.
template <class T>
class Fallback {
 public:
  Fallback(gate::Answer<T> answer, T fallback) : answer_(std::move(answer)), fallback_(std::move(fallback)) {}
  // The reset is needed because a moved-from optional still counts as filled: without it the
  // source's destructor would complete an answer it no longer owns.
  Fallback(Fallback&& other) noexcept : answer_(std::move(other.answer_)), fallback_(std::move(other.fallback_)) { other.answer_.reset(); }
  Fallback& operator=(Fallback&&) = delete;
  ~Fallback() {
    if (answer_) answer_->complete(std::move(fallback_));
  }
  void send(T value) {
    if (answer_) answer_->complete(std::move(value));
    // Emptied so that the destructor does not complete it again with the fallback.
    answer_.reset();
  }

 private:
  std::optional<gate::Answer<T>> answer_;
  T fallback_;
};

// Completes `answer` with `fallback` after `limit` unless it was answered; then runs `then`.
template <class T>
void limit(const boost::asio::any_io_executor& timers, gate::Answer<T> answer, std::chrono::milliseconds limit, T fallback,
           std::function<void()> then) {
  auto timer = std::make_shared<boost::asio::steady_timer>(timers, limit);
  // The handler keeps the timer alive; a runtime that stops first destroys both unrun.
  timer->async_wait([timer, answer = std::move(answer), fallback = std::move(fallback), then = std::move(then)](
                        const boost::system::error_code& ec) mutable {
    // An aborted wait carries an error code and completes nothing. `then` runs only if this call
    // was the one that gave the answer, and it may be empty.
    if (!ec && answer.complete(std::move(fallback)) && then) then();
  });
}

// Posts a closure that, on the UI thread, builds the event with the shell at hand and dispatches it.
void post_built(uint64_t shell_id, StaticText label, std::move_only_function<std::optional<app::Event>(ShellCell&)> build) {
  // `build` runs on the UI thread, so it may read the shell's state; returning no event means
  // nothing is dispatched. The result of the post is ignored: without an open loop the report is
  // dropped.
  post_closure([shell_id, label, build = std::move(build)]() mutable {
    guarded(label.view(), [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      if (std::optional<app::Event> event = build(*cell)) AppShell::dispatch_inner(cell, std::move(*event));
    });
  });
}

}  // namespace

DeviceId offered_device_id() {
  // Each byte becomes two digits, so 16 bytes give the 32 characters that the parse expects.
  std::array<uint8_t, 16> bytes{};
  holvane_base::random_bytes(bytes);
  // 32 lowercase hexadecimal characters always parse.
  return *DeviceId::parse(holvane_base::hex_lower(bytes));
}

void post_abandon(uint64_t shell_id, uint64_t pair_id) {
  post_closure([shell_id, pair_id] {
    guarded("an abandoned pair attempt", [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      // Removed before the core hears of it, so an answer the core gives later for this id finds
      // no entry and is dropped. An id that was answered already is simply not found.
      AppShell::remove_pending_pair(*cell, pair_id);
      AppShell::dispatch_inner(cell, app::event::PairAbandoned{pair_id});
    });
  });
}

UiBridge::UiBridge(std::string computer_name, std::shared_ptr<GateMap> gate, uint64_t shell_id, boost::asio::any_io_executor timers,
                   WaitLimits limits)
    : computer_name_(std::move(computer_name)), gate_(std::move(gate)), shell_id_(shell_id), timers_(std::move(timers)), limits_(limits) {}

// The answer is held twice: by the reply inside the posted closure and by the timer. The first to
// complete it decides what the phone hears.
gate::Pending<PairOutcome> UiBridge::pair(holvane_core::protocol::device::ValidPairRequest request, const gate::Fingerprint& fingerprint) {
  // fetch_add hands each call its own id, even when several requests arrive at once; the id ties
  // the event, the pending reply and a withdrawal together.
  const uint64_t id = next_pair_id_.fetch_add(1);
  const uint64_t shell_id = shell_id_;
  // A wait the server drops unanswered (the phone left) withdraws the attempt, never polled or not.
  auto [pending, answer] = gate::make_pending<PairOutcome>([shell_id, id] { post_abandon(shell_id, id); });
  if (!event_loop_open()) {
    answer.complete(unavailable());
    // `pending` is a structured binding, which a return statement does not move by itself.
    return std::move(pending);
  }
  const bool posted = post_closure([shell_id, id, request = std::move(request), fingerprint, reply = PairAnswer(answer, [shell_id, id] { post_abandon(shell_id, id); })]() mutable {
    guarded("a pair attempt", [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;  // the reply goes with the closure: "unavailable"
      // Must come before the dispatch: the core may answer within it, and the second pass looks
      // the reply up by this id.
      AppShell::add_pending_pair(*cell, id, std::move(reply));
      const holvane_base::TimePoint now = AppShell::now(*cell);
      AppShell::dispatch_inner(cell, app::event::PairAttempt{std::move(request), fingerprint, now, new_token(), offered_device_id(), id});
    });
  });
  // No timer after a refused post, since the closure and its reply are destroyed by then. When the
  // limit passes first, the attempt is also withdrawn from the shell.
  if (posted) limit<PairOutcome>(timers_, std::move(answer), limits_.pair, unavailable(), [shell_id, id] { post_abandon(shell_id, id); });
  return std::move(pending);
}

gate::Pending<gate::UnpairOutcome> UiBridge::unpair(const gate::Fingerprint& fingerprint) {
  auto [pending, answer] = gate::make_pending<gate::UnpairOutcome>();
  if (!event_loop_open()) {
    answer.complete(gate::UnpairOutcome::Failed);
    return std::move(pending);
  }
  const uint64_t shell_id = shell_id_;
  // Leaving early, throwing, or being destroyed unrun all end in Failed, because the fallback goes
  // with the closure.
  const bool posted = post_closure([shell_id, fingerprint, ack = Fallback(answer, gate::UnpairOutcome::Failed)]() mutable {
    guarded("an unpair request", [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      AppShell::dispatch_inner(cell, app::event::Unpair{fingerprint});
      // Whatever the core did with it: the device is gone either way.
      ack.send(gate::UnpairOutcome::Acknowledged);
    });
  });
  // No follow-up is passed: unlike a pair attempt, this request leaves no entry in the shell to
  // withdraw.
  if (posted) limit<gate::UnpairOutcome>(timers_, std::move(answer), limits_.unpair, gate::UnpairOutcome::Failed, {});
  return std::move(pending);
}

void UiBridge::seen(const gate::Fingerprint& fingerprint) {
  {
    std::lock_guard lock(pending_->mutex);
    // Five requests from one phone before the UI thread gets to the first post lead to a single
    // Seen event.
    if (!pending_->seen.insert(fingerprint).second) return;  // the queued post reports this one too
  }
  const uint64_t shell_id = shell_id_;
  const bool posted = post_closure([pending = pending_, shell_id, fingerprint] {
    {
      std::lock_guard lock(pending->mutex);
      // Erased before the dispatch, so a request that arrives while it runs queues a post of its
      // own instead of being swallowed.
      pending->seen.erase(fingerprint);
    }
    guarded("recording a request", [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      const holvane_base::TimePoint now = AppShell::now(*cell);
      AppShell::dispatch_inner(cell, app::event::Seen{fingerprint, now});
    });
  });
  if (!posted) {
    std::lock_guard lock(pending_->mutex);
    // An entry without a queued post would make later calls for this phone return early.
    pending_->seen.erase(fingerprint);
  }
}

// Merges like `seen`, but keeps the newest number: calls with 7, 6 and 5 files still expected,
// made before the post runs, give one event carrying 5. The key includes the serial, so two
// sessions of one device are not mixed.
void UiBridge::file_received(std::string device_id, uint64_t serial, uint64_t still_expected) {
  auto key = std::make_pair(std::move(device_id), serial);
  {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->received.insert_or_assign(key, still_expected).second) return;  // folded into the queued post
  }
  const uint64_t shell_id = shell_id_;
  const bool posted = post_closure([pending = pending_, shell_id, key] {
    uint64_t newest = 0;
    {
      std::lock_guard lock(pending->mutex);
      // Reading and removing under one lock means a later number either is taken here or finds no
      // entry and queues a new post.
      auto node = pending->received.extract(key);
      if (node.empty()) return;
      newest = node.mapped();
    }
    guarded("recording a received file", [&] {
      std::shared_ptr<ShellCell> cell = find_shell(shell_id);
      if (!cell) return;
      auto id = DeviceId::parse(key.first);
      if (!id) return;
      const holvane_base::TimePoint now = AppShell::now(*cell);
      AppShell::dispatch_inner(cell, app::event::FileReceived{std::move(*id), now, key.second, newest});
    });
  });
  if (!posted) {
    std::lock_guard lock(pending_->mutex);
    pending_->received.erase(key);
  }
}

void UiBridge::sync_opened(std::string device_id, uint64_t serial, uint64_t expected) {
  post_built(shell_id_, "recording a sync session", [device_id = std::move(device_id), serial, expected](ShellCell& cell) -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    // The time is that of the UI thread's turn, not of the server's call.
    return app::event::SyncOpened{std::move(*id), AppShell::now(cell), serial, expected};
  });
}

// Posts run in the order they were queued, so a file reported before the close reaches the core
// before it.
void UiBridge::sync_closed(std::string device_id, uint64_t serial) {
  post_built(shell_id_, "closing a sync session", [device_id = std::move(device_id), serial](ShellCell&) -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::SyncClosed{std::move(*id), serial};
  });
}

void UiBridge::folder_unavailable(std::string device_id) {
  post_built(shell_id_, "reporting an unavailable folder", [device_id = std::move(device_id)](ShellCell&) -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    if (!id) return std::nullopt;
    return app::event::FolderUnavailable{std::move(*id)};
  });
}

// The last parameter has no name and does not reach the event.
void UiBridge::disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t) {
  post_built(shell_id_, "recording a refusal for lack of disk space",
             [device_id = std::move(device_id), folder = std::move(folder), free, total](ShellCell& cell) -> std::optional<app::Event> {
               auto id = DeviceId::parse(device_id);
               if (!id) return std::nullopt;
               return app::event::DiskFull{std::move(*id), folder, free, total, AppShell::now(cell)};
             });
}

void UiBridge::paths_too_long(std::string device_id) {
  post_built(shell_id_, "reporting paths that are too long", [device_id = std::move(device_id)](ShellCell&) -> std::optional<app::Event> {
    auto id = DeviceId::parse(device_id);
    // An id that does not parse ends the report quietly, with no event and no log line.
    if (!id) return std::nullopt;
    return app::event::PathsTooLong{std::move(*id)};
  });
}

}  // namespace holvane_desktop::shell::bridge

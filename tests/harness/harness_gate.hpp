// The harness's pairing gate: the gate map the UI thread rebuilds from the core's gate effect, a
// line on stdout for every notification the server makes, and the core event of each one posted
// to the UI thread. Each line is printed after its event is queued, so a command sent after a
// line is handled after that event. Repeated `seen` and `file_received` reports each print their
// line but are merged into one core event while their notice waits, as the desktop's gate does.
// `pair` and `unpair` hand their request to the core on the UI thread; their waits end with the
// core's answer, or as the desktop's would when none can come (no running loop, the limit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/app/events.hpp"
#include "core/app/gate_entry.hpp"
#include "server/gate.hpp"
#include "ui_loop.hpp"

namespace holvane_harness {

namespace gate = holvane_server::gate;
namespace app = holvane_core::app;

// How long a pair request waits for the core's answer, and an unpair request for its acknowledgement.
struct WaitLimits {
  std::chrono::milliseconds pair{65'000};
  std::chrono::milliseconds unpair{10'000};
};

// A one-shot answer that ends with `fallback` once its last copy goes without an answer, so a
// request whose closure is dropped unrun, or whose entry is dropped, never waits for ever.
template <class T>
class Settle {
 public:
  Settle(gate::Answer<T> answer, T fallback) : state_(std::make_shared<State>(std::move(answer), std::move(fallback))) {}
  bool complete(T value) const { return state_->answer.complete(std::move(value)); }

 private:
  struct State {
    State(gate::Answer<T> a, T f) : answer(std::move(a)), fallback(std::move(f)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { answer.complete(std::move(fallback)); }
    gate::Answer<T> answer;
    T fallback;
  };
  std::shared_ptr<State> state_;
};

class HarnessGate final : public gate::PairingGate, public std::enable_shared_from_this<HarnessGate> {
 public:
  // `deliver` runs on the UI thread with the core event of a notification; the wait limits run
  // as timers on `timers`.
  HarnessGate(std::shared_ptr<UiLoop> loop, boost::asio::any_io_executor timers, std::function<void(app::Event)> deliver,
              std::string desktop_name, WaitLimits limits = {});

  // Called on the UI thread with the core's list of admitted devices.
  void replace(const std::vector<app::GateEntry>& entries);

  // UI thread: the core's answer to the request waiting under `pending_id`; dropped when that
  // request has gone.
  void answer_pair(uint64_t pending_id, holvane_core::protocol::device::PairOutcome outcome);
  // UI thread, at shutdown: every request still waiting ends as Unavailable.
  void drop_pending_pairs();

  gate::Pending<holvane_core::protocol::device::PairOutcome> pair(holvane_core::protocol::device::ValidPairRequest request,
                                                                 const gate::Fingerprint& fingerprint) override;
  std::string desktop_name() override { return desktop_name_; }
  bool is_paired(const gate::Fingerprint& fingerprint) override;
  std::optional<gate::GateDevice> device(const gate::Fingerprint& fingerprint) override;
  void seen(const gate::Fingerprint& fingerprint) override;
  gate::Pending<gate::UnpairOutcome> unpair(const gate::Fingerprint& fingerprint) override;
  void sync_opened(std::string device_id, uint64_t serial, uint64_t expected) override;
  void file_received(std::string device_id, uint64_t serial, uint64_t still_expected) override;
  void sync_closed(std::string device_id, uint64_t serial) override;
  void folder_unavailable(std::string device_id) override;
  void disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) override;
  void paths_too_long(std::string device_id) override;

 private:
  // Posts the event built on the UI thread; false when the loop has ended.
  bool post(std::function<std::optional<app::Event>()> build);
  // Any thread: the request under `pending_id` has gone; the UI thread forgets it and tells the core.
  void withdraw(uint64_t pending_id);
  // Completes `answer` with `fallback` after `limit` unless it was answered; then runs `then`.
  template <class T>
  void limit(gate::Answer<T> answer, std::chrono::milliseconds limit, T fallback, std::function<void()> then);

  std::shared_ptr<UiLoop> loop_;
  boost::asio::any_io_executor timers_;
  std::function<void(app::Event)> deliver_;
  const std::string desktop_name_;
  const WaitLimits limits_;

  std::atomic<uint64_t> next_pair_id_{1};
  // The requests waiting for the core's answer, by pending id; the UI thread's only.
  std::map<uint64_t, Settle<holvane_core::protocol::device::PairOutcome>> pending_pairs_;

  std::shared_mutex map_mutex_;
  std::map<gate::Fingerprint, gate::GateDevice> map_;

  std::mutex merge_mutex_;
  std::set<gate::Fingerprint> seen_waiting_;
  std::map<std::pair<std::string, uint64_t>, uint64_t> received_waiting_;  // latest count per session
};

// This computer's name for the phones: the host name.
std::string host_name();

}  // namespace holvane_harness

// The desktop's answer to the server's gate. Called from the server's tasks on any runtime
// thread, it answers from the shared gate map and the computer's name directly and turns every
// other call into a closure posted to the UI thread, where the event is dispatched into the core.
// `pair` and `unpair` wait on one-shot answers with deadlines; `seen` and `file_received` are
// coalesced so that at most one post per key is queued. It never touches the shell's state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/protocol/device.hpp"
#include "desktop/shell/gate_map.hpp"
#include "desktop/shell/waits.hpp"
#include "server/gate.hpp"

namespace holvane_desktop::shell::bridge {

namespace gate = holvane_server::gate;
using holvane_core::protocol::device::PairOutcome;

// Posts the abandon closure of `pair_id`: on the UI thread the pending entry is removed and
// Event::PairAbandoned dispatched.
void post_abandon(uint64_t shell_id, uint64_t pair_id);

class UiBridge final : public gate::PairingGate {
 public:
  // `timers` runs the deadlines of the waits.
  UiBridge(std::string computer_name, std::shared_ptr<GateMap> gate, uint64_t shell_id, boost::asio::any_io_executor timers,
           WaitLimits limits = {});

  gate::Pending<PairOutcome> pair(holvane_core::protocol::device::ValidPairRequest request, const gate::Fingerprint& fingerprint) override;
  std::string desktop_name() override { return computer_name_; }
  bool is_paired(const gate::Fingerprint& fingerprint) override { return gate_->contains(fingerprint); }
  std::optional<gate::GateDevice> device(const gate::Fingerprint& fingerprint) override { return gate_->device(fingerprint); }
  void seen(const gate::Fingerprint& fingerprint) override;
  gate::Pending<gate::UnpairOutcome> unpair(const gate::Fingerprint& fingerprint) override;
  void sync_opened(std::string device_id, uint64_t serial, uint64_t expected) override;
  void file_received(std::string device_id, uint64_t serial, uint64_t still_expected) override;
  void sync_closed(std::string device_id, uint64_t serial) override;
  void folder_unavailable(std::string device_id) override;
  void disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) override;
  void paths_too_long(std::string device_id) override;

 private:
  struct Coalesced {
    std::mutex mutex;
    std::set<gate::Fingerprint> seen;
    std::map<std::pair<std::string, uint64_t>, uint64_t> received;  // the newest count per session
  };

  const std::string computer_name_;
  const std::shared_ptr<GateMap> gate_;
  const uint64_t shell_id_;
  boost::asio::any_io_executor timers_;
  const WaitLimits limits_;
  std::atomic<uint64_t> next_pair_id_{1};
  const std::shared_ptr<Coalesced> pending_ = std::make_shared<Coalesced>();
};

// A fresh random device id as a pair attempt offers it.
holvane_core::registry::DeviceId offered_device_id();

}  // namespace holvane_desktop::shell::bridge

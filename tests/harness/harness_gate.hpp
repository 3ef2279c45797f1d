// The harness's pairing gate: the gate map the UI thread rebuilds from the core's gate effect, a
// line on stdout for every notification the server makes, and the core event of each one posted
// to the UI thread. Each line is printed after its event is queued, so a command sent after a
// line is handled after that event. Repeated `seen` and `file_received` reports each print their
// line but are merged into one core event while their notice waits, as the desktop's gate does.
#pragma once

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

#include "core/app/events.hpp"
#include "core/app/gate_entry.hpp"
#include "server/gate.hpp"
#include "ui_loop.hpp"

namespace holvane_harness {

namespace gate = holvane_server::gate;
namespace app = holvane_core::app;

class HarnessGate final : public gate::PairingGate {
 public:
  // `deliver` runs on the UI thread with the core event of a notification.
  HarnessGate(std::shared_ptr<UiLoop> loop, std::function<void(app::Event)> deliver, std::string desktop_name);

  // Called on the UI thread with the core's list of admitted devices.
  void replace(const std::vector<app::GateEntry>& entries);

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

  std::shared_ptr<UiLoop> loop_;
  std::function<void(app::Event)> deliver_;
  const std::string desktop_name_;

  std::shared_mutex map_mutex_;
  std::map<gate::Fingerprint, gate::GateDevice> map_;

  std::mutex merge_mutex_;
  std::set<gate::Fingerprint> seen_waiting_;
  std::map<std::pair<std::string, uint64_t>, uint64_t> received_waiting_;  // latest count per session
};

// This computer's name for the phones: the host name.
std::string host_name();

}  // namespace holvane_harness

/*
 * Wraps a pairing gate in another that hands each call on and reports the notifications as JSON
 * lines on stdout. Pairing requests and plain queries go straight through and print nothing. A
 * notification takes three steps: its line is built, the wrapped gate is called, and the line is
 * printed. If the wrapped gate throws, no line appears.
 */
#include "printing_gate.hpp"

#include <string>
#include <utility>

#include "core/protocol.hpp"
#include "output.hpp"

namespace holvane_harness {

namespace gate = holvane_server::gate;
using holvane_core::protocol::fingerprint_hex;
using holvane_core::protocol::device::PairOutcome;

namespace {

class PrintingGate final : public gate::PairingGate {
 public:
  explicit PrintingGate(std::shared_ptr<gate::PairingGate> inner) : inner_(std::move(inner)) {}

  gate::Pending<PairOutcome> pair(holvane_core::protocol::device::ValidPairRequest request, const gate::Fingerprint& fingerprint) override {
    return inner_->pair(std::move(request), fingerprint);
  }
  std::string desktop_name() override { return inner_->desktop_name(); }
  bool is_paired(const gate::Fingerprint& fingerprint) override { return inner_->is_paired(fingerprint); }
  std::optional<gate::GateDevice> device(const gate::Fingerprint& fingerprint) override { return inner_->device(fingerprint); }

  // The device is looked up before the wrapped gate hears of the call, so the line shows what was
  // known when the request came in.
  void seen(const gate::Fingerprint& fingerprint) override {
    const Line line = known("seen", fingerprint);
    inner_->seen(fingerprint);
    print_line(line);
  }
  gate::Pending<gate::UnpairOutcome> unpair(const gate::Fingerprint& fingerprint) override {
    // Looked up first because unpairing may remove the device, and its id could then no longer be
    // found.
    const Line line = known("unpaired", fingerprint);
    auto pending = inner_->unpair(fingerprint);
    // Printed once the pending result is returned, without waiting for it, so the line carries no
    // outcome.
    print_line(line);
    return pending;
  }
  void sync_opened(std::string device_id, uint64_t serial, uint64_t expected) override {
    // Copies the id into the line before the next statement moves it away; the notifications below
    // keep the same order.
    const Line line{{"event", "sync_opened"}, {"device_id", device_id}, {"serial", serial}, {"expected", expected}};
    inner_->sync_opened(std::move(device_id), serial, expected);
    print_line(line);
  }
  void file_received(std::string device_id, uint64_t serial, uint64_t still_expected) override {
    const Line line{{"event", "file_received"}, {"device_id", device_id}, {"serial", serial}, {"still_expected", still_expected}};
    inner_->file_received(std::move(device_id), serial, still_expected);
    print_line(line);
  }
  void sync_closed(std::string device_id, uint64_t serial) override {
    const Line line{{"event", "sync_closed"}, {"device_id", device_id}, {"serial", serial}};
    inner_->sync_closed(std::move(device_id), serial);
    print_line(line);
  }
  void folder_unavailable(std::string device_id) override {
    const Line line{{"event", "folder_unavailable"}, {"device_id", device_id}};
    inner_->folder_unavailable(std::move(device_id));
    print_line(line);
  }
  void disk_full(std::string device_id, std::filesystem::path folder, uint64_t free, uint64_t total, uint64_t required) override {
    // The path goes in as its native bytes, which need not be UTF-8; print_line replaces what JSON
    // cannot carry.
    const Line line{{"event", "disk_full"}, {"device_id", device_id}, {"folder", folder.native()}, {"free", free}, {"total", total},
                    {"required", required}};
    inner_->disk_full(std::move(device_id), std::move(folder), free, total, required);
    print_line(line);
  }
  void paths_too_long(std::string device_id) override {
    const Line line{{"event", "paths_too_long"}, {"device_id", device_id}};
    inner_->paths_too_long(std::move(device_id));
    print_line(line);
  }

 private:
  // The line of a paired phone's request, with its device as the gate knows it now.
  Line known(const char* event, const gate::Fingerprint& fingerprint) {
    // A fingerprint without a device gives an empty device_id, so the key is present either way.
    const std::optional<gate::GateDevice> device = inner_->device(fingerprint);
    return Line{{"event", event}, {"device_id", device ? device->device_id : std::string()}, {"fingerprint", fingerprint_hex(fingerprint)}};
  }

  std::shared_ptr<gate::PairingGate> inner_;
};

}  // namespace

std::shared_ptr<gate::PairingGate> printing_gate(std::shared_ptr<gate::PairingGate> inner) {
  return std::make_shared<PrintingGate>(std::move(inner));
}

}  // namespace holvane_harness

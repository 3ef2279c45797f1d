#include "harness_gate.hpp"

#include <unistd.h>

#include <climits>

#include "base/utf8.hpp"
#include "core/protocol.hpp"
#include "output.hpp"
#include "support.hpp"

namespace holvane_harness {

using holvane_core::protocol::fingerprint_hex;
using holvane_core::protocol::device::PairOutcome;
using holvane_core::registry::DeviceId;

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return holvane_base::utf8::from_lossy(name);
}

HarnessGate::HarnessGate(std::shared_ptr<UiLoop> loop, std::function<void(app::Event)> deliver, std::string desktop_name)
    : loop_(std::move(loop)), deliver_(std::move(deliver)), desktop_name_(std::move(desktop_name)) {}

void HarnessGate::replace(const std::vector<app::GateEntry>& entries) {
  std::map<gate::Fingerprint, gate::GateDevice> map;
  for (const app::GateEntry& e : entries) map.emplace(e.fingerprint, gate::GateDevice{e.id.str(), e.folder, e.paused});
  std::unique_lock lock(map_mutex_);
  map_ = std::move(map);
}

bool HarnessGate::post(std::function<std::optional<app::Event>()> build) {
  return loop_->post([deliver = deliver_, build = std::move(build)] {
    if (auto event = build()) deliver(std::move(*event));
  });
}

gate::Pending<PairOutcome> HarnessGate::pair(holvane_core::protocol::device::ValidPairRequest, const gate::Fingerprint&) {
  auto [pending, answer] = gate::make_pending<PairOutcome>();
  answer.complete(PairOutcome{PairOutcome::Unavailable{}});
  return std::move(pending);
}

bool HarnessGate::is_paired(const gate::Fingerprint& fingerprint) {
  std::shared_lock lock(map_mutex_);
  return map_.contains(fingerprint);
}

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
    first = seen_waiting_.insert(fingerprint).second;
  }
  const auto build = [this, fingerprint]() -> std::optional<app::Event> {
    {
      std::lock_guard lock(merge_mutex_);
      seen_waiting_.erase(fingerprint);
    }
    return app::event::Seen{fingerprint, wall_now()};
  };
  if (first && !post(build)) {
    std::lock_guard lock(merge_mutex_);
    seen_waiting_.erase(fingerprint);
  }
  print_line(line);
}

gate::Pending<gate::UnpairOutcome> HarnessGate::unpair(const gate::Fingerprint&) {
  auto [pending, answer] = gate::make_pending<gate::UnpairOutcome>();
  answer.complete(gate::UnpairOutcome::Failed);
  return std::move(pending);
}

void HarnessGate::sync_opened(std::string device_id, uint64_t serial, uint64_t expected) {
  const Line line{{"event", "sync_opened"}, {"device_id", device_id}, {"serial", serial}, {"expected", expected}};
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
    first = received_waiting_.insert_or_assign(key, still_expected).second;
  }
  const auto build = [this, key]() -> std::optional<app::Event> {
    uint64_t left = 0;
    {
      std::lock_guard lock(merge_mutex_);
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

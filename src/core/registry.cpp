#include "core/registry.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "core/app/gate_entry.hpp"

namespace holvane_core::registry {
namespace {

constexpr uint64_t kMaxStoredSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t kMaxFolderBytes = 4096;

std::unexpected<SnapshotError> invalid(std::string_view key) { return std::unexpected(SnapshotError{SnapshotError::InvalidField{key}}); }

std::expected<Device, SnapshotError> device_of(DeviceRecord& record) {
  namespace device = protocol::device;
  auto id = DeviceId::parse(record.id);
  if (!id) return invalid("id");
  auto name = device::clean_text("name", record.name, device::kNameLimit);
  if (!name) return invalid("name");
  auto model = device::clean_text("model", record.model, device::kModelLimit);
  if (!model) return invalid("model");
  auto version = device::clean_text("android_version", record.android_version, device::kAndroidVersionLimit);
  if (!version) return invalid("android_version");
  if (record.paired_at > kMaxStoredSecs) return invalid("paired_at");
  const auto paired_at = holvane_base::TimePoint::from_secs(static_cast<int64_t>(record.paired_at));

  Fingerprint fingerprint{};
  const auto bytes = holvane_base::from_hex_lower(record.fingerprint);
  if (!bytes || bytes->size() != fingerprint.size()) return std::unexpected(SnapshotError{SnapshotError::MalformedFingerprint{}});
  std::copy(bytes->begin(), bytes->end(), fingerprint.begin());

  std::optional<std::filesystem::path> folder;
  std::optional<uint64_t> folder_size;
  std::optional<archive::ArchivePeriod> archived_through;
  if (record.folder) {
    folder.emplace(std::move(*record.folder));
    if (!is_valid_folder(*folder)) return invalid("folder");
    folder_size = record.folder_size;
    if (record.archived_through) archived_through = archive::ArchivePeriod::parse(*record.archived_through);
  }

  std::optional<holvane_base::TimePoint> last_seen;
  if (record.last_seen && *record.last_seen <= kMaxStoredSecs) {
    last_seen = holvane_base::TimePoint::from_secs(static_cast<int64_t>(*record.last_seen));
  }

  return Device{std::move(*id),   std::move(*name), std::move(*model),     std::move(*version),
                record.kind,      paired_at,        fingerprint,           last_seen,
                std::move(folder), folder_size,     std::move(archived_through)};
}

}  // namespace

std::string SnapshotError::display() const {
  struct Visitor {
    std::string operator()(const UnsupportedVersion& e) const {
      const std::string number = fmt::format("{}", e.version);
      return e.version <= 1 ? "unsupported version " + number : "written by a newer Holvane (version " + number + ")";
    }
    std::string operator()(const MalformedFingerprint&) const { return "a device has a malformed certificate fingerprint"; }
    std::string operator()(const DuplicateFingerprint&) const { return "two devices share one certificate fingerprint"; }
    std::string operator()(const DuplicateId&) const { return "two devices share one id"; }
    std::string operator()(const InvalidField& e) const { return "a device has an invalid `" + std::string(e.key) + "`"; }
  };
  return std::visit(Visitor{}, value);
}

RegistrySnapshot DeviceRegistry::to_snapshot() const {
  RegistrySnapshot snapshot{1, {}};
  snapshot.devices.reserve(devices.size());
  for (const Device& d : devices) {
    DeviceRecord record{d.id.str(), d.name, d.model, d.android_version, d.kind, d.paired_at.unix_secs_or_zero(),
                        protocol::fingerprint_hex(d.fingerprint)};
    if (d.last_seen) record.last_seen = d.last_seen->unix_secs_or_zero();
    if (d.folder) record.folder = holvane_base::utf8::from_lossy(d.folder->native());
    record.folder_size = d.folder_size;
    if (d.archived_through) record.archived_through = d.archived_through->label();
    snapshot.devices.push_back(std::move(record));
  }
  return snapshot;
}

std::expected<DeviceRegistry, SnapshotError> DeviceRegistry::from_snapshot(RegistrySnapshot snapshot) {
  if (snapshot.version != 1) return std::unexpected(SnapshotError{SnapshotError::UnsupportedVersion{snapshot.version}});
  DeviceRegistry registry;
  registry.devices.reserve(snapshot.devices.size());
  std::set<Fingerprint> fingerprints;
  std::set<DeviceId> ids;
  for (DeviceRecord& record : snapshot.devices) {
    auto device = device_of(record);
    if (!device) return std::unexpected(std::move(device.error()));
    if (fingerprints.contains(device->fingerprint)) return std::unexpected(SnapshotError{SnapshotError::DuplicateFingerprint{}});
    if (ids.contains(device->id)) return std::unexpected(SnapshotError{SnapshotError::DuplicateId{}});
    fingerprints.insert(device->fingerprint);
    ids.insert(device->id);
    registry.devices.push_back(std::move(*device));
  }
  return registry;
}

std::vector<app::GateEntry> DeviceRegistry::gate_entries(holvane_base::TimePoint now) const {
  const holvane_base::Duration limit = holvane_base::Duration::from_secs(kIdleLimitSecs);
  std::vector<app::GateEntry> entries;
  for (const Device& d : devices) {
    const holvane_base::TimePoint last = d.last_seen ? std::max(d.paired_at, *d.last_seen) : d.paired_at;
    const auto idle = now.duration_since(last);
    if (idle && *idle >= limit) continue;
    entries.push_back(app::GateEntry{d.id, d.folder, d.fingerprint, false});
  }
  return entries;
}

bool is_valid_folder(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.size() > kMaxFolderBytes || bytes[0] != '/') return false;
  if (!holvane_base::utf8::is_valid(bytes)) return false;
  for (char32_t c : holvane_base::utf8::Chars(bytes)) {
    if (protocol::device::is_hidden(c)) return false;
  }
  for (const auto& component : holvane_base::path::components(bytes)) {
    if (component.kind == holvane_base::path::ComponentKind::ParentDir) return false;
  }
  return true;
}

}  // namespace holvane_core::registry

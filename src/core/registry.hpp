// The paired devices in memory and in their stored form, the validating loader and the list of
// devices the server admits. Pure: the current time is an argument; reading and writing the
// stored file belongs to the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "core/archive.hpp"
#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "core/registry/device_id.hpp"

namespace holvane_core::app {
struct GateEntry;  // core/app/gate_entry.hpp
}

namespace holvane_core::registry {

using protocol::Fingerprint;
using protocol::device::DeviceKind;

// A device idle this long or longer is no longer admitted by the server (180 days).
inline constexpr uint64_t kIdleLimitSecs = 15'552'000;

struct Device {
  DeviceId id;
  std::string name;             // 1 to 64 characters, cleaned
  std::string model;            // 1 to 64 characters, cleaned
  std::string android_version;  // 1 to 16 characters, cleaned
  DeviceKind kind;
  holvane_base::TimePoint paired_at;
  Fingerprint fingerprint;
  std::optional<holvane_base::TimePoint> last_seen;
  std::optional<std::filesystem::path> folder;  // absolute and accepted by is_valid_folder
  std::optional<uint64_t> folder_size;
  std::optional<archive::ArchivePeriod> archived_through;

  friend bool operator==(const Device&, const Device&) = default;
};

// One device as stored; the field names are the keys of the stored file.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string model;
  std::string android_version;
  DeviceKind kind = DeviceKind::Phone;
  uint64_t paired_at = 0;  // whole seconds since the Unix epoch
  std::string fingerprint;  // 64 lowercase hexadecimal characters
  std::optional<uint64_t> last_seen;
  std::optional<std::string> folder;
  std::optional<uint64_t> folder_size;
  std::optional<std::string> archived_through;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct RegistrySnapshot {
  uint32_t version = 1;
  std::vector<DeviceRecord> devices;

  friend bool operator==(const RegistrySnapshot&, const RegistrySnapshot&) = default;
};

// Why a stored snapshot was refused; the alternatives are in their numbered order.
struct SnapshotError {
  struct UnsupportedVersion {
    uint32_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  struct MalformedFingerprint {
    friend bool operator==(const MalformedFingerprint&, const MalformedFingerprint&) = default;
  };
  struct DuplicateFingerprint {
    friend bool operator==(const DuplicateFingerprint&, const DuplicateFingerprint&) = default;
  };
  struct DuplicateId {
    friend bool operator==(const DuplicateId&, const DuplicateId&) = default;
  };
  struct InvalidField {
    // "id", "name", "model", "android_version", "paired_at" or "folder": always static text.
    std::string_view key;
    friend bool operator==(const InvalidField&, const InvalidField&) = default;
  };

  std::variant<UnsupportedVersion, MalformedFingerprint, DuplicateFingerprint, DuplicateId, InvalidField> value;

  std::string display() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// The paired devices in pairing order. No two share a fingerprint or an id.
struct DeviceRegistry {
  std::vector<Device> devices;

  RegistrySnapshot to_snapshot() const;
  // The registry of a stored snapshot, or the first problem found; one bad record loads nothing.
  static std::expected<DeviceRegistry, SnapshotError> from_snapshot(RegistrySnapshot snapshot);
  // The devices active within the idle limit (or after `now`), in order, none paused.
  std::vector<app::GateEntry> gate_entries(holvane_base::TimePoint now) const;

  friend bool operator==(const DeviceRegistry&, const DeviceRegistry&) = default;
};

// Whether `path` may be a download folder: valid UTF-8 of 1 to 4096 bytes starting with "/",
// without hidden characters and without a ".." component.
bool is_valid_folder(const std::filesystem::path& path);

}  // namespace holvane_core::registry

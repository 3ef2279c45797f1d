// A paired device as the server's gate admits it; the shell keys its gate map by fingerprint.
#pragma once

#include <filesystem>
#include <optional>

#include "core/protocol.hpp"
#include "core/registry.hpp"

namespace holvane_core::app {

struct GateEntry {
  registry::DeviceId id;
  std::optional<std::filesystem::path> folder;
  protocol::Fingerprint fingerprint;
  bool paused = false;  // receiving into this device's folder is paused for lack of space

  friend bool operator==(const GateEntry&, const GateEntry&) = default;
};

}  // namespace holvane_core::app

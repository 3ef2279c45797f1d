/*
 * Turns text into a DeviceId by checking it as it stands, with no trimming or case conversion.
 */
#include "core/registry/device_id.hpp"

#include "base/encoding.hpp"

namespace holvane_core::registry {

std::optional<DeviceId> DeviceId::parse(std::string_view text) {
  if (text.size() != kLength || !holvane_base::is_lower_hex(text)) return std::nullopt;
  return DeviceId(std::string(text));
}

}  // namespace holvane_core::registry

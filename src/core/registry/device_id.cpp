#include "core/registry/device_id.hpp"

#include <algorithm>

namespace holvane_core::registry {

std::optional<DeviceId> DeviceId::parse(std::string_view text) {
  const bool lower_hex = std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (text.size() != kLength || !lower_hex) return std::nullopt;
  return DeviceId(std::string(text));
}

}  // namespace holvane_core::registry

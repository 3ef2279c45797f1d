// Device display names: a device's own name, or, when another paired device's name looks alike,
// the name, " · " and the shortest fingerprint tag that tells the group apart. Recomputed on
// every call so a registry change shows at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/registry.hpp"

namespace holvane_core::app {

// One entry per device of `devices`.
std::unordered_map<registry::DeviceId, std::string> display_names(const std::vector<registry::Device>& devices);

// The display name of `device` among `devices`; its own name when the list does not hold its id.
std::string display_name(const std::vector<registry::Device>& devices, const registry::Device& device);

// The entry of `device` in `names`, or its own name when the map has none.
inline std::string_view name_in(const std::unordered_map<registry::DeviceId, std::string>& names,
                                const registry::Device& device) {
  const auto it = names.find(device.id);
  return it == names.end() ? std::string_view(device.name) : std::string_view(it->second);
}

}  // namespace holvane_core::app

// Shared pieces of the device store's sources.
#pragma once

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/ports/store.hpp"
#include "core/registry.hpp"

namespace holvane_server::store::detail {

inline constexpr std::string_view kTarget = "holvane_server::store";

using IdSet = std::set<std::string>;

inline holvane_core::ports::StoreError io_error(std::filesystem::path path, holvane_base::IoError source) {
  return holvane_core::ports::StoreError{holvane_core::ports::StoreError::Io{std::move(path), std::move(source)}};
}
// Call it straight after the failing call: a later system call can overwrite the error it picks
// up.
inline holvane_core::ports::StoreError last_error_at(std::filesystem::path path) {
  return io_error(std::move(path), holvane_base::IoError::last_os_error());
}

// A repeated id collapses into one, so the set can be smaller than the device list.
inline IdSet ids_of(const holvane_core::registry::RegistrySnapshot& snapshot) {
  IdSet ids;
  for (const holvane_core::registry::DeviceRecord& d : snapshot.devices) ids.insert(d.id);
  return ids;
}

// {x, y} minus {y, z} gives {x}. The algorithm needs both inputs sorted alike, which IdSet
// guarantees.
inline IdSet minus(const IdSet& a, const IdSet& b) {
  IdSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

inline IdSet both(const IdSet& a, const IdSet& b) {
  IdSet out;
  // Results arrive in ascending order, so the end hint makes each insertion cheap.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace holvane_server::store::detail

// Reading a device's stored too-long paths for its alert: how many rows lie above an id, the
// newest of them, and a sample of their paths in byte order.
#pragma once

#include <cstdint>
#include <expected>

#include "core/app/events.hpp"
#include "core/registry/device_id.hpp"
#include "server/index.hpp"

namespace holvane_desktop::jobs {

inline constexpr int64_t kTooLongListed = 20;

// Blocking; both queries run under one hold of the index's lock.
std::expected<holvane_core::app::TooLongRows, holvane_server::index::IndexError> too_long_rows(
    holvane_server::index::Index& index, const holvane_core::registry::DeviceId& device_id, int64_t after);

}  // namespace holvane_desktop::jobs

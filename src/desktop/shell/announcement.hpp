// Builds the mDNS service record of this computer: a fresh host name and nonce on every build, and
// a tag that only a phone holding the server's certificate fingerprint can recompute. Pure apart
// from drawing random numbers; the fingerprint itself never appears in the record.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/discovery.hpp"
#include "core/protocol.hpp"

namespace holvane_desktop::shell {

// The first half of the tagged message; the companion phone app uses the same 16 bytes.
inline constexpr std::string_view announcement_label = "holvane-mdns-tag";
static_assert(announcement_label.size() == 16);

using AnnouncementNonce = std::array<uint8_t, 16>;
// A 128-bit number, most significant byte first.
using HostSuffix = std::array<uint8_t, 16>;

// A new record for the server's port and its own certificate fingerprint, with random values from
// the secure generator. Runs on the UI thread.
holvane_core::discovery::ServiceAnnouncement new_announcement(uint16_t port,
                                                              const holvane_core::protocol::Fingerprint& fingerprint);

// The record for given random values.
holvane_core::discovery::ServiceAnnouncement build_announcement(uint16_t port,
                                                                const holvane_core::protocol::Fingerprint& fingerprint,
                                                                const AnnouncementNonce& nonce,
                                                                const HostSuffix& host_suffix);

}  // namespace holvane_desktop::shell

/*
 * Puts a port, a certificate fingerprint and two random values into one mDNS record; drawing is
 * kept apart from building, so fixed values give a repeatable record.
 */
#include "desktop/shell/announcement.hpp"

#include <algorithm>
#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace holvane_desktop::shell {

using holvane_core::discovery::ServiceAnnouncement;

ServiceAnnouncement new_announcement(uint16_t port, const holvane_core::protocol::Fingerprint& fingerprint) {
  AnnouncementNonce nonce{};
  holvane_base::random_bytes(nonce);
  HostSuffix suffix{};
  holvane_base::random_bytes(suffix);
  return build_announcement(port, fingerprint, nonce, suffix);
}

ServiceAnnouncement build_announcement(uint16_t port, const holvane_core::protocol::Fingerprint& fingerprint,
                                       const AnnouncementNonce& nonce, const HostSuffix& host_suffix) {
  // Sixteen bytes always give 32 digits, leading zeros included.
  std::string host_name = "holvane-" + holvane_base::hex_lower(host_suffix) + ".local.";

  // 16 label bytes, then 16 nonce bytes, 32 in all; a phone must join them in this same order to
  // compute the same tag.
  std::array<uint8_t, announcement_label.size() + AnnouncementNonce{}.size()> message{};
  std::copy(announcement_label.begin(), announcement_label.end(), message.begin());
  std::copy(nonce.begin(), nonce.end(), message.begin() + announcement_label.size());
  // The fingerprint is the HMAC key and not part of the message. The entry "t" carries the first
  // 16 of the digest's 32 bytes.
  const holvane_base::Sha256Digest digest = holvane_base::hmac_sha256(fingerprint, message);

  ServiceAnnouncement a;
  a.service_type = "_holvane._tcp.local.";
  a.instance_name = "Holvane";
  a.host_name = std::move(host_name);
  a.txt = {
      {"v", "1"},
      {"n", holvane_base::base64url_encode(nonce)},
      {"t", holvane_base::base64url_encode(std::span<const uint8_t>(digest.data(), 16))},
  };
  a.port = port;
  return a;
}

}  // namespace holvane_desktop::shell

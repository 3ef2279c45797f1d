// The pairing QR payload and the confirmation code that both sides show. Pure: the token, the
// addresses and both fingerprints come in as arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.hpp"

namespace holvane_core::protocol::pairing {

using Ipv4Address = std::array<uint8_t, 4>;

struct PairPayload {
  std::vector<Ipv4Address> hosts;  // empty when the computer has no IPv4 address
  uint16_t port = 0;
  Fingerprint fingerprint{};        // this computer's certificate
  TokenBytes token{};
  uint64_t expires = 0;             // whole seconds since the Unix epoch

  // "holvane://pair/v1?h=…&p=…&f=…&t=…&e=…"; no value ever needs percent-encoding.
  std::string encode() const;

  friend bool operator==(const PairPayload&, const PairPayload&) = default;
};

// Mixed into the confirmation code; the phone app uses the same 15 bytes.
inline constexpr std::string_view kConfirmationLabel = "holvane-pair-v1";

// SHA-256 of the label, this computer's fingerprint and the phone's; the first 4 bytes of the
// digest as a big-endian number, modulo 1,000,000.
uint32_t confirmation_code(const Fingerprint& own, const Fingerprint& phone);

}  // namespace holvane_core::protocol::pairing

// Fixed-size values shared by the pairing and sync protocols: certificate fingerprints and their
// hexadecimal form. A fingerprint is the SHA-256 of a certificate's DER bytes; nothing is parsed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/crypto.hpp"

namespace holvane_core::protocol {

// SHA-256 digest of a certificate's DER encoding.
using Fingerprint = holvane_base::Sha256Digest;

// The 6 random bytes of a pairing token.
using TokenBytes = std::array<uint8_t, 6>;

Fingerprint fingerprint(std::span<const uint8_t> der);

// 64 lowercase hexadecimal characters, high four bits first. Also the text form of file digests.
std::string fingerprint_hex(const Fingerprint& digest);

}  // namespace holvane_core::protocol

/*
 * Forwards certificate fingerprinting and its text form to the base SHA-256 and hex helpers.
 */
#include "core/protocol.hpp"

#include "base/encoding.hpp"

namespace holvane_core::protocol {

Fingerprint fingerprint(std::span<const uint8_t> der) { return holvane_base::sha256(der); }

std::string fingerprint_hex(const Fingerprint& digest) { return holvane_base::hex_lower(digest); }

}  // namespace holvane_core::protocol

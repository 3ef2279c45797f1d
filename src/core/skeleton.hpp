// Look-alike detection for device names, and the short fingerprint tag that tells look-alikes
// apart. A skeleton only decides which names look alike; it is never shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/protocol.hpp"

namespace holvane_core::skeleton {

// NFKC, full lowercase, hidden characters and joiners dropped, inner white space runs as one
// space, confusable letters folded, then "rn", "vv" and "cl" joined into "m", "w" and "d".
std::string name_skeleton(std::string_view name);

// The first `n` characters of the fingerprint's hexadecimal form; all 64 when `n` is larger.
std::string fingerprint_tag_of_len(const protocol::Fingerprint& fingerprint, size_t n);

}  // namespace holvane_core::skeleton

// Hexadecimal and base64 text forms of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace holvane_base {

using Bytes = std::vector<uint8_t>;
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex_lower(std::span<const uint8_t> bytes);
// Whether every character is one of 0-9 and a-f (true for the empty text).
bool is_lower_hex(std::string_view text);
// Only lowercase digits are accepted; an odd length or any other character gives nothing.
std::optional<Bytes> from_hex_lower(std::string_view text);

std::string base64_encode(std::span<const uint8_t> bytes);         // standard alphabet, padded
std::optional<Bytes> base64_decode(std::string_view text);         // standard alphabet, padded
std::string base64url_encode(std::span<const uint8_t> bytes);      // URL-safe alphabet, no padding
std::optional<Bytes> base64url_decode(std::string_view text);      // URL-safe alphabet, no padding

}  // namespace holvane_base

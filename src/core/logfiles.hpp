// Pure text rules of the day log files: finishing one line and reading two-digit date fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace holvane_core::logfiles {

// The longest line before its line feed.
inline constexpr size_t kMaxLineBytes = 4095;

// The bytes to write for one line of valid UTF-8: one final line feed dropped, control characters
// escaped (tab kept, "\n", "\r", "\u{hex}" for the rest of U+0000..U+001F and U+007F..U+009F), cut
// before the piece that would pass 4095 bytes, then one line feed.
std::string finish_line(std::string_view text);

// The value of exactly two ASCII digits ("07" gives 7); anything else gives nothing.
std::optional<unsigned> digits(std::string_view text);

}  // namespace holvane_core::logfiles

// Byte counts as the window shows them: decimal units (1 KB = 1000 bytes) with at most one
// decimal and "." as the decimal point in every language. Pure integer arithmetic.
#pragma once

#include <cstdint>
#include <string>

namespace holvane_core::sizes {

// Always one decimal above 999 bytes: "999 B", "1.0 KB", "1.3 MB".
std::string format_size(uint64_t bytes);

// The same with a decimal of 0 left out: "1 KB", "1.5 MB", "2 GB".
std::string format_size_short(uint64_t bytes);

}  // namespace holvane_core::sizes

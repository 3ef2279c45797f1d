// JSON string literals written by hand, for replies and files whose field order is fixed.
#pragma once

#include <string>
#include <string_view>

namespace holvane_base::json {

// Appends `text` as a quoted JSON string: ill-formed UTF-8 made lossy first (one U+FFFD per
// maximal subpart), '"' and '\' escaped, \b \f \n \r \t for those controls and \u00xx (lowercase
// hexadecimal) for the other bytes below 0x20; everything else, DEL and non-ASCII included, as is.
void append_quoted(std::string& out, std::string_view text);

// The same as a new string.
std::string quoted(std::string_view text);

}  // namespace holvane_base::json

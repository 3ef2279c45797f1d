// Compatibility normalisation (NFKC), backed by ICU. Text is UTF-8; ill-formed input is
// read with each ill-formed sequence as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace holvane_base::unicode {

// Compatibility decomposition followed by canonical composition.
std::string nfkc(std::string_view s);

}  // namespace holvane_base::unicode

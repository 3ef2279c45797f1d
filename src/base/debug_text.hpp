// Debug-literal escaping of text for logs and messages: the text is decoded as UTF-8 (invalid
// sequences become U+FFFD) and characters that would not show as themselves are written as escapes.
#pragma once

#include <string>
#include <string_view>

namespace holvane_base {

struct DebugEscape {
  bool double_quote = true;   // `"` gets a backslash
  bool single_quote = false;  // `'` gets a backslash
  bool leading_mark = false;  // a first character with Grapheme_Extend is written as \u{..}
};

// Backslash before `\` (and the quotes chosen), "\t", "\r", "\n", "\0", and "\u{hex}" for every
// character of category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than U+0020. No enclosing quotes.
std::string escape_debug(std::string_view text, DebugEscape how = {});

}  // namespace holvane_base

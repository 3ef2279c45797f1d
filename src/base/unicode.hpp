// Unicode character properties, normalisation and case mapping (backed by ICU). Text is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace holvane_base::unicode {

// General categories, with the two-letter names of the Unicode Character Database.
enum class Category : uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};

Category category(char32_t c);
bool is_grapheme_extend(char32_t c);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// A right-to-left letter or digit, or a mark that sets the direction of the text after it.
bool is_right_to_left_or_bidi_control(char32_t c);

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
// The canonical decomposition of one character (the character itself when it has none).
std::u32string decompose(char32_t c);

// Full default lower-casing of a text (context-sensitive final sigma included).
std::string to_lower(std::string_view s);
// Full default lower-casing of a single character, without context.
std::string char_to_lower(char32_t c);

// The Unicode version whose case mappings to_lower applies, such as "15.0".
std::string case_version();

}  // namespace holvane_base::unicode

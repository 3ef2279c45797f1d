/*
 * Turns text into one bounded log line and reads two-digit number fields; the two functions are
 * independent and keep no state.
 */
#include "core/logfiles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvane_core::logfiles {

std::string finish_line(std::string_view text) {
  // Only one line feed goes: "a\n\n" keeps the other, written as a backslash and "n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(std::min<size_t>(text.size(), kMaxLineBytes + 1));
  std::string piece;
  for (char32_t c : holvane_base::utf8::Chars(text)) {
    piece.clear();
    if (c == U'\t') {
      piece = "\t";
    } else if (c == U'\n') {
      piece = "\\n";
    } else if (c == U'\r') {
      piece = "\\r";
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      piece = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      holvane_base::utf8::append(piece, c);
    }
    // Pieces are added whole, so no escape or multi-byte character is split: with 4094 bytes
    // written, a two-byte character ends the line.
    if (out.size() + piece.size() > kMaxLineBytes) break;
    out += piece;
  }
  out += '\n';
  return out;
}

std::optional<unsigned> digits(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[0]) || !digit(text[1])) return std::nullopt;
  return static_cast<unsigned>(text[0] - '0') * 10 + static_cast<unsigned>(text[1] - '0');
}

}  // namespace holvane_core::logfiles

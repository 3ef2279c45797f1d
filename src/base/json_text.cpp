/*
 * Escapes text byte by byte into a JSON literal, after swapping ill-formed input for a repaired
 * copy.
 */
#include "base/json_text.hpp"

#include "base/utf8.hpp"

namespace holvane_base::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the `if` because `text` may be made to view it for the whole loop.
  std::string lossy;
  if (!utf8::is_valid(text)) {
    lossy = utf8::from_lossy(text);
    text = lossy;
  }
  out += '"';
  for (char ch : text) {
    // Where `char` is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace holvane_base::json

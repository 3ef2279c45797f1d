/*
 * Walks the text one decoded character at a time and writes each as a short escape, a hexadecimal
 * escape or itself. The Unicode category decides what counts as invisible, and the caller's
 * options decide the quotes and a leading combining mark.
 */
#include "base/debug_text.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace holvane_base {
namespace {

bool hidden(char32_t c) {
  using unicode::Category;
  // The plain space is itself in category Zs, so it must be let through before the switch.
  if (c == U' ') return false;
  switch (unicode::category(c)) {
    case Category::Cc:
    case Category::Cf:
    case Category::Cs:
    case Category::Co:
    case Category::Cn:
    case Category::Zl:
    case Category::Zp:
    case Category::Zs: return true;
    default: return false;
  }
}

}  // namespace

std::string escape_debug(std::string_view text, DebugEscape how) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    // decode moves pos forward, which is the loop's only advance.
    const char32_t c = utf8::decode(text, pos).value_or(utf8::kReplacement);
    const bool at_start = first;
    first = false;
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'"':
        out += how.double_quote ? "\\\"" : "\"";
        continue;
      case U'\'':
        out += how.single_quote ? "\\'" : "'";
        continue;
      default: break;
    }
    if (hidden(c) || (at_start && how.leading_mark && unicode::is_grapheme_extend(c))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

}  // namespace holvane_base

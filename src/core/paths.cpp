/*
 * Builds local file names out of names that phones send. Mapping runs in a fixed order: characters
 * are replaced, then trailing dots and spaces, and the reserved-stem check reads the result of
 * both. Numbering and partial-file naming only assemble strings; they neither map their input
 * again nor check its length.
 */
#include "core/paths.hpp"

#include <fmt/format.h>

#include <array>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/protocol/device.hpp"
#include "core/text_table.hpp"

namespace holvane_core::paths {

namespace {

constexpr char kReplacement = '_';

// The Windows-forbidden ASCII punctuation and the ASCII controls, as a table for the fast path.
constexpr auto kForbiddenAscii = [] {
  std::array<bool, 128> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7F] = true;
  for (unsigned char c : std::string_view("\"*/:<>?\\|")) t[c] = true;
  return t;
}();

// The range test comes first because the table has only 128 entries.
bool is_forbidden_ascii(unsigned char b) { return b < 0x80 && kForbiddenAscii[b]; }

// Characters that some file systems refuse or that are invisible: the Windows-forbidden ASCII
// punctuation and the hidden characters refused in device texts (controls and format characters
// that can disguise a name).
bool is_replaced(char32_t c) {
  return c < 0x80 ? is_forbidden_ascii(static_cast<unsigned char>(c)) : holvane_core::protocol::device::is_hidden(c);
}

// Device names that Windows reserves, whatever extension follows them.
bool is_reserved_stem(std::string_view stem) {
  if (stem.size() > 7) return false;  // "conout$" is the longest
  const std::string lower = holvane_base::ascii::to_lower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" || lower == "conout$") {
    return true;
  }
  // Exactly one digit must follow: "COM1" is reserved, "com10" and "com" are not.
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  std::string_view rest = std::string_view(lower).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // Superscript one, two and three.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

std::string map_component(std::string_view component) {
  std::string out;
  map_component_into(out, component);
  return out;
}

void map_component_into(std::string& out, std::string_view component) {
  // `out` may already hold earlier text, so every later step stays at or after this offset.
  const size_t begin = out.size();
  out.reserve(begin + component.size());
  if (holvane_core::text::is_ascii(component)) {
    out.append(component);
    for (size_t i = begin; i < out.size(); ++i) {
      if (is_forbidden_ascii(static_cast<unsigned char>(out[i]))) out[i] = kReplacement;
    }
  } else {
    // Normalizing first gives the composed and decomposed spellings of a name the same result.
    // ASCII text is already in NFC and skips this.
    const std::string normal = holvane_base::unicode::nfc(component);
    size_t pos = 0;
    while (pos < normal.size()) {
      const size_t start = pos;
      const char32_t c = holvane_base::utf8::decode(normal, pos).value_or(holvane_base::utf8::kReplacement);
      if (is_replaced(c)) {
        out.push_back(kReplacement);
      } else {
        out.append(normal, start, pos - start);
      }
    }
  }

  // Works backwards until another character or `begin`: "a. ." becomes "a___", and ".." becomes
  // "__", so neither "." nor ".." can come out as a component.
  for (size_t i = out.size(); i > begin && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = kReplacement;

  // The stem ends at the first dot, and spaces before that dot are ignored in the comparison. The
  // "_" still goes right before the dot: "aux.tar.gz" gives "aux_.tar.gz", "con .txt" gives "con
  // _.txt". This can make the name one byte longer.
  const size_t split = std::min(out.find('.', begin), out.size());
  size_t stem_end = split;
  while (stem_end > begin && out[stem_end - 1] == ' ') --stem_end;
  if (stem_end > begin && is_reserved_stem(std::string_view(out).substr(begin, stem_end - begin))) {
    out.insert(split, 1, kReplacement);
  }
}

std::string with_number(std::string_view name, uint32_t n) {
  const size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" gives ".profile (2)", while "a.tar.gz"
  // gives "a.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool is_part_name(std::string_view name) {
  if (name.size() < kPartSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kPartSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    // Lowering only the name's side is enough because kPartSuffix is itself lower case.
    if (holvane_base::ascii::to_lower(tail[i]) != kPartSuffix[i]) return false;
  }
  return true;
}

std::string part_name(std::string_view name, std::string_view device_id) {
  std::string_view prefix = device_id;
  // The id is used whole when it is shorter than eight bytes or when a cut there would split a
  // character. Otherwise "photo.jpg" and "0123456789" give "photo.jpg.01234567.holvane.part".
  if (device_id.size() >= kPartIdBytes && holvane_base::utf8::is_boundary(device_id, kPartIdBytes)) {
    prefix = device_id.substr(0, kPartIdBytes);
  }
  std::string out;
  out.reserve(name.size() + 1 + prefix.size() + kPartSuffix.size());
  out.append(name).append(1, '.').append(prefix).append(kPartSuffix);
  return out;
}

}  // namespace holvane_core::paths

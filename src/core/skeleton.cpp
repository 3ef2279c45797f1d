/*
 * Reduces a device name to a form in which look-alike names come out equal, and shortens a
 * fingerprint to a tag. The name passes through two stages: one character at a time into `folded`,
 * then in pairs into the UTF-8 result. Pairs are joined after folding so that folded letters count
 * too: "Clara" and "C1ara" both become "clara", then "dara".
 */
#include "core/skeleton.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/nfkc.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/protocol/device.hpp"

namespace holvane_core::skeleton {
namespace {

// Sorted by the first member.
constexpr std::pair<char32_t, char32_t> kConfusables[] = {
    {U'0', U'o'},      {U'1', U'l'},      {U'i', U'l'},      {U'|', U'l'},      {0x0131, U'l'},    {0x0251, U'a'},
    {0x0261, U'g'},    {0x03B1, U'a'},    {0x03B9, U'l'},    {0x03BA, U'k'},    {0x03BD, U'v'},    {0x03BF, U'o'},
    {0x03C1, U'p'},    {0x03C2, 0x03C3},  {0x03C4, U't'},    {0x03C5, U'u'},    {0x03C7, U'x'},    {0x0430, U'a'},
    {0x0435, U'e'},    {0x043A, U'k'},    {0x043E, U'o'},    {0x0440, U'p'},    {0x0441, U'c'},    {0x0443, U'y'},
    {0x0445, U'x'},    {0x0455, U's'},    {0x0456, U'l'},    {0x0458, U'j'},    {0x04AF, U'y'},    {0x04BB, U'h'},
    {0x04CF, U'l'},    {0x0501, U'd'},    {0x051B, U'q'},    {0x051D, U'w'},
};

// The binary search in `fold` needs this order.
static_assert(std::is_sorted(std::begin(kConfusables), std::end(kConfusables)));

char32_t fold(char32_t c) {
  auto it = std::lower_bound(std::begin(kConfusables), std::end(kConfusables), c,
                             [](const auto& entry, char32_t v) { return entry.first < v; });
  // One look-up is enough, because no replacement in the table is itself a key.
  return it != std::end(kConfusables) && it->first == c ? it->second : c;
}

}  // namespace

std::string name_skeleton(std::string_view name) {
  namespace utf8 = holvane_base::utf8;
  const std::string lowered = holvane_base::unicode::to_lower(holvane_base::unicode::nfkc(name));

  std::u32string folded;
  bool pending_space = false;
  for (char32_t c : utf8::Chars(lowered)) {
    if (protocol::device::is_hidden(c) || c == 0x200C || c == 0x200D) continue;
    if (holvane_base::unicode::is_white_space(c)) {
      // A space is written only once a visible character follows, so leading and trailing white
      // space vanish.
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) {
      folded.push_back(U' ');
      pending_space = false;
    }
    folded.push_back(fold(c));
  }

  std::string out;
  for (size_t i = 0; i < folded.size(); ++i) {
    const char32_t c = folded[i];
    // The 0 after the last character matches no pair.
    const char32_t next = i + 1 < folded.size() ? folded[i + 1] : 0;
    char32_t joined = 0;
    if (c == U'r' && next == U'n') joined = U'm';
    if (c == U'v' && next == U'v') joined = U'w';
    if (c == U'c' && next == U'l') joined = U'd';
    if (joined != 0) {
      utf8::append(out, joined);
      // Skips the second letter of the pair; the result is not joined again, so "vvv" gives "wv".
      ++i;
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

std::string fingerprint_tag_of_len(const protocol::Fingerprint& fingerprint, size_t n) {
  std::string hex = protocol::fingerprint_hex(fingerprint);
  // Without the test, a larger `n` would make `resize` pad the text with NUL bytes.
  if (n < hex.size()) hex.resize(n);
  return hex;
}

}  // namespace holvane_core::skeleton

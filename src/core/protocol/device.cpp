/*
 * Validates the texts of a pairing request and derives the computer's display name from its host
 * name. Both share two character tests: is_hidden finds characters to refuse or drop, is_visible
 * tells whether a text shows anything at all. A bad request text is refused with the name of its
 * field, whereas a host name is repaired and falls back to a fixed name.
 */
#include "core/protocol/device.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace holvane_core::protocol::device {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint.
constexpr Range kHidden[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200B},   {0x200E, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
};

// These may stand inside a text but do not count as visible: U+200D between two emoji passes, a
// text made only of such characters does not.
constexpr std::array<char32_t, 7> kBlankFillers = {0x115F, 0x1160, 0x200C, 0x200D, 0x2800, 0x3164, 0xFFA0};

}  // namespace

std::string_view kind_text(DeviceKind kind) { return kind == DeviceKind::Tablet ? "tablet" : "phone"; }

std::optional<DeviceKind> kind_from_text(std::string_view text) {
  if (text == "phone") return DeviceKind::Phone;
  if (text == "tablet") return DeviceKind::Tablet;
  return std::nullopt;
}

bool is_hidden(char32_t c) {
  // Finds the first range starting after `c`, so only the range before it can contain `c`; this
  // relies on the table's order. U+200D lands after the range 200B..200B and is therefore not
  // hidden.
  auto it = std::upper_bound(std::begin(kHidden), std::end(kHidden), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kHidden) && c <= std::prev(it)->last;
}

bool is_visible(char32_t c) {
  if (holvane_base::unicode::is_white_space(c)) return false;
  return std::find(kBlankFillers.begin(), kBlankFillers.end(), c) == kBlankFillers.end();
}

// The error is the `key` view itself, so the caller's key must outlive the result.
std::expected<std::string, std::string_view> clean_text(std::string_view key, std::string_view text, size_t limit) {
  namespace utf8 = holvane_base::utf8;
  if (!utf8::is_valid(text)) return std::unexpected(key);
  // Trim white space at both ends.
  size_t begin = text.size();
  size_t end = 0;
  const utf8::Chars chars(text);
  for (auto it = chars.begin(); it != chars.end(); ++it) {
    if (holvane_base::unicode::is_white_space(*it)) continue;
    // `begin` equal to the text size means that no character other than white space has been met
    // yet.
    if (begin == text.size()) begin = it.offset();
    end = it.next;
  }
  // With only white space `end` is still 0; lowering `begin` keeps the subtraction below from
  // wrapping, and the empty result is refused by the count.
  if (begin > end) begin = end;
  size_t count = 0;
  bool any_visible = false;
  bool any_hidden = false;
  std::string_view trimmed = text.substr(begin, end - begin);
  for (char32_t c : utf8::Chars(trimmed)) {
    ++count;
    any_hidden |= is_hidden(c);
    any_visible |= is_visible(c);
  }
  // The limit counts code points, not bytes.
  if (count < 1 || count > limit || any_hidden || !any_visible) return std::unexpected(key);
  return std::string(trimmed);
}

std::string desktop_name(std::string_view host_name) {
  const std::string valid = holvane_base::utf8::is_valid(host_name) ? std::string(host_name) : holvane_base::utf8::from_lossy(host_name);
  // Keeps the first host label: "desk.example" gives "desk", and a name without a dot stays whole.
  const std::string_view first = std::string_view(valid).substr(0, valid.find('.'));
  std::u32string chars;
  size_t pos = 0;
  while (pos < first.size()) {
    const char32_t c = holvane_base::utf8::decode(first, pos).value_or(U'\uFFFD');
    // Hidden characters go before trimming, so white space behind one at either end is trimmed
    // too.
    if (is_hidden(c)) continue;
    chars.push_back(c == U'\\' ? U'-' : c);
  }
  const auto trim = [](std::u32string& s, bool front) {
    if (front) {
      size_t n = 0;
      while (n < s.size() && holvane_base::unicode::is_white_space(s[n])) ++n;
      s.erase(0, n);
    }
    while (!s.empty() && holvane_base::unicode::is_white_space(s.back())) s.pop_back();
  };
  // Trimming before the cut keeps leading white space from using up the byte limit.
  trim(chars, true);
  std::string out;
  for (const char32_t c : chars) {
    std::string one = holvane_base::utf8::encode(c);
    // The limit is in bytes but cuts between characters: of three-byte characters 18 fit, making
    // 54 bytes.
    if (out.size() + one.size() > 56) break;
    out += one;
  }
  // Trimming again after the cut.
  std::u32string cut;
  pos = 0;
  while (pos < out.size()) cut.push_back(holvane_base::utf8::decode(out, pos).value_or(U'\uFFFD'));
  // The cut may have left white space at the end; the front was trimmed already.
  trim(cut, false);
  bool visible = false;
  std::string name;
  for (const char32_t c : cut) {
    visible = visible || is_visible(c);
    name += holvane_base::utf8::encode(c);
  }
  return visible ? name : "Holvane";
}

// Checks token, name, model and version in that order and reports only the first field that fails;
// `kind` is passed on unchanged.
std::expected<ValidPairRequest, std::string_view> PairRequest::validate() const {
  auto token_bytes = holvane_base::base64url_decode(token);
  // The exact size test also guarantees that the copy into the fixed token array below fits and
  // fills it.
  if (!token_bytes || token_bytes->size() != std::tuple_size_v<TokenBytes>) return std::unexpected(std::string_view("token"));
  auto clean_name = clean_text("name", name, kNameLimit);
  if (!clean_name) return std::unexpected(clean_name.error());
  auto clean_model = clean_text("model", model, kModelLimit);
  if (!clean_model) return std::unexpected(clean_model.error());
  auto clean_version = clean_text("android_version", android_version, kAndroidVersionLimit);
  if (!clean_version) return std::unexpected(clean_version.error());
  ValidPairRequest valid{std::move(*clean_name), std::move(*clean_model), std::move(*clean_version), {}, kind};
  std::copy(token_bytes->begin(), token_bytes->end(), valid.token.begin());
  return valid;
}

}  // namespace holvane_core::protocol::device

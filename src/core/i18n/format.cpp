/*
 * Turns catalogue templates into finished texts. Filling goes through fill_into, which reads the
 * template once from left to right and appends to a caller's string. Plurals first map the count
 * to a form by the language's rule, then fill in the grouped digits; name lists are built by
 * filling the two join templates repeatedly. No state is kept between calls, but several steps
 * pass string views into local buffers, so those buffers must live until the filled text has been
 * built.
 */
#include "core/i18n/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n {
namespace {

// Only the template is searched for braces, so a value that itself contains "{name}" is copied as
// it is and cannot trigger another replacement. The text is appended to `out`, whose old content
// stays, and `out` must not share storage with the template or a value, since appending may move
// it.
void fill_into(std::string& out, std::string_view tmpl, std::span<const FillArg> args) {
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find('{', pos);
    // With no further brace the rest of the template is plain text, which the append after the
    // loop copies; that append is also valid, and adds nothing, when `pos` equals the template's
    // size.
    if (open == std::string_view::npos) break;
    out.append(tmpl, pos, open - pos);
    pos = open + 1;
    const size_t close = tmpl.find('}', pos);
    const FillArg* match = nullptr;
    if (close != std::string_view::npos) {
      const std::string_view name = tmpl.substr(pos, close - pos);
      for (const FillArg& arg : args) {
        if (arg.name == name) {
          match = &arg;
          break;
        }
      }
    }
    // On a match the scan continues behind the closing brace. Otherwise just the "{" is written
    // and the scan resumes right after it, so a later placeholder is still found: in "{a{name}"
    // the first try looks up "a{name", fails, and the second try fills {name}.
    if (match != nullptr) {
      out.append(match->value);
      pos = close + 1;
    } else {
      out.push_back('{');
    }
  }
  out.append(tmpl, pos);
}

// The values correspond to the three consecutive entries of a plural triple.
enum class Form { One, Few, Other };

// Picks the form for a whole number; a language without a case of its own follows the rule that
// only 1 is singular. A new language with other rules needs its own case here, or it silently gets
// that default.
Form plural_form(Lang lang, uint64_t n) {
  switch (lang) {
    case Lang::Ru:
    case Lang::SrLatn: {
      const uint64_t mod10 = n % 10;
      const uint64_t mod100 = n % 100;
      // The last digit decides, except that 11 to 14 at the end of a number take Other. So 1, 21
      // and 101 give One, 2 and 34 give Few, and 0, 5, 11, 12 and 112 give Other.
      if (mod10 == 1 && mod100 != 11) return Form::One;
      if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return Form::Few;
      return Form::Other;
    }
    case Lang::Hi:
    case Lang::Fr:
      // Zero counts as singular here, unlike in the default rule.
      return n <= 1 ? Form::One : Form::Other;
    case Lang::ZhHans:
      // One form serves every count, so the one and few entries of this catalogue are not picked
      // by plural().
      return Form::Other;
    default:
      return n == 1 ? Form::One : Form::Other;
  }
}

// The count in decimal with "," before every group of three digits, written into `buf`.
std::string_view group_digits(uint64_t n, std::array<char, 32>& buf) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. With six commas added the result is at most 26 characters, which fits the 32
  // of `buf`.
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  const size_t len = static_cast<size_t>(end - digits.data());
  size_t out = 0;
  for (size_t i = 0; i < len; ++i) {
    // A comma goes before a digit when the number of digits left, that one included, is a multiple
    // of three. For 1234567 this holds at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567";
    // the i > 0 test prevents a leading comma for 123456.
    if (i > 0 && (len - i) % 3 == 0) buf[out++] = ',';
    buf[out++] = digits[i];
  }
  // The view points into the caller's buffer, so it is valid only as long as `buf` lives
  // unchanged.
  return {buf.data(), out};
}

// Builds the list from the left by wrapping the text so far as {rest} in the next template. In
// Dutch, A, B and C go from "A" to "A, B" to "A, B en C". It is a template so that lists of
// strings and of string views share one implementation.
template <typename Name>
std::string join(Lang lang, std::span<const Name> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return std::string(names.front());
  const Catalog& cat = catalog(lang);
  // An upper limit for the final length: each of the size - 1 steps adds at most the longer
  // template, and each name is added once. Subtracting 1 cannot wrap, because empty lists have
  // returned above.
  size_t bound = std::max(cat[entry::join_next].size(), cat[entry::join_last].size()) * (names.size() - 1);
  for (const auto& name : names) bound += std::string_view(name).size();
  std::string text;
  std::string next;
  text.reserve(bound);
  next.reserve(bound);
  text.append(names.front());
  for (size_t i = 1; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // The "rest" argument is a view of `text`, so the step must write into the separate string
    // `next`; appending to `text` itself would change the value while it is being read.
    const FillArg args[] = {{"rest", text}, {last ? "last" : "next", names[i]}};
    next.clear();
    fill_into(next, cat[last ? entry::join_last : entry::join_next], args);
    // Swapping makes the new list the input of the next step and hands the old buffer back for
    // reuse; clear() then empties it without giving up its reserved space.
    text.swap(next);
  }
  return text;
}

}  // namespace

// Reserves the template's size plus each value once. This is only an estimate: a value used twice
// in the template may exceed it, and the string then simply grows.
std::string fill(std::string_view tmpl, std::span<const FillArg> args) {
  size_t bound = tmpl.size();
  for (const FillArg& arg : args) bound += arg.value.size();
  std::string out;
  out.reserve(bound);
  fill_into(out, tmpl, args);
  return out;
}

// The array behind the braces of a call lives until the end of the calling expression, which is
// long enough because the result is a string of its own.
std::string fill(std::string_view tmpl, std::initializer_list<FillArg> args) {
  return fill(tmpl, std::span<const FillArg>(args.begin(), args.size()));
}

// Stops decoding at the first character that calls for isolation. Bytes that do not decode to a
// character never do so themselves, and the text is copied with them unchanged.
std::string isolated(std::string_view text) {
  bool turns = false;
  for (size_t pos = 0; pos < text.size() && !turns;) {
    const auto c = holvane_base::utf8::decode(text, pos);
    turns = c && holvane_base::unicode::is_right_to_left_or_bidi_control(*c);
  }
  if (!turns) return std::string(text);
  std::string out;
  // The two isolate marks take three bytes each in UTF-8, hence the 6.
  out.reserve(text.size() + 6);
  out += "\u2068";
  out += text;
  out += "\u2069";
  return out;
}

// `first` must be the index of a "one" entry; any other index would mix forms of different
// messages, as nothing here checks it.
PluralTriple triple(Lang lang, size_t first) {
  return {text(lang, first), text(lang, first + 1), text(lang, first + 2)};
}

// Fills {count} alone. A template with a further placeholder, such as {name} in the too-long
// message, comes back with it still in place, ready for another fill.
std::string plural(Lang lang, const PluralTriple& forms, uint64_t count) {
  std::string_view form = forms.other;
  switch (plural_form(lang, count)) {
    case Form::One: form = forms.one; break;
    case Form::Few: form = forms.few; break;
    case Form::Other: break;
  }
  // The digits are a view into this buffer, which therefore has to outlive the call to fill.
  std::array<char, 32> buf;
  return fill(form, {{"count", group_digits(count, buf)}});
}

std::string join_names(Lang lang, std::span<const std::string> names) { return join(lang, names); }

std::string join_names(Lang lang, std::span<const std::string_view> names) { return join(lang, names); }

}  // namespace holvane_core::i18n

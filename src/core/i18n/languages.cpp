/*
 * Matches system locale names to interface languages and searches the language list. For a locale
 * name, match_tag splits it into language, script and region, and select decides which
 * combinations are supported. For a search, query and names go through the same folding, which
 * drops case and accents, so they can be compared character by character. Folding also records the
 * source bytes of each folded character, which lets highlight turn a match position back into a
 * slice of the original name. The folded names are computed once, on the first non-empty search,
 * and shared by later ones.
 */
#include "core/i18n/languages.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace holvane_core::i18n {

namespace ascii = holvane_base::ascii;
namespace unicode = holvane_base::unicode;
namespace utf8 = holvane_base::utf8;

// Searches by the `lang` field rather than indexing, because the table's order differs from the
// enum's: English is at index 1 here but has enum value 0.
std::string_view native_name(Lang lang) {
  for (const LanguageEntry& entry : kLanguageTable) {
    if (entry.lang == lang) return entry.native;
  }
  return kLanguageTable[1].native;  // unreachable for a valid Lang; English
}

std::string_view display(LanguageSource source) {
  switch (source) {
    case LanguageSource::Chosen: return "chosen";
    case LanguageSource::Override: return "override";
    case LanguageSource::System: return "system";
    case LanguageSource::Default: return "default";
  }
  // Reached only when `source` holds none of the values handled above.
  return "default";
}

// ---- match_tag ----

namespace {

// Compares ranges directly instead of calling std::isalpha, whose answer depends on the locale and
// which is undefined for negative char values. Bytes outside ASCII give false.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns true for an empty text, so callers have to test the length themselves.
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_ascii_alpha); }

// Two letters as in "PT", or three digits as in the "419" of "es-419".
bool is_region(std::string_view s) {
  return (s.size() == 2 && all_of(s, is_ascii_alpha)) || (s.size() == 3 && all_of(s, is_ascii_digit));
}

// Besides the characters of language tags this admits "_", "." and "@", which POSIX locale names
// use, as in "sr_RS.UTF-8@latin".
bool is_tag_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '@'; }

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Expects lower-case parts, since it compares them exactly; a missing script or region is an empty
// view. A language in a script that has no catalogue yields nothing instead of a near match.
std::optional<Lang> select(std::string_view language, std::string_view script, std::string_view region) {
  struct Latin {
    std::string_view language;
    Lang lang;
  };
  // Languages accepted with no script or their usual one, in any region.
  static constexpr Latin kPlain[] = {
      {"en", Lang::En}, {"fr", Lang::Fr}, {"it", Lang::It}, {"de", Lang::De}, {"nl", Lang::Nl}, {"es", Lang::Es},
  };
  for (const Latin& row : kPlain) {
    if (language == row.language) {
      // An explicit script other than Latin ends the search at once, so "en-Cyrl" gives nothing,
      // while "en", "en-GB" and "en-Latn-US" give English.
      if (script.empty() || script == "latn") return row.lang;
      return std::nullopt;
    }
  }
  if (language == "ru") {
    if (script.empty() || script == "cyrl") return Lang::Ru;
    return std::nullopt;
  }
  if (language == "hi") {
    if (script.empty() || script == "deva") return Lang::Hi;
    return std::nullopt;
  }
  if (language == "pt") {
    // The region is required: "pt-PT" matches, but plain "pt" and "pt-BR" do not.
    if ((script.empty() || script == "latn") && region == "pt") return Lang::PtPt;
    return std::nullopt;
  }
  if (language == "sr") {
    // Latin script must be stated, either as a subtag or through the "@latin" modifier, so "sr"
    // and "sr-RS" give nothing.
    if (script == "latn") return Lang::SrLatn;
    return std::nullopt;
  }
  if (language == "zh") {
    if (script == "hans") return Lang::ZhHans;
    // Without a script the region decides. Plain "zh" and "zh-CN" count as simplified, "zh-TW" and
    // "zh-HK" do not; with an explicit "hans" the region no longer matters.
    if (script.empty() && (region.empty() || region == "cn" || region == "sg" || region == "my")) return Lang::ZhHans;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Accepts both tag forms, "sr-Latn-RS" and "sr_RS.UTF-8@latin", in any letter case. A malformed or
// unsupported name gives nothing, and the caller chooses the fallback.
std::optional<Lang> match_tag(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (!all_of(text, is_tag_char)) return std::nullopt;

  std::string_view modifier;
  // The modifier stands last, behind the encoding, so it must be taken off before the cut at the
  // dot. From "sr_RS.UTF-8@latin" this keeps "latin" and leaves "sr_RS.UTF-8", which the next step
  // shortens to "sr_RS"; in the other order "latin" would be lost.
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    modifier = text.substr(at + 1);
    text = text.substr(0, at);
  }
  if (size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  if (text.empty()) return std::nullopt;
  // These locales name no language. The encoding is already gone, so "C.UTF-8" is caught as well.
  if (ascii::iequals(text, "c") || ascii::iequals(text, "posix")) return std::nullopt;

  std::vector<std::string> subtags;
  size_t begin = 0;
  while (true) {
    size_t sep = text.find_first_of("-_", begin);
    std::string_view part = text.substr(begin, sep == std::string_view::npos ? std::string_view::npos : sep - begin);
    // An empty part means a leading, trailing or doubled separator, as in "en--US", and rejects
    // the whole name.
    if (part.empty()) return std::nullopt;
    // Lower-casing here is what allows the exact comparisons in select.
    subtags.push_back(ascii::to_lower(part));
    if (sep == std::string_view::npos) break;
    begin = sep + 1;
  }

  std::string_view implied;
  if (ascii::iequals(modifier, "latin")) implied = "latn";
  if (ascii::iequals(modifier, "cyrillic")) implied = "cyrl";
  // The implied script goes in second place, where a written one would stand: "sr_RS@latin"
  // becomes sr, latn, rs. A script already written wins, so "sr_Cyrl_RS@latin" stays Cyrillic.
  // Other modifiers leave `implied` empty and have no effect.
  if (!implied.empty() && !(subtags.size() >= 2 && is_script(subtags[1]))) {
    subtags.insert(subtags.begin() + 1, std::string(implied));
  }

  // This reference and the views below point into `subtags`, so they may be taken only after the
  // insertion above, which can move the strings.
  const std::string& language = subtags[0];
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_ascii_alpha)) return std::nullopt;
  size_t next = 1;
  std::string_view script;
  // `next` moves on only when a script was found, so the region is looked for directly behind the
  // script or, without one, behind the language. Later subtags are ignored, and so is one that is
  // neither: "de-1996" still gives German.
  if (next < subtags.size() && is_script(subtags[next])) script = subtags[next++];
  std::string_view region;
  if (next < subtags.size() && is_region(subtags[next])) region = subtags[next];
  return select(language, script, region);
}

// ---- folding ----

namespace {

// The Devanagari sign that removes a consonant's vowel and ties it to the next consonant;
// highlighting uses it to keep such clusters whole.
constexpr char32_t kVirama = U'\u094D';
// This joiner and the next are format characters in Unicode, not marks, so is_mark does not cover
// them and they are tested separately.
constexpr char32_t kZwnj = U'\u200C';
constexpr char32_t kZwj = U'\u200D';

bool is_mark(char32_t c) {
  // The first combining mark in Unicode is U+0300, so lower characters skip the category lookup.
  if (c < 0x0300) return false;
  unicode::Category cat = unicode::category(c);
  return cat == unicode::Category::Mn || cat == unicode::Category::Mc || cat == unicode::Category::Me;
}

bool is_mark_or_joiner(char32_t c) { return c == kZwnj || c == kZwj || is_mark(c); }

bool is_alphabetic_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Between U+0080 and U+00A9 there are no alphabetic characters, so the lookup starts at U+00AA.
  return c > 0xA9 && unicode::is_alphabetic(c);
}

// Appends the folded form of one character.
void fold_char(char32_t c, std::u32string& out) {
  // Below U+00C0 no character has a canonical decomposition and only A..Z change case.
  if (c < 0xC0) {
    out.push_back(ascii::to_lower(c));
    return;
  }
  for (char32_t d : unicode::decompose(c)) {
    // Drops the accents that decomposition has split off, so "ñ" becomes "n". Marks outside this
    // block stay, among them Devanagari vowel signs, which distinguish words.
    if (d >= 0x0300 && d <= 0x036F) continue;
    // Decomposition often leaves an ASCII base letter: "É" yields "E", which is lowered here to
    // "e".
    if (d < 0xC0) {
      out.push_back(ascii::to_lower(d));
      continue;
    }
    // Lower-casing returns a UTF-8 string, as one character can become several, so each resulting
    // character is appended in turn.
    const std::string lower = unicode::char_to_lower(d);
    for (char32_t l : utf8::Chars(lower)) out.push_back(l);
  }
}

// Keeps `chars` and `ranges` equally long: each folded character carries the byte range of the
// source character it came from. A source character that folds to several repeats its range, and
// one that folds to nothing, such as a lone accent, adds no entry.
void fold_into(std::string_view text, Folded& out) {
  for (auto it = utf8::Chars(text).begin(), end = utf8::Chars(text).end(); it != end; ++it) {
    size_t before = out.chars.size();
    fold_char(*it, out.chars);
    ByteRange range{it.offset(), it.next};
    out.ranges.insert(out.ranges.end(), out.chars.size() - before, range);
  }
}

// The helpers return how many bytes to remove, with 0 ending the loop. A no-break space is two
// bytes in UTF-8, and both are compared, so the final byte of "à" (C3 A0) is not mistaken for the
// end of one (C2 A0).
std::string_view trim_query_view(std::string_view s) {
  auto space_at_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    char c = t.front();
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
    if (t.starts_with("\xC2\xA0")) return 2;
    return 0;
  };
  auto space_at_back = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    char c = t.back();
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
    if (t.ends_with("\xC2\xA0")) return 2;
    return 0;
  };
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// The folded query as characters; empty when nothing searchable is left.
std::u32string effective_chars(std::string_view query) {
  Folded folded;
  fold_into(trim_query_view(query), folded);
  // A query of nothing but marks and joiners has no letter to look for and counts as empty. The
  // test also holds for a query with no characters at all.
  if (std::all_of(folded.chars.begin(), folded.chars.end(), is_mark_or_joiner)) return {};
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return.
  return std::move(folded.chars);
}

}  // namespace

Folded fold(std::string_view text) {
  Folded out;
  fold_into(text, out);
  return out;
}

// Trims only; case and accents stay as typed, unlike in effective_query.
std::string trimmed_query(std::string_view query) { return std::string(trim_query_view(query)); }

// Returns in UTF-8 the same folded characters that search_languages looks for, so an empty result
// means that the search lists every language.
std::string effective_query(std::string_view query) {
  std::string out;
  for (char32_t c : effective_chars(query)) utf8::append(out, c);
  return out;
}

// ---- highlighting ----

namespace {

// The character starting at `pos`, or U+FFFD for an ill-formed sequence or the end of the text.
char32_t char_at(std::string_view s, size_t pos, size_t* next = nullptr) {
  // At the end of the text `next` is set to the size, so it never points past the text.
  if (pos >= s.size()) {
    if (next) *next = s.size();
    return utf8::kReplacement;
  }
  size_t p = pos;
  char32_t c = utf8::decode(s, p).value_or(utf8::kReplacement);
  if (next) *next = p;
  return c;
}

// The start of the character that ends at `pos` (> 0).
size_t prev_start(std::string_view s, size_t pos) {
  size_t p = pos - 1;
  // A UTF-8 character has at most four bytes, so three further steps back suffice. The limit also
  // bounds the walk in ill-formed text, and p > 0 stops it at the start.
  for (int i = 0; i < 3 && p > 0 && !utf8::is_boundary(s, p); ++i) --p;
  return p;
}

// The whole name goes into the first part; the matched part and the rest stay empty.
Highlight unmatched(std::string_view name) { return Highlight{std::string(name), {}, {}}; }

}  // namespace

// `position` and `length` count folded characters, while `ranges` translates them to bytes of
// `name`. Joined together, the three parts of the result always give the name again, whether or
// not there was a match.
Highlight highlight(std::string_view name, std::span<const ByteRange> ranges, bool matched, size_t position,
                    size_t length) {
  // The order of the tests matters: once `position` is known to be below the size, the subtraction
  // cannot wrap, and comparing this way avoids an overflow in position + length.
  if (!matched || length == 0 || position >= ranges.size() || length > ranges.size() - position) {
    return unmatched(name);
  }
  size_t start = ranges[position].start;
  size_t end = ranges[position + length - 1].end;
  // Guards against ranges that do not fit this name; cutting inside a UTF-8 sequence would produce
  // broken text, so the name is returned without a highlight.
  if (start > end || end > name.size() || !utf8::is_boundary(name, start) || !utf8::is_boundary(name, end)) {
    return unmatched(name);
  }

  // Moves the start left until it no longer splits a cluster. In क्ष, which is a consonant, a
  // virama and a consonant of three bytes each, a match on the last one starts at byte 6; the
  // virama before it moves the start to 3, and since the virama is itself a mark, the next round
  // moves it to 0.
  while (start > 0) {
    size_t prev = prev_start(name, start);
    if (is_mark_or_joiner(char_at(name, start)) || char_at(name, prev) == kVirama) {
      start = prev;
    } else {
      break;
    }
  }
  // Does the same to the right. A match on the first consonant of क्ष ends at byte 3, takes in the
  // virama up to 6 and then the letter after it up to 9. This also picks up a separate accent that
  // folding dropped: for "e" followed by U+0301 the match covers just the "e" until this loop adds
  // the accent.
  while (end < name.size()) {
    size_t next = end;
    char32_t c = char_at(name, end, &next);
    bool after_virama = end > 0 && char_at(name, prev_start(name, end)) == kVirama;
    // After a virama only a letter continues the cluster; a space or punctuation mark there ends
    // the highlight.
    if (is_mark_or_joiner(c) || (after_virama && is_alphabetic_letter(c))) {
      end = next;
    } else {
      break;
    }
  }
  return Highlight{std::string(name.substr(0, start)), std::string(name.substr(start, end - start)),
                   std::string(name.substr(end))};
}

// ---- search ----

namespace {

// One language's search keys, kept so that a search folds only the query.
struct FoldedRow {
  Folded native;
  Folded english;
  std::string tag;  // lower-cased
};

// The static is initialised on the first call, once even if several threads arrive together, and
// is only read afterwards. Its rows follow the order of kLanguageTable, on which search_languages
// relies when it uses one index for both.
const std::array<FoldedRow, kLangCount>& folded_table() {
  static const std::array<FoldedRow, kLangCount> table = [] {
    std::array<FoldedRow, kLangCount> rows;
    for (size_t i = 0; i < kLangCount; ++i) {
      rows[i].native = fold(kLanguageTable[i].native);
      rows[i].english = fold(kLanguageTable[i].english);
      // Lower case matches the folded query: "zh-Hans" is stored as "zh-hans".
      rows[i].tag = ascii::to_lower(tag(kLanguageTable[i].lang));
    }
    return rows;
  }();
  return table;
}

// The folded position of the first occurrence of `q`, if any.
std::optional<size_t> find_in(const Folded& folded, std::u32string_view q) {
  // The position counts folded characters, not bytes, and so can index `ranges` directly.
  size_t pos = std::u32string_view(folded.chars).find(q);
  if (pos == std::u32string_view::npos) return std::nullopt;
  return pos;
}

// Without a position `matched` is false, and highlight returns the plain name before it looks at
// the substitute 0.
Highlight highlight_at(std::string_view name, const Folded& folded, std::optional<size_t> pos, size_t length) {
  return highlight(name, folded.ranges, pos.has_value(), pos.value_or(0), length);
}

}  // namespace

// Results keep the order of kLanguageTable; nothing is ranked. A language is listed when the
// folded query occurs anywhere in its native or English name, or begins its tag.
std::vector<LanguageMatch> search_languages(std::string_view query) {
  const std::u32string q = effective_chars(query);
  std::vector<LanguageMatch> out;
  out.reserve(kLangCount);
  // An empty query lists all languages without highlights. Returning here also keeps an empty
  // search text from the code below, where it would match everything.
  if (q.empty()) {
    for (const LanguageEntry& entry : kLanguageTable) {
      out.push_back(LanguageMatch{unmatched(entry.native), unmatched(entry.english), entry.lang});
    }
    return out;
  }

  // Tags are stored as UTF-8 text, so the prefix test needs the query in that form too.
  std::string q_text;
  for (char32_t c : q) utf8::append(q_text, c);

  const auto& rows = folded_table();
  for (size_t i = 0; i < kLangCount; ++i) {
    const LanguageEntry& entry = kLanguageTable[i];
    const FoldedRow& row = rows[i];
    std::optional<size_t> native = find_in(row.native, q);
    std::optional<size_t> english = find_in(row.english, q);
    // A tag has to match from its start: "zh" finds "zh-hans", but "hans" does not find it by tag.
    bool by_tag = std::string_view(row.tag).starts_with(q_text);
    if (!native && !english && !by_tag) continue;
    // Each name is highlighted on its own, so a row found through one name, or through its tag
    // alone, shows the other text plain. The length passed is the number of folded characters in
    // `q`, not the bytes of `q_text`.
    out.push_back(LanguageMatch{highlight_at(entry.native, row.native, native, q.size()),
                                highlight_at(entry.english, row.english, english, q.size()), entry.lang});
  }
  return out;
}

}  // namespace holvane_core::i18n

/*
 * Checks how languages are named, recognised from tags and locale names, and found by a typed
 * search. Most tests run a table of cases through one function and add the input to the failure
 * message. The widening tests pass what fold() returns for a name to highlight(), so they rely on
 * both agreeing about byte ranges; the search tests go through search_languages() and are compared
 * with kLanguageTable. The order of that table is the order expected of the results. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/i18n/languages.hpp"

using namespace holvane_core::i18n;

namespace holvane_core::i18n {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Highlight. Without it a failed comparison would not show the three parts as text. The split
// of "Français" for "fran" prints as [|Fran|çais].
void PrintTo(const Highlight& h, std::ostream* os) { *os << '[' << h.before << '|' << h.matched << '|' << h.after << ']'; }
}  // namespace holvane_core::i18n

namespace {

// Keeps order and repeats, so a comparison with the result also fails on a row that is misplaced
// or listed twice.
std::vector<Lang> langs_of(const std::vector<LanguageMatch>& matches) {
  std::vector<Lang> out;
  for (const LanguageMatch& m : matches) out.push_back(m.lang);
  return out;
}

std::vector<Lang> menu_order() {
  std::vector<Lang> out;
  for (const LanguageEntry& e : kLanguageTable) out.push_back(e.lang);
  return out;
}

// The form expected of a name without a match: the full text in `before`, the other two parts
// empty.
Highlight whole(std::string_view name) { return Highlight{std::string(name), "", ""}; }

}  // namespace

// Sorting the table's languages and comparing them with kAllLangs catches a missing, extra or
// doubled row in one step. This needs kAllLangs to be in ascending enum order. The sort hides the
// table's own order, so its first and last rows are checked separately.
TEST(LanguageTable, HoldsEveryLanguageOnceWithItsNativeName) {
  std::vector<Lang> seen = menu_order();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, std::vector<Lang>(kAllLangs.begin(), kAllLangs.end()));
  EXPECT_EQ(kLanguageTable.front().lang, Lang::De);
  EXPECT_EQ(kLanguageTable.back().lang, Lang::ZhHans);
  EXPECT_EQ(native_name(Lang::De), "Deutsch");
  EXPECT_EQ(native_name(Lang::Hi), "\u0939\u093F\u0928\u094D\u0926\u0940");
  EXPECT_EQ(native_name(Lang::ZhHans), "\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09");

  EXPECT_EQ(display(LanguageSource::Chosen), "chosen");
  EXPECT_EQ(display(LanguageSource::Override), "override");
  EXPECT_EQ(display(LanguageSource::System), "system");
  EXPECT_EQ(display(LanguageSource::Default), "default");
}

// The reverse of tag(): each tag must lead back to its own language. The second loop shows how
// strict this is compared with match_tag(): "zh" and "en-GB" are refused here, as are a different
// case, an underscore and a leading space.
TEST(LangFromTag, OnlyATagAsItStandsNamesItsLanguage) {
  for (const Lang lang : kAllLangs) EXPECT_EQ(lang_from_tag(tag(lang)), lang) << tag(lang);
  for (const char* text : {"", "EN", "en-GB", "zh", "zh-hans", "pt", "sr_Latn", " en"}) EXPECT_EQ(lang_from_tag(text), std::nullopt) << text;
}

TEST(MatchTag, LocaleNamesAndTags) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte that has to reach
    // match_tag() as part of the text.
    std::string text;
    // Empty means that the text must be refused, not that some default language is chosen.
    std::optional<Lang> want;
  };
  // "en_US." is 6 bytes, so 58 more make 64, the longest text accepted. The same string with one
  // more "x" is among the refusals, which fixes the limit from both sides.
  const std::string sixty_four = "en_US." + std::string(58, 'x');
  // Where parts of a text disagree, the rows settle which one wins. A script subtag beats the
  // region: "zh-Hans-TW" is taken although "zh_TW" is not, and "zh-Hant-CN" is refused although
  // "zh_CN.UTF-8" is taken. It also beats the modifier, as in "sr-Latn@cyrillic". A script that
  // does not belong to the language refuses the text, as in "ru-Latn".
  const Case cases[] = {
      // Plain locales and tags, any case, code set and region dropped or accepted.
      {"de_DE.UTF-8", Lang::De},
      {"en_US", Lang::En},
      {"EN-us", Lang::En},
      {"fr-CA", Lang::Fr},
      {"es-419", Lang::Es},
      {"ru_RU.KOI8-R", Lang::Ru},
      {"hi_IN", Lang::Hi},
      {"hi-Deva-IN", Lang::Hi},
      {"it", Lang::It},
      {"nl_BE", Lang::Nl},
      {"en-Latn-GB", Lang::En},
      {"en-x-private", Lang::En},
      {"  de  ", Lang::De},
      {"\t\fde\r\n", Lang::De},
      {sixty_four, Lang::En},
      // Portuguese only for Portugal.
      {"pt_PT.UTF-8", Lang::PtPt},
      {"pt-Latn-PT", Lang::PtPt},
      {"pt", std::nullopt},
      {"pt_BR", std::nullopt},
      // Serbian only in Latin script, by subtag or modifier.
      {"sr_RS.UTF-8@latin", Lang::SrLatn},
      {"sr@Latin", Lang::SrLatn},
      {"sr-Latn-RS", Lang::SrLatn},
      {"sr-Latn@cyrillic", Lang::SrLatn},
      {"sr_RS", std::nullopt},
      {"sr-Cyrl", std::nullopt},
      {"sr_RS@cyrillic", std::nullopt},
      {"sr_RS@latinx", std::nullopt},
      // Simplified Chinese by script or by region.
      {"zh", Lang::ZhHans},
      {"zh_CN.UTF-8", Lang::ZhHans},
      {"zh-SG", Lang::ZhHans},
      {"zh-MY", Lang::ZhHans},
      {"zh-Hans-TW", Lang::ZhHans},
      {"zh-Hans-CN", Lang::ZhHans},
      {"zh_TW", std::nullopt},
      {"zh-HK", std::nullopt},
      {"zh-Hant", std::nullopt},
      {"zh-Hant-CN", std::nullopt},
      // Modifiers.
      {"ru@cyrillic", Lang::Ru},
      {"en@latin", Lang::En},
      {"en@euro", Lang::En},
      {"ru@latin", std::nullopt},
      {"en@cyrillic", std::nullopt},
      // Refusals.
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"posix@euro", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {sixty_four + "x", std::nullopt},
      {"en US", std::nullopt},
      {"en--US", std::nullopt},
      {"en_", std::nullopt},
      {"-en", std::nullopt},
      {".UTF-8", std::nullopt},
      {"@latin", std::nullopt},
      {"e", std::nullopt},
      {"engl", std::nullopt},
      {"deu", std::nullopt},
      {"d1", std::nullopt},
      {"ja_JP", std::nullopt},
      {"de\xC3\xA9", std::nullopt},
      {"de\xFF", std::nullopt},
      {std::string("de\0", 3), std::nullopt},
      {"ru-Latn", std::nullopt},
      {"en-Cyrl", std::nullopt},
      {"hi-Latn", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes in the message make leading and trailing white space visible.
    EXPECT_EQ(match_tag(c.text), c.want) << '"' << c.text << '"';
  }
}

// fold() returns two parallel lists: the folded characters, and for each one the bytes of the
// original text it came from. A change to either list must keep them the same length, because a
// match found in the characters is mapped back to bytes through the ranges.
TEST(Fold, DecomposesDropsDiacriticsAndLowerCases) {
  struct Case {
    std::string text;
    std::u32string chars;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"AbC", U"abc", {{0, 1}, {1, 2}, {2, 3}}},
      {"\u00C9t\u00C4", U"eta", {{0, 2}, {2, 3}, {3, 5}}},                 // precomposed accents
      {"E\u0301x", U"ex", {{0, 1}, {3, 4}}},                                 // a separate accent leaves no char
      {"\u00DF\u1E9E", U"\u00DF\u00DF", {{0, 2}, {2, 5}}},                   // sharp s stays, capital one lowers
      {"\u0130", U"i", {{0, 2}}},                                            // I with dot above
      {"\u0420\u0419", U"\u0440\u0438", {{0, 2}, {2, 4}}},                   // Cyrillic: breve dropped
      {"\u0939\u093F", U"\u0939\u093F", {{0, 3}, {3, 6}}},                   // Devanagari marks stay
      {"\uD55C", U"\u1112\u1161\u11AB", {{0, 3}, {0, 3}, {0, 3}}},           // Hangul syllable
      {"\u1EA0\u0327", U"a", {{0, 3}}},                                      // all marks in the block dropped
      {"\u01C5", U"\u01C6", {{0, 2}}},                                       // no canonical decomposition
      {"a\xFF" "b", U"a\uFFFDb", {{0, 1}, {1, 2}, {2, 3}}},                  // ill-formed byte
      {"", U"", {}},
  };
  for (const Case& c : cases) {
    Folded f = fold(c.text);
    // Characters and ranges are compared separately, so a failure tells whether the folding or the
    // mapping back to bytes is off.
    EXPECT_EQ(f.chars, c.chars) << c.text;
    EXPECT_EQ(f.ranges, c.ranges) << c.text;
  }
}

// Trimming removes spaces, tabs, line ends and no-break spaces at the ends and leaves inner spaces
// alone. The effective query is the folded form, and it is empty when just marks or joiners
// remain: a lone virama gives nothing, while a letter followed by a virama is kept whole.
TEST(Query, TrimmedAndEffective) {
  struct Case {
    std::string query;
    std::string trimmed;
    std::string effective;
  };
  const Case cases[] = {
      {" \t\u00A0Fran\u00E7ais\u00A0\r\n", "Fran\u00E7ais", "francais"},
      {"  pt  pt ", "pt  pt", "pt  pt"},
      {"\u2003de\u2003", "\u2003de\u2003", "\u2003de\u2003"},  // other white space stays
      {" \u00A0 \u00A0", "", ""},
      {"\u0301", "\u0301", ""},
      {"\u094D", "\u094D", ""},
      {"\u093F\u200C\u200D", "\u093F\u200C\u200D", ""},
      {"\u0301x", "\u0301x", "x"},
      {"\u0915\u094D", "\u0915\u094D", "\u0915\u094D"},
      {"\u00C9", "\u00C9", "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmed_query(c.query), c.trimmed) << c.query;
    EXPECT_EQ(effective_query(c.query), c.effective) << c.query;
  }
}

TEST(Highlight, WidensOverMarksJoinersAndConjuncts) {
  struct Case {
    std::string name;
    // Position and length count folded characters, that is entries of the ranges, not bytes. In
    // the Hindi row position 4 is the letter U+0926: the start moves back over the virama to
    // U+0928, and the end takes in the vowel sign after it.
    size_t position;
    size_t length;
    Highlight want;
  };
  const Case cases[] = {
      {"Cafe\u0301s", 3, 1, {"Caf", "e\u0301", "s"}},                      // end over a separate accent
      {"\u0915\u093F", 1, 1, {"", "\u0915\u093F", ""}},                     // start back from a vowel sign
      {"a\u200Db", 1, 1, {"", "a\u200D", "b"}},                             // start back from a joiner
      {"\u0928\u094Dx!", 0, 1, {"", "\u0928\u094Dx", "!"}},                 // a letter after the virama joins
      {"\u0928\u094D1", 0, 1, {"", "\u0928\u094D", "1"}},                   // a digit does not
      {"\u0939\u093F\u0928\u094D\u0926\u0940", 4, 1, {"\u0939\u093F", "\u0928\u094D\u0926\u0940", ""}},
      {"abc", 0, 3, {"", "abc", ""}},
  };
  for (const Case& c : cases) {
    Folded f = fold(c.name);
    // The ranges have to come from folding this same name, since they are offsets into its bytes.
    EXPECT_EQ(highlight(c.name, f.ranges, true, c.position, c.length), c.want) << c.name;
  }
}

// When there is no match, or the numbers do not fit the name, the full name comes back
// unhighlighted rather than an error.
TEST(Highlight, UnmatchedOrUnfittingGivesTheWholeName) {
  const std::string name = "Deutsch";
  const Folded f = fold(name);
  // The second range ends at byte 9, but "Deutsch" has 7 bytes.
  const std::vector<ByteRange> too_far = {{0, 3}, {3, 9}};
  // Ends after the first byte of the two-byte "é", so cutting there would split a character.
  const std::vector<ByteRange> split_char = {{0, 1}};
  struct Case {
    std::string_view name;
    // Just a view: the vectors above own the ranges and must outlive the table of cases.
    std::span<const ByteRange> ranges;
    bool matched;
    size_t position;
    size_t length;
  };
  // "Deutsch" folds to 7 characters, so position 7 is already past the end and 5 + 3 = 8 reaches
  // too far. The SIZE_MAX rows cover sums that wrap: SIZE_MAX + 2 becomes 1 and 1 + SIZE_MAX
  // becomes 0, so comparing the plain sum with 7 would let both through.
  const Case cases[] = {
      {name, f.ranges, false, 0, 3},
      {name, f.ranges, true, 0, 0},
      {name, f.ranges, true, 7, 1},
      {name, f.ranges, true, 5, 3},
      {name, f.ranges, true, SIZE_MAX, 2},
      {name, f.ranges, true, 1, SIZE_MAX},
      {name, too_far, true, 0, 2},
      {"\u00E9", split_char, true, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(highlight(c.name, c.ranges, c.matched, c.position, c.length), whole(c.name))
        << c.position << "+" << c.length;
  }
}

TEST(SearchLanguages, EmptyQueryListsEveryRowUnhighlighted) {
  // Each of these has an empty effective query although most are not empty strings. A lone accent
  // or joiner must therefore list the full menu, not come up with no results.
  for (std::string query : {"", " \u00A0 \t", "\u0301", "\u094D", "\u200D"}) {
    std::vector<LanguageMatch> got = search_languages(query);
    // Stops the test on a wrong count, because the loop below uses the same index for the results
    // and the table.
    ASSERT_EQ(got.size(), kLanguageTable.size()) << query;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], (LanguageMatch{whole(kLanguageTable[i].native), whole(kLanguageTable[i].english),
                                       kLanguageTable[i].lang}));
    }
  }
}

TEST(SearchLanguages, MatchesByNameOrTagInMenuOrder) {
  using L = Lang;
  // The rows with an "e" in the native name, the English name or the tag, in menu order. Hi, It
  // and Ru are absent because none of their three texts contains one.
  const std::vector<Lang> with_e = {L::De, L::En, L::Es, L::Fr, L::Nl, L::PtPt, L::SrLatn, L::ZhHans};
  struct Case {
    std::string query;
    std::vector<Lang> want;
  };
  // The two kinds of parenthesis show that folding does not unify width: U+FF08 finds just the
  // native Chinese name, while "(" finds the three languages with a plain parenthesis in a name.
  // "zh-hans-" is one character longer than the tag and finds nothing.
  const Case cases[] = {
      {"e", with_e},
      {"E", with_e},
      {"\u00C9", with_e},
      {" e\u0301 ", with_e},
      {"fran", {L::Fr}},
      {"pt-pt", {L::PtPt}},
      {"PT-PT", {L::PtPt}},
      {"zh", {L::ZhHans}},
      {"zh-h", {L::ZhHans}},
      {"zh-hans-", {}},
      {"sr-latn", {L::SrLatn}},
      {"ru", {L::Ru}},
      {"\u0420\u0423\u0421", {L::Ru}},
      {"\u0926", {L::Hi}},
      {"\u4E2D\u6587", {L::ZhHans}},
      {"\uFF08", {L::ZhHans}},
      {"(", {L::PtPt, L::SrLatn, L::ZhHans}},
      {"\u00F1ol", {L::Es}},
      {"portuguese (portugal) x", {}},
      {"x", {}},
  };
  for (const Case& c : cases) {
    std::vector<LanguageMatch> got = search_languages(c.query);
    EXPECT_EQ(langs_of(got), c.want) << c.query;
    for (const LanguageMatch& m : got) {
      // Dereferenced without a check, so it relies on each returned language having a row in the
      // table.
      const LanguageEntry& entry = *std::find_if(kLanguageTable.begin(), kLanguageTable.end(),
                                                 [&](const LanguageEntry& e) { return e.lang == m.lang; });
      // The three parts joined must give back the name byte for byte: highlighting may split a
      // name but not fold or drop anything.
      EXPECT_EQ(m.native.before + m.native.matched + m.native.after, entry.native) << c.query;
      EXPECT_EQ(m.english.before + m.english.matched + m.english.after, entry.english) << c.query;
    }
  }
}

TEST(SearchLanguages, HighlightsEachNameByItsOwnMatch) {
  struct Case {
    std::string query;
    Lang lang;
    Highlight native;
    Highlight english;
  };
  // A row can be found through one text while another has no match. "ru" marks the English name
  // and leaves the Cyrillic one whole, and "zh" matches the tag alone, so neither name is marked.
  // With several matches the first is marked: "e" in "Portuguese" gives "Portugu", "e", "se
  // (Portugal)".
  const Case cases[] = {
      {"fran", Lang::Fr, {"", "Fran", "\u00E7ais"}, whole("French")},
      {"zh", Lang::ZhHans, whole("\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09"), whole("Chinese (Simplified)")},
      {"\u0926", Lang::Hi, {"\u0939\u093F", "\u0928\u094D\u0926\u0940", ""}, whole("Hindi")},
      {"e", Lang::PtPt, {"Portugu", "\u00EA", "s (Portugal)"}, {"Portugu", "e", "se (Portugal)"}},
      {"\u00D1OL", Lang::Es, {"Espa", "\u00F1ol", ""}, whole("Spanish")},
      {"ru", Lang::Ru, whole("\u0420\u0443\u0441\u0441\u043A\u0438\u0439"), {"", "Ru", "ssian"}},
      {"\u0441\u043A", Lang::Ru, {"\u0420\u0443\u0441", "\u0441\u043A", "\u0438\u0439"}, whole("Russian")},
      {"\u7B80\u4F53", Lang::ZhHans, {"\u4E2D\u6587\uFF08", "\u7B80\u4F53", "\uFF09"}, whole("Chinese (Simplified)")},
  };
  for (const Case& c : cases) {
    std::vector<LanguageMatch> got = search_languages(c.query);
    auto it = std::find_if(got.begin(), got.end(), [&](const LanguageMatch& m) { return m.lang == c.lang; });
    // Ends the test when the language was not found, since the iterator is dereferenced next.
    ASSERT_NE(it, got.end()) << c.query;
    EXPECT_EQ(it->native, c.native) << c.query;
    EXPECT_EQ(it->english, c.english) << c.query;
  }
}

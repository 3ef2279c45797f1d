/*
 * Checks the translated texts and the functions that turn them into sentences. Catalog tests
 * compare each language with English entry by entry, using a small placeholder scanner, and pin
 * down chosen wordings. The later tests follow a text on its way to the screen: filling
 * placeholders, isolating names, choosing plural forms, describing moments and joining lists.
 * Entries are addressed by position, so the order of the catalog is part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/dates.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"

using namespace holvane_core;
using namespace holvane_core::i18n;

namespace {

// The placeholder names of a text in order of appearance; any other brace is reported as stray.
struct Scan {
  std::vector<std::string> names;
  // Set by a closing brace without an opening one, by an unclosed brace, and by a name that is
  // empty or has characters other than a to z.
  bool stray = false;
};

Scan scan(std::string_view text) {
  Scan out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') {
      out.stray = true;
    } else if (text[i] == '{') {
      const size_t close = text.find('}', i + 1);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view{} : text.substr(i + 1, close - i - 1);
      // An unclosed brace arrives here as an empty name. After a bad name the scan resumes right
      // behind the opening brace, so a valid placeholder further on is still collected.
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        out.stray = true;
        continue;
      }
      out.names.emplace_back(name);
      // Jumps to the closing brace, which the loop then steps over; otherwise it would be reported
      // as stray.
      i = close;
    }
  }
  // Translations may reorder placeholders. Sorting makes two texts equal when they use the same
  // names equally often, and duplicates are kept for that reason.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// A negative value puts the moment after `now`, that is, in the future.
std::string relative_en(int64_t elapsed) {
  const int64_t now = 1'741'217'400;  // 2025-03-05 23:30 UTC
  return dates::format_relative_in(Lang::En, now - elapsed, now, 0);
}

constexpr int64_t kDay = 86'400;
// Noon UTC of a day counted from 1970-01-01.
constexpr int64_t noon(int64_t days) { return days * kDay + kDay / 2; }
// The two March days are 365 apart, because the leap day of 2024 falls before the first of them.
constexpr int64_t k2024Mar5 = 19'787;
constexpr int64_t k2025Mar5 = 20'152;
constexpr int64_t k2025May8 = 20'216;

}  // namespace

TEST(Catalog, EveryLanguageHasEnglishPlaceholdersInEveryEntry) {
  for (Lang lang : kAllLangs) {
    const Catalog& cat = catalog(lang);
    for (size_t i = 0; i < kEntryCount; ++i) {
      const std::string_view t = cat[i];
      // Names the language and entry in each failure message inside the loop, since the checks
      // below don't say which text they failed on.
      SCOPED_TRACE(std::string(tag(lang)) + " entry " + std::to_string(i) + ": " + std::string(t));
      EXPECT_FALSE(t.empty());
      EXPECT_TRUE(holvane_base::utf8::is_valid(t));
      const Scan s = scan(t);
      EXPECT_FALSE(s.stray);
      EXPECT_EQ(s.names, scan(en::CATALOG[i]).names);
      EXPECT_EQ(text(lang, i), t);
    }
    // One past the last entry must give an empty text instead of reading beyond the table.
    EXPECT_EQ(text(lang, kEntryCount), "");
  }
  // Comparing addresses proves that the very same table is returned. A number outside the tested
  // languages has to fall back to English.
  EXPECT_EQ(&catalog(static_cast<Lang>(11)), &en::CATALOG);
  EXPECT_EQ(&catalog(Lang::PtPt), &pt_pt::CATALOG);
  EXPECT_EQ(&catalog(Lang::Ru), &ru::CATALOG);
}

TEST(Catalog, EnglishPlaceholdersAreWhereTheyBelong) {
  // The numbers are raw positions in the catalog. Inserting or removing an entry shifts those
  // after it, and this table has to be updated with it. An entry that isn't listed here or in the
  // count range below must have no placeholder.
  const std::map<std::string, std::vector<size_t>> where = {
      {"name", {20, 21, 22, 23, 25, 26, 27, 28, 30, 92, 93, 95, 98, 99, 100, 122, 123, 124}},
      {"ssid", {3, 5}},
      {"ip", {6}},
      {"time", {7}},
      {"when", {10, 15}},
      {"date", {14}},
      {"version", {15, 29, 39}},
      {"model", {29}},
      {"free", {33, 35}},
      {"names", {33, 65}},
      {"size", {34}},
      {"total", {35}},
      {"percent", {36}},
      {"rest", {37, 38}},
      {"next", {37}},
      {"last", {38}},
      {"language", {78}},
      {"query", {85}},
      {"tag", {96}},
  };
  std::vector<std::vector<std::string>> expected(kEntryCount);
  for (const auto& [name, entries] : where) {
    for (size_t e : entries) expected[e].push_back(name);
  }
  for (size_t e = 101; e <= 127; ++e) expected[e].push_back("count");
  // The scanner returns sorted names, so the expected ones need the same order. Entry 122 receives
  // "name" from the table and then "count" from the loop, and sorting turns that into "count",
  // "name".
  for (auto& names : expected) std::sort(names.begin(), names.end());
  for (size_t i = 0; i < kEntryCount; ++i) EXPECT_EQ(scan(en::CATALOG[i]).names, expected[i]) << "entry " << i;
}

TEST(Catalog, ExactTexts) {
  struct Case {
    Lang lang;
    size_t entry;
    std::string_view text;
  };
  const Case cases[] = {
      {Lang::En, entry::pairing_title, "Pair your phone"},
      {Lang::En, entry::network_wifi, "Wi\u2011Fi network: {ssid}"},
      {Lang::En, entry::status_offline_seen, "Offline \u00B7 seen {when}"},
      {Lang::En, entry::measuring, "Measuring\u2026"},
      {Lang::En, entry::no_language_matches, "No language matches \u201C{query}\u201D"},
      {Lang::En, entry::tray_quit, "Quit"},
      {Lang::En, entry::month_dec, "Dec"},
      {Lang::Ru, entry::device_count_one, "{count} устройство"},
      {Lang::Ru, entry::device_count_few, "{count} устройства"},
      {Lang::Ru, entry::device_count_other, "{count} устройств"},
      {Lang::Ru, entry::on_date, "{date}"},
      {Lang::Ru, entry::join_last, "{rest} и {last}"},
      {Lang::SrLatn, entry::minutes_ago_one, "pre {count} min"},
      {Lang::ZhHans, entry::join_next, "{rest}、{next}"},
      {Lang::ZhHans, entry::join_last, "{rest}和{last}"},
      {Lang::ZhHans, entry::month_jan, "1月"},
      {Lang::ZhHans, entry::month_mar, "3月"},
      {Lang::ZhHans, entry::month_dec, "12月"},
      {Lang::Fr, entry::just_now, "à l’instant"},
      {Lang::Fr, entry::on_date, "le {date}"},
      {Lang::De, entry::month_jan, "Jan."},
      {Lang::De, entry::month_feb, "Feb."},
      {Lang::De, entry::month_mar, "März"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.lang, c.entry), c.text) << tag(c.lang) << " entry " << c.entry;

  const std::string_view ru_months[] = {"янв.", "февр.", "мар.", "апр.", "мая",   "июн.",
                                        "июл.", "авг.",  "сент.", "окт.", "нояб.", "дек."};
  // Relies on the twelve month entries standing next to each other from January on, as month_jan +
  // m must reach the right one. For m = 2 that is March, "3月" in Chinese.
  for (size_t m = 0; m < 12; ++m) {
    EXPECT_EQ(text(Lang::Ru, entry::month_jan + m), ru_months[m]);
    EXPECT_EQ(text(Lang::ZhHans, entry::month_jan + m), std::to_string(m + 1) + "月");
  }
}

// Texts as they read on screen: the pairing date after the verb without a colon, "Dismiss" as
// hiding or closing a banner (never rejecting it), words that must stay on one line.
TEST(Catalog, TranslationsReadInContext) {
  struct Case {
    Lang lang;
    size_t entry;
    std::string_view text;
  };
  const Case cases[] = {
      {Lang::De, entry::device_subtitle, "Android {version} · {when} gekoppelt"},
      {Lang::Fr, entry::device_subtitle, "Android {version} · associé {when}"},
      {Lang::It, entry::device_subtitle, "Android {version} · associato {when}"},
      {Lang::Nl, entry::device_subtitle, "Android {version} · {when} gekoppeld"},
      {Lang::Es, entry::device_subtitle, "Android {version} · vinculado {when}"},
      {Lang::PtPt, entry::device_subtitle, "Android {version} · emparelhado {when}"},
      {Lang::Ru, entry::device_subtitle, "Android {version} · сопряжено {when}"},
      {Lang::Hi, entry::device_subtitle, "Android {version} · {when} पेयर किया गया"},
      {Lang::De, entry::dismiss_label, "Ausblenden"},
      {Lang::Fr, entry::dismiss_label, "Masquer"},
      {Lang::It, entry::dismiss_label, "Nascondi"},
      {Lang::Nl, entry::dismiss_label, "Verbergen"},
      {Lang::PtPt, entry::dismiss_label, "Ocultar"},
      {Lang::De, entry::dismiss_for, "Für {name} ausblenden"},
      {Lang::SrLatn, entry::dismiss_label, "Zatvori"},
      {Lang::SrLatn, entry::dismiss_for, "Zatvori obaveštenje za {name}"},
      {Lang::Hi, entry::dismiss_label, "बंद करें"},
      {Lang::Hi, entry::dismiss_for, "{name} के लिए सूचना बंद करें"},
      {Lang::De, entry::receiving_files_left_one, "Wird empfangen · noch {count} Datei"},
      {Lang::ZhHans, entry::version, "版本 {version}"},
      {Lang::ZhHans, entry::disk_used, "已用 {size}"},
      {Lang::ZhHans, entry::play_title, "获取 Android 应\u2060用"},
      {Lang::Hi, entry::version, "संस्करण {version}"},
      {Lang::Hi, entry::status_connected, "कनेक्टेड"},
      {Lang::SrLatn, entry::pair_confirm_title, "Dozvoliti uređaj {name}?"},
      {Lang::Fr, entry::renew_now_label, "Renouveler"},
      {Lang::De, entry::pairing_qr_label, "QR\u2011Code zum Koppeln"},
      {Lang::Ru, entry::pairing_qr_label, "QR\u2011код для сопряжения"},
      {Lang::Fr, entry::pairing_qr_label, "Code\u00A0QR d’association"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.lang, c.entry), c.text) << tag(c.lang) << " entry " << c.entry;

  // No line break inside "QR-Code" or "code QR" in any entry.
  for (Lang lang : {Lang::De, Lang::Ru, Lang::Fr}) {
    for (size_t i = 0; i < kEntryCount; ++i) {
      const std::string_view t = text(lang, i);
      EXPECT_EQ(t.find("QR-"), std::string_view::npos) << tag(lang) << " entry " << i;
      EXPECT_EQ(t.find("de QR"), std::string_view::npos) << tag(lang) << " entry " << i;
      EXPECT_EQ(t.find("code QR"), std::string_view::npos) << tag(lang) << " entry " << i;
      EXPECT_EQ(t.find("Code QR"), std::string_view::npos) << tag(lang) << " entry " << i;
    }
  }
}

// Chinese sets Latin words, digits and filled-in values apart from Han characters by a space;
// the fixed texts "{rest}和{last}" and the month names ("3月") are the exceptions.
TEST(Catalog, ChineseSpacesBetweenHanAndLatin) {
  // Chinese punctuation such as "、" lies below this range and so needs no space next to a
  // placeholder.
  const auto is_han = [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; };
  // Braces count as Latin because a filled-in value will stand in their place.
  const auto is_latin = [](char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '{' || c == '}';
  };
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (i == entry::join_last || (i >= entry::month_jan && i <= entry::month_dec)) continue;
    std::u32string t;
    // Decodes the text to code points first, since in UTF-8 a Han character takes several bytes
    // and neighbouring bytes would say nothing about neighbouring characters.
    for (char32_t c : holvane_base::utf8::Chars(text(Lang::ZhHans, i))) t.push_back(c);
    for (size_t k = 1; k < t.size(); ++k) {
      // Looks at each pair of neighbours in both directions. "版本 {version}" passes because the
      // space separates 本 from the brace; without it the pair would touch.
      const bool touch = (is_han(t[k - 1]) && is_latin(t[k])) || (is_latin(t[k - 1]) && is_han(t[k]));
      EXPECT_FALSE(touch) << "entry " << i << " at " << k << ": " << text(Lang::ZhHans, i);
    }
  }
}

TEST(Fill, ReplacesKnownNamesOnly) {
  struct Case {
    std::string_view tmpl;
    std::string_view expected;
  };
  // The value given for "name" looks like a placeholder itself, which shows that replaced text
  // isn't processed a second time. In "{n{name}" the first brace has no valid name behind it, so
  // it is copied and the inner placeholder is still found.
  const Case cases[] = {
      {"Remove {name}", "Remove {last}"},   // the value is not scanned again
      {"{name} and {name}", "{last} and {last}"},
      {"Hi {nobody}", "Hi {nobody}"},
      {"{ name}", "{ name}"},               // names compare byte for byte
      {"a { b", "a { b"},
      {"a } b", "a } b"},
      {"{{name}", "{{last}"},               // a brace right before a placeholder stays
      {"{name}}", "{last}}"},
      {"{}", "{}"},
      {"{", "{"},
      {"tail {name", "tail {name"},
      {"{n{name}", "{n{last}"},
      {"{x}{name}{y}", "X{last}{y}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill(c.tmpl, {{"name", "{last}"}, {"x", "X"}}), c.expected) << c.tmpl;
  }
  // When a name is given twice, the first value counts.
  EXPECT_EQ(fill("{a}", {{"a", "first"}, {"a", "second"}}), "first");
  // A device name may contain braces of its own and must reach the screen unchanged.
  EXPECT_EQ(fill(text(Lang::En, entry::remove_named), {{"name", "Pixel {count}"}}), "Remove Pixel {count}");
}

TEST(Isolated, MarksOnlyNamesThatCouldTurnTheSentence) {
  struct Case {
    std::string_view name;
    bool marked;
  };
  // Marking depends on characters and not on the script being non-Latin: Devanagari and emoji stay
  // plain, while right-to-left letters, Arabic-Indic digits and direction controls lead to
  // marking.
  const Case cases[] = {
      {"Pixel 8 (2)", false},
      {"Ana \U0001F389", false},
      {"\u0905\u0928\u093E", false},                   // Devanagari is left-to-right
      {"\u0647\u0627\u062A\u0641 Galaxy A54", true},  // Arabic letters
      {"\u05D3\u05E0\u05D9", true},                    // Hebrew
      {"Tab \u0661\u0662", true},                       // Arabic-Indic digits
      {"dir\u202Eevil", true},                           // an override in a folder name
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isolated(c.name), c.marked ? "\u2068" + std::string(c.name) + "\u2069" : std::string(c.name)) << c.name;
  }
}

TEST(Plural, FormPerLanguageRule) {
  // Each form starts with its own word, so the beginning of the result reveals which form was
  // chosen.
  const PluralTriple forms{"one {count}", "few {count}", "other {count}"};
  struct Case {
    std::vector<Lang> langs;
    std::vector<uint64_t> one, few, other;
  };
  // Russian and Serbian look at the last two digits. 21 ends in 1 and takes "one", but 11 and 111
  // end in 11 and take "other"; 22 takes "few", whereas 12 to 14 don't. Hindi and French count 0
  // as "one", unlike English. An empty list means that no tested number takes that form.
  const Case cases[] = {
      {{Lang::Ru, Lang::SrLatn},
       {1, 21, 101, 1001, 100'000'001},
       {2, 3, 4, 22, 34, 102, 1004},
       {0, 5, 10, 11, 12, 13, 14, 19, 20, 25, 111, 112, 114, 1011, UINT64_MAX}},
      {{Lang::Hi, Lang::Fr}, {0, 1}, {}, {2, 3, 11, 21, 101}},
      {{Lang::ZhHans}, {}, {}, {0, 1, 2, 5, 21}},
      {{Lang::En, Lang::It, Lang::De, Lang::Nl, Lang::Es, Lang::PtPt}, {1}, {}, {0, 2, 3, 4, 11, 21, 101}},
  };
  for (const auto& c : cases) {
    for (Lang lang : c.langs) {
      // Compares just the leading word with its space, because the number behind it is grouped and
      // would differ from a plain rendering: 1001 appears as "1,001".
      for (uint64_t n : c.one) EXPECT_EQ(plural(lang, forms, n).substr(0, 4), "one ") << tag(lang) << " " << n;
      for (uint64_t n : c.few) EXPECT_EQ(plural(lang, forms, n).substr(0, 4), "few ") << tag(lang) << " " << n;
      for (uint64_t n : c.other) EXPECT_EQ(plural(lang, forms, n).substr(0, 6), "other ") << tag(lang) << " " << n;
    }
  }
}

TEST(Plural, GroupsDigitsInEveryLanguage) {
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0"},           {999, "999"},           {1000, "1,000"},
      {12345, "12,345"},  {999'999, "999,999"},   {1'000'000, "1,000,000"},
      {1'234'567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  // All three forms are the bare placeholder, so the result is the number alone whichever form the
  // language picks. The comma is the separator in each language.
  for (Lang lang : kAllLangs) {
    for (const auto& [n, grouped] : cases) {
      EXPECT_EQ(plural(lang, {"{count}", "{count}", "{count}"}, n), grouped) << tag(lang);
    }
  }
  // Only the "one" entry is passed, yet the Russian lines below get the "few" form for 22 and the
  // "other" form for 11, so the triple must hold all three forms.
  EXPECT_EQ(plural(Lang::En, triple(Lang::En, entry::device_count_one), 1), "1 device");
  EXPECT_EQ(plural(Lang::En, triple(Lang::En, entry::device_count_one), 1000), "1,000 devices");
  EXPECT_EQ(plural(Lang::Ru, triple(Lang::Ru, entry::device_count_one), 22), "22 устройства");
  EXPECT_EQ(plural(Lang::Ru, triple(Lang::Ru, entry::device_count_one), 11), "11 устройств");
}

TEST(RelativeTime, EnglishSteps) {
  // Pairs sit on both sides of each step: 60 seconds, 3,600, 86,400 and 2,592,000, which is 30
  // days. Units are cut off and not rounded, so 119 seconds is still 1 minute. A moment in the
  // future reads as "just now".
  const std::pair<int64_t, std::string_view> cases[] = {
      {-5, "just now"},      {0, "just now"},       {59, "just now"},
      {60, "1 min ago"},     {119, "1 min ago"},    {3'599, "59 min ago"},
      {3'600, "1 h ago"},    {86'399, "23 h ago"},  {86'400, "1 d ago"},
      {2'591'999, "29 d ago"},
      {2'592'000, "on 3 Feb"},  // 30 days before 5 Mar 2025
  };
  for (const auto& [elapsed, expected] : cases) EXPECT_EQ(relative_en(elapsed), expected) << elapsed;
  // The moment comes before the current time in the arguments. These three lines also exercise the
  // plural rules: 5 takes "other", 2 takes "few" and 21 takes "one".
  EXPECT_EQ(dates::format_relative_in(Lang::Ru, 0, 5 * 60, 0), "5 мин назад");
  EXPECT_EQ(dates::format_relative_in(Lang::Ru, 0, 2 * kDay, 0), "2 дня назад");
  EXPECT_EQ(dates::format_relative_in(Lang::SrLatn, 0, 21 * 3'600, 0), "pre 21 sata");
}

TEST(RelativeTime, DatesFollowYearAndOffset) {
  struct Case {
    Lang lang;
    int64_t then;
    int64_t now;
    int32_t offset;
    std::string_view expected;
  };
  const int64_t late_on_5_mar = k2025Mar5 * kDay + 23 * 3'600 + 30 * 60;  // 23:30 UTC
  // 5 March is the 64th day of 2025, so 64 days earlier is the last day of 2024.
  const int64_t new_year_eve = (k2025Mar5 - 64) * kDay + 23 * 3'600 + 30 * 60;  // 2024-12-31 23:30 UTC
  // The 40-day gaps exceed the 30-day limit, so a date is shown. The offset is in minutes and
  // applies to both moments before their years are compared: 23:30 on New Year's Eve plus 30
  // minutes is 1 January 2025, the year of `now`, so the year is left out.
  const Case cases[] = {
      {Lang::En, noon(k2025Mar5), noon(k2025Mar5 + 40), 0, "on 5 Mar"},
      {Lang::En, noon(k2024Mar5), noon(k2024Mar5 + 40), 0, "on 5 Mar"},
      {Lang::En, noon(k2024Mar5), noon(k2025Mar5), 0, "on 5 Mar 2024"},
      {Lang::Ru, noon(k2025Mar5), noon(k2025Mar5 + 40), 0, "5 мар."},
      {Lang::Ru, noon(k2024Mar5), noon(k2025Mar5), 0, "5 мар. 2024"},
      {Lang::ZhHans, noon(k2025Mar5), noon(k2025Mar5 + 40), 0, "5 3月"},
      {Lang::It, noon(k2025May8), noon(k2025May8 + 40), 0, "8 mag"},  // no article to elide
      {Lang::En, late_on_5_mar, late_on_5_mar + 40 * kDay, 60, "on 6 Mar"},
      {Lang::En, late_on_5_mar, late_on_5_mar + 40 * kDay, -720, "on 5 Mar"},
      {Lang::En, late_on_5_mar - 23 * 3'600, late_on_5_mar + 40 * kDay, -60, "on 4 Mar"},
      {Lang::En, new_year_eve, new_year_eve + 40 * kDay, 0, "on 31 Dec 2024"},
      {Lang::En, new_year_eve, new_year_eve + 40 * kDay, 30, "on 1 Jan"},
      {Lang::En, noon(-1), noon(40), 0, "on 31 Dec 1969"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dates::format_relative_in(c.lang, c.then, c.now, c.offset), c.expected) << c.expected;
  }
  for (Lang lang : kAllLangs) {
    // Builds the expectation from the catalog's own month and date texts. A changed translation
    // therefore doesn't break this check, while the order of day, month and year stays fixed for
    // each language.
    const std::string date = "5 " + std::string(text(lang, entry::month_mar));
    EXPECT_EQ(dates::format_relative_in(lang, noon(k2025Mar5), noon(k2025Mar5 + 40), 0),
              fill(text(lang, entry::on_date), {{"date", date}}))
        << tag(lang);
    EXPECT_EQ(dates::format_relative_in(lang, noon(k2024Mar5), noon(k2025Mar5), 0),
              fill(text(lang, entry::on_date), {{"date", date + " 2024"}}))
        << tag(lang);
  }
}

TEST(RelativeTime, ExtremeMomentsSaturate) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The difference between these moments doesn't fit in 64 bits. A wrapped result would look like
  // a long time ago instead of the future.
  EXPECT_EQ(dates::format_relative_in(Lang::En, kMax, kMin, 0), "just now");
  const std::string far = dates::format_relative_in(Lang::En, kMin, kMax, -720);
  // A date without a year, such as "on 31 Dec", has nine characters, so the length shows that the
  // year was added.
  EXPECT_TRUE(far.starts_with("on ") && far.size() > 10) << far;
  // Going another twelve hours back from the earliest moment must not wrap around; the text stays
  // the same as without an offset.
  EXPECT_EQ(dates::format_relative_in(Lang::En, kMin, kMax, 0), dates::format_relative_in(Lang::En, kMin, kMax, -720));
}

TEST(Dates, CivilDates) {
  // Covers both century rules, with a 29 February in 2000 and 1 March 1900 after a 28-day
  // February. Year 0 exists in this calendar and directly precedes year 1.
  const std::pair<int64_t, dates::LocalDate> cases[] = {
      {0, {1970, 1, 1}},      {-1, {1969, 12, 31}},     {11'016, {2000, 2, 29}},
      {-25'508, {1900, 3, 1}}, {k2024Mar5, {2024, 3, 5}}, {-719'162, {1, 1, 1}},
      {-719'163, {0, 12, 31}},
  };
  for (const auto& [days, date] : cases) EXPECT_EQ(dates::date_from_days(days), date) << days;
  // Days have to be rounded down, not towards zero: one second before 1970 divided by 86,400 would
  // otherwise give day 0, 1 January.
  EXPECT_EQ(dates::local_date(-1, 0), (dates::LocalDate{1969, 12, 31}));
  EXPECT_EQ(dates::local_date(0, -1), (dates::LocalDate{1969, 12, 31}));
  // The last argument is the current year, and the year is written out when the date's year
  // differs from it.
  EXPECT_EQ(dates::day_month_text(Lang::En, {2024, 3, 5}, 2025), "5 Mar 2024");
  EXPECT_EQ(dates::day_month_text(Lang::En, {2025, 12, 25}, 2025), "25 Dec");
}

TEST(JoinNames, Lists) {
  struct Case {
    Lang lang;
    std::vector<std::string> names;
    std::string_view expected;
  };
  // The text between the last two names differs from the one used before them: "A, B" is built
  // first and then becomes "A, B and C". Names that look like the templates' own placeholders must
  // come through untouched.
  const Case cases[] = {
      {Lang::En, {}, ""},
      {Lang::En, {"A"}, "A"},
      {Lang::En, {"A", "B"}, "A and B"},
      {Lang::En, {"A", "B", "C"}, "A, B and C"},
      {Lang::En, {"A", "B", "C", "D"}, "A, B, C and D"},
      {Lang::En, {"{next}", "{rest}", "{last}"}, "{next}, {rest} and {last}"},
      {Lang::ZhHans, {"A", "B", "C"}, "A、B和C"},
      {Lang::Ru, {"A", "B"}, "A и B"},
      {Lang::ZhHans, {"{rest}"}, "{rest}"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_names(c.lang, c.names), c.expected) << c.expected;
  const std::vector<std::string_view> views = {"Pixel", "Galaxy"};
  // Repeats a join with string views, as the function has to accept both element types.
  EXPECT_EQ(join_names(Lang::En, views), "Pixel and Galaxy");
}

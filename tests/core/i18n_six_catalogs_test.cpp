// Checks the French, Italian, German, Dutch, Spanish and European Portuguese catalogues: trimmed
// texts, fixed translations and French punctuation.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/i18n/catalog.hpp"

namespace {

using holvane_core::i18n::Catalog;

// The code serves just to label failures. The loop below unpacks the members by position, so their
// order matters.
struct Named {
  const char* code;
  const Catalog* catalog;
};

const Named kCatalogs[] = {
    {"fr", &holvane_core::i18n::fr::CATALOG}, {"it", &holvane_core::i18n::it::CATALOG},
    {"de", &holvane_core::i18n::de::CATALOG}, {"nl", &holvane_core::i18n::nl::CATALOG},
    {"es", &holvane_core::i18n::es::CATALOG}, {"pt_pt", &holvane_core::i18n::pt_pt::CATALOG},
};

// Placeholders and UTF-8 are checked for every language in Catalog.EveryLanguageHasEnglishPlaceholdersInEveryEntry.
TEST(SixCatalogs, EveryEntryIsTrimmedAndWritesWiFiWithANonBreakingHyphen) {
  for (const auto& [code, catalog] : kCatalogs) {
    for (size_t k = 0; k < holvane_core::i18n::kEntryCount; ++k) {
      const std::string_view text = (*catalog)[k];
      // Adds the catalogue, the index and the text to any failure in this pass of the loop, so the
      // checks below need not repeat them.
      SCOPED_TRACE(std::string(code) + " entry " + std::to_string(k) + ": " + std::string(text));
      // Has to come before front() and back(), which are undefined on an empty view. As an ASSERT
      // it also ends the test at the first empty entry.
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.front(), ' ');
      EXPECT_NE(text.back(), ' ');
      // Searches for the ordinary hyphen. A text with the non-breaking one has other bytes there
      // and is not found.
      EXPECT_EQ(text.find("Wi-Fi"), std::string_view::npos) << "Wi-Fi takes a non-breaking hyphen";
    }
  }
}

TEST(SixCatalogs, FixedTranslations) {
  struct Case {
    const Catalog* catalog;
    // A position in the catalogue, so inserting or moving entries means renumbering these rows.
    size_t entry;
    std::string_view text;
  };
  const Case cases[] = {
      {&holvane_core::i18n::fr::CATALOG, 13, "à l’instant"},
      {&holvane_core::i18n::fr::CATALOG, 14, "le {date}"},
      {&holvane_core::i18n::de::CATALOG, 128, "Jan."},
      {&holvane_core::i18n::de::CATALOG, 129, "Feb."},
      {&holvane_core::i18n::de::CATALOG, 130, "März"},
      // Sizes such as "1 GB" or "1.5 GB" take no agreeing adjective.
      {&holvane_core::i18n::fr::CATALOG, 35, "Libre\u00A0: {free} sur {total}"},
      {&holvane_core::i18n::it::CATALOG, 34, "In uso: {size}"},
      {&holvane_core::i18n::it::CATALOG, 14, "{date}"},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.catalog)[c.entry], c.text) << c.entry;
}

// French sets a no-break space (U+00A0 or the narrow U+202F) before : ; ? ! and » and after «.
TEST(SixCatalogs, FrenchPunctuationTakesNoBreakSpaces) {
  // Compares whole UTF-8 sequences, since U+00A0 takes two bytes and U+202F three. With the mark
  // at position 0 the part before it is empty and the check fails, so a text cannot begin with
  // one.
  const auto no_break_before = [](std::string_view text, size_t at) {
    return text.substr(0, at).ends_with("\u00A0") || text.substr(0, at).ends_with("\u202F");
  };
  const std::string_view open_quote = "\u00AB";
  const std::string_view close_quote = "\u00BB";
  size_t checked = 0;
  for (size_t k = 0; k < holvane_core::i18n::kEntryCount; ++k) {
    const std::string_view text = holvane_core::i18n::fr::CATALOG[k];
    // Moves byte by byte. That works because no byte inside a longer UTF-8 character equals an
    // ASCII mark or the first byte of a quote.
    for (size_t i = 0; i < text.size(); ++i) {
      const std::string_view rest = text.substr(i);
      if (rest.starts_with(open_quote)) {
        ++checked;
        const std::string_view after = rest.substr(open_quote.size());
        EXPECT_TRUE(after.starts_with("\u00A0") || after.starts_with("\u202F")) << "entry " << k << ": " << text;
      } else if (rest.starts_with(close_quote) || std::string_view(":;?!").find(text[i]) != std::string_view::npos) {
        ++checked;
        // There is no exception for other uses of these marks: a colon inside a time such as 12:30
        // would fail, and so would the second mark of "?!".
        EXPECT_TRUE(no_break_before(text, i)) << "entry " << k << ": " << text;
      }
    }
  }
  // Guards against a pass without any check, for example if the search for marks stopped finding
  // them.
  EXPECT_GE(checked, 10u);
}

}  // namespace

// Which supported UI language a locale name or language tag names, and the language menu's search:
// the language table in menu order, case and accent folding, matching and highlighting of names.
// Everything here is pure: no I/O, no global state beyond constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n/lang.hpp"

namespace holvane_core::i18n {

// One row of the language menu.
struct LanguageEntry {
  std::string_view native;
  std::string_view english;
  Lang lang;
};

// The languages in menu order. The Chinese name uses full-width parentheses.
inline constexpr std::array<LanguageEntry, kLangCount> kLanguageTable = {{
    {"Deutsch", "German", Lang::De},
    {"English", "English", Lang::En},
    {"Espa\u00F1ol", "Spanish", Lang::Es},
    {"Fran\u00E7ais", "French", Lang::Fr},
    {"Italiano", "Italian", Lang::It},
    {"Nederlands", "Dutch", Lang::Nl},
    {"Portugu\u00EAs (Portugal)", "Portuguese (Portugal)", Lang::PtPt},
    {"Srpski (latinica)", "Serbian (Latin)", Lang::SrLatn},
    {"\u0420\u0443\u0441\u0441\u043A\u0438\u0439", "Russian", Lang::Ru},
    {"\u0939\u093F\u0928\u094D\u0926\u0940", "Hindi", Lang::Hi},
    {"\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09", "Chinese (Simplified)", Lang::ZhHans},
}};

// The language's own name, e.g. "Deutsch".
std::string_view native_name(Lang lang);

// Where the active language came from.
enum class LanguageSource : uint8_t { Chosen = 0, Override = 1, System = 2, Default = 3 };

// "chosen", "override", "system", "default".
std::string_view display(LanguageSource source);

// The supported language that a POSIX locale name (sr_RS.UTF-8@latin) or a language tag
// (zh-Hans-CN) names; nothing for an unsupported or malformed text.
std::optional<Lang> match_tag(std::string_view text);

// A half-open byte range [start, end) of a source text.
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Folded characters, each with the byte range of the source character it came from.
struct Folded {
  std::u32string chars;
  std::vector<ByteRange> ranges;
};

// Case and accent folding: canonical decomposition, combining diacritical marks U+0300..U+036F
// dropped, full lower-casing. Ill-formed UTF-8 folds as U+FFFD.
Folded fold(std::string_view text);

// The query without leading and trailing tab, line feed, carriage return, space and no-break space.
std::string trimmed_query(std::string_view query);

// The folded, trimmed query; empty when nothing searchable is left (only combining marks and
// zero-width joiners).
std::string effective_query(std::string_view query);

// A name cut around its highlighted part; the three parts concatenated give the whole name.
struct Highlight {
  std::string before;
  std::string matched;
  std::string after;
  bool operator==(const Highlight&) const = default;
};

// Cuts `name` around the match of `length` folded characters at folded position `position`,
// widened so accents and Devanagari conjuncts stay whole. `ranges` are those `fold` gave for
// `name`. Unmatched, or given a match that does not fit the ranges, the whole name is `before`.
Highlight highlight(std::string_view name, std::span<const ByteRange> ranges, bool matched, size_t position,
                    size_t length);

struct LanguageMatch {
  Highlight native;
  Highlight english;
  Lang lang;
  bool operator==(const LanguageMatch&) const = default;
};

// The rows matching the query by native name, English name or tag prefix, in menu order; every
// row, unhighlighted, when the effective query is empty.
std::vector<LanguageMatch> search_languages(std::string_view query);

}  // namespace holvane_core::i18n

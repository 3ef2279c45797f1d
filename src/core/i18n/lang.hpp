// The UI languages. The index orders the catalogues and selects the plural rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holvane_core::i18n {

enum class Lang : uint8_t { En = 0, Ru = 1, ZhHans = 2, SrLatn = 3, Hi = 4, Fr = 5, It = 6, De = 7, Nl = 8, Es = 9, PtPt = 10 };

inline constexpr size_t kLangCount = 11;

inline constexpr std::array<Lang, kLangCount> kAllLangs = {Lang::En, Lang::Ru, Lang::ZhHans, Lang::SrLatn, Lang::Hi, Lang::Fr,
                                                          Lang::It, Lang::De, Lang::Nl, Lang::Es, Lang::PtPt};

// "en", "ru", "zh-Hans", "sr-Latn", "hi", "fr", "it", "de", "nl", "es", "pt-PT".
constexpr std::string_view tag(Lang lang) {
  constexpr std::array<std::string_view, kLangCount> kTags = {"en", "ru", "zh-Hans", "sr-Latn", "hi", "fr",
                                                              "it", "de", "nl",      "es",      "pt-PT"};
  return kTags[static_cast<size_t>(lang)];
}

// The language whose tag is exactly `text` (as `tag` gives it), or nothing.
constexpr std::optional<Lang> lang_from_tag(std::string_view text) {
  for (const Lang lang : kAllLangs) {
    if (tag(lang) == text) return lang;
  }
  return std::nullopt;
}

// The language with this index byte, or nothing when the byte is 11 or more.
constexpr std::optional<Lang> lang_from_index(uint8_t index) {
  if (index >= kLangCount) return std::nullopt;
  return static_cast<Lang>(index);
}

}  // namespace holvane_core::i18n

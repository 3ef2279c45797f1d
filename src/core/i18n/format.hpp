// Formatting of catalogue texts: placeholder filling, plural choice and lists of names.
// Pure functions; each builds one new text and never scans an inserted value again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/i18n/lang.hpp"

namespace holvane_core::i18n {

// One placeholder name (without braces) and the value that replaces it.
struct FillArg {
  std::string_view name;
  std::string_view value;
};

// Replaces every {name} of the template whose name equals a pair's name (the first such pair)
// by that pair's value. Unknown names and stray braces stay as written.
std::string fill(std::string_view tmpl, std::span<const FillArg> args);
std::string fill(std::string_view tmpl, std::initializer_list<FillArg> args);

// The text between U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE when it holds a
// right-to-left character or a direction mark, else the text as it is. A name put into a sentence
// this way keeps its own direction inside and leaves the sentence's direction to the words around
// it, so a right-to-left name neither turns a left-to-right sentence around nor pulls its
// punctuation over. Every interface language is left-to-right, so a name without such a character
// reads the same with or without the marks and keeps the catalogue's text byte for byte.
std::string isolated(std::string_view text);

// The three forms of a plural entry, in catalogue order.
struct PluralTriple {
  std::string_view one;
  std::string_view few;
  std::string_view other;
};

// The triple that starts at entry `first` of the language's catalogue (entries first .. first + 2).
PluralTriple triple(Lang lang, size_t first);

// The form of `forms` that the language's plural rule picks for `count`, with {count} filled
// by the count in decimal, a "," before every group of three digits.
std::string plural(Lang lang, const PluralTriple& forms, uint64_t count);

// The names as one list in the language: "" for none, the name itself for one, otherwise
// "{rest}, {next}" for each inner name and "{rest} and {last}" for the last (English forms).
std::string join_names(Lang lang, std::span<const std::string> names);
std::string join_names(Lang lang, std::span<const std::string_view> names);

}  // namespace holvane_core::i18n

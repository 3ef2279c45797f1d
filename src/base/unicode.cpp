/*
 * Answers character questions from ICU's property tables and transforms text by converting UTF-8
 * to UTF-16, calling ICU and converting back. The text functions first scan for bytes of 0x80 and
 * above, and pure ASCII never reaches ICU. Composition and decomposition share one helper that
 * differs only in the normaliser it picks. Missing normalisation data is raised as
 * `std::runtime_error`.
 */
#include "base/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <stdexcept>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace holvane_base::unicode {

Category category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return Category::Lu;
    case U_LOWERCASE_LETTER: return Category::Ll;
    case U_TITLECASE_LETTER: return Category::Lt;
    case U_MODIFIER_LETTER: return Category::Lm;
    case U_OTHER_LETTER: return Category::Lo;
    case U_NON_SPACING_MARK: return Category::Mn;
    case U_COMBINING_SPACING_MARK: return Category::Mc;
    case U_ENCLOSING_MARK: return Category::Me;
    case U_DECIMAL_DIGIT_NUMBER: return Category::Nd;
    case U_LETTER_NUMBER: return Category::Nl;
    case U_OTHER_NUMBER: return Category::No;
    case U_CONNECTOR_PUNCTUATION: return Category::Pc;
    case U_DASH_PUNCTUATION: return Category::Pd;
    case U_START_PUNCTUATION: return Category::Ps;
    case U_END_PUNCTUATION: return Category::Pe;
    case U_INITIAL_PUNCTUATION: return Category::Pi;
    case U_FINAL_PUNCTUATION: return Category::Pf;
    case U_OTHER_PUNCTUATION: return Category::Po;
    case U_MATH_SYMBOL: return Category::Sm;
    case U_CURRENCY_SYMBOL: return Category::Sc;
    case U_MODIFIER_SYMBOL: return Category::Sk;
    case U_OTHER_SYMBOL: return Category::So;
    case U_SPACE_SEPARATOR: return Category::Zs;
    case U_LINE_SEPARATOR: return Category::Zl;
    case U_PARAGRAPH_SEPARATOR: return Category::Zp;
    case U_CONTROL_CHAR: return Category::Cc;
    case U_FORMAT_CHAR: return Category::Cf;
    case U_SURROGATE: return Category::Cs;
    case U_PRIVATE_USE_CHAR: return Category::Co;
    // Unassigned code points end up here, as does any value ICU has no category for.
    default: return Category::Cn;
  }
}

bool is_grapheme_extend(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND); }
// Wider than ASCII blanks: U+00A0 counts, but the zero width space U+200B does not.
bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Decides by bidirectional class, so the right-to-left mark U+200F is matched as a right-to-left
// character, while the left-to-right mark U+200E has the class of ordinary Latin letters and is
// not.
bool is_right_to_left_or_bidi_control(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_POP_DIRECTIONAL_FORMAT:
    case U_FIRST_STRONG_ISOLATE:
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE:
      return true;
    default:
      return false;
  }
}
// Broader than the letter categories: the Roman numeral U+2160 is a letter number (Nl) and still
// alphabetic.
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

namespace {

// Ill-formed UTF-8 turns into U+FFFD here, so non-ASCII input may come back changed even where
// normalisation or lower-casing alters nothing.
icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ICU owns the returned instance and shares it between callers, so it must not be deleted.
const icu::Normalizer2& normalizer(bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("the Unicode normalisation data is missing");
  return *n;
}

std::string normalize(std::string_view s, bool compose) {
  const icu::Normalizer2& n = normalizer(compose);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n.normalize(to_icu(s), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return from_icu(out);
}

}  // namespace

std::string nfc(std::string_view s) {
  // Fast path: ASCII text is already in every normal form.
  bool ascii = true;
  // Every byte of a multi-byte UTF-8 sequence is at least 0x80, so a scan of bytes is enough and
  // nothing needs decoding.
  for (unsigned char b : s) ascii &= b < 0x80;
  if (ascii) return std::string(s);
  return normalize(s, true);
}

// Non-ASCII text can grow: "é" as U+00E9 takes two bytes and becomes "e" plus U+0301, three bytes.
std::string nfd(std::string_view s) {
  bool ascii = true;
  for (unsigned char b : s) ascii &= b < 0x80;
  if (ascii) return std::string(s);
  return normalize(s, false);
}

std::u32string decompose(char32_t c) {
  const icu::Normalizer2& n = normalizer(false);
  icu::UnicodeString d;
  // Serves only as the test for a mapping; the text put in `d` is not used.
  if (!n.getDecomposition(static_cast<UChar32>(c), d)) return std::u32string(1, c);
  // getDecomposition gives the raw mapping; normalise it fully for the canonical decomposition.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString full = n.normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  // A failed normalisation gives the character back unchanged, whereas a missing normaliser
  // throws.
  if (U_FAILURE(status)) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < full.length();) {
    UChar32 cp = full.char32At(i);
    out.push_back(static_cast<char32_t>(cp));
    // Characters above U+FFFF take two UTF-16 units, so stepping by one would read the second half
    // of a pair as a character.
    i += U16_LENGTH(cp);
  }
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char b : s) ascii &= b < 0x80;
  if (ascii) return ascii::to_lower(s);
  icu::UnicodeString u = to_icu(s);
  // The root locale keeps results independent of the user's language; under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

// Returns a string because one character can become several: U+0130 gives "i" followed by U+0307.
std::string char_to_lower(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string case_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

}  // namespace holvane_base::unicode

/*
 * Normalises text through ICU's UTF-16 strings and back to UTF-8, throwing `std::runtime_error`
 * when ICU reports a failure.
 */
#include "base/nfkc.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace holvane_base::unicode {

std::string nfkc(std::string_view s) {
  bool ascii = true;
  // ASCII text, the empty string included, is already in NFKC, so it skips ICU and its data.
  for (unsigned char b : s) ascii &= b < 0x80;
  if (ascii) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("the Unicode normalisation data is missing");
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace holvane_base::unicode

/*
 * Converts between UTF-8 bytes and code points around one strict decoder. `decode` reports a value
 * and also moves the position, so `is_valid` and `from_lossy` only loop until the position reaches
 * the end. `append` goes the other way and `encode` wraps it, while `char_count` looks at bit
 * patterns alone and so depends on valid input.
 */
#include "base/utf8.hpp"

namespace holvane_base::utf8 {

// The caller keeps `pos` below s.size(): the lead byte is read before any length test.
std::optional<char32_t> decode(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 with a second byte below A0 would be overlong. ED above 9F would yield surrogates: ED A0
    // 80 gives 0xD800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // The same idea for four bytes: below 90 is overlong, above 8F exceeds 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < len; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return std::nullopt;
    }
    const unsigned char b = byte(i);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // In E2 82 41 this stops at index 2, so the 41 is decoded next as a letter.
      pos = i;  // the maximal subpart ends before this byte
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool is_valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode(s, pos)) return false;
  }
  return true;
}

std::string from_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    if (decode(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      out.append(kReplacementUtf8);
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add 0; a lead or ASCII byte adds 1.
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace holvane_base::utf8

/*
 * Pins down how one path component is turned into a name without the characters and device names
 * that Windows reserves, how a collision number is inserted, and how partial files are named and
 * recognised. Lengths and cuts are counted in UTF-8 bytes, not characters. The part-name constants
 * tie the length allowed for a target name to the suffix that its partial file adds.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "core/paths.hpp"

using namespace holvane_core::paths;
using holvane_base::utf8::encode;

// The stem compared with the device names ends at the first dot, so Nul.tar.gz becomes
// Nul_.tar.gz, and a space before that dot does not hide the name. Trailing dots and spaces are
// replaced one for one. "nul." gains a single underscore: once its dot is replaced, the name is no
// longer reserved.
TEST(MapComponent, Examples) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"\"*<>|\\x", "______x"},
      {"e\xCC\x81", "\xC3\xA9"},                 // NFC composes e + combining acute
      {"x\xE2\x80\x8By", "x_y"},                 // zero width space
      {"x\xE2\x80\x8Dy", "x\xE2\x80\x8Dy"},      // zero width joiner stays
      {"x\xE2\x80\x8Cy", "x\xE2\x80\x8Cy"},      // zero width non-joiner stays
      {"x\xF3\xA0\x80\x81y", "x_y"},             // a tag character: four bytes become one
      {"file.", "file_"},
      {"name  ", "name__"},
      {"...", "___"},
      {" ", "_"},
      {"a. .", "a___"},
      {"a b.c d", "a b.c d"},                    // inner spaces and dots stay
      {"a\t", "a_"},                             // tab is a control character
      {"a\xE3\x80\x80", "a\xE3\x80\x80"},        // other trailing white space is not touched
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Com1.log", "Com1_.log"},
      {"lpt\xC2\xB2", "lpt\xC2\xB2_"},
      {"COM\xC2\xB9.x", "COM\xC2\xB9_.x"},
      {"lpt\xC2\xBC", "lpt\xC2\xBC"},            // vulgar fraction one quarter is no digit
      {"LPT0", "LPT0_"},
      {"conin$.a", "conin$_.a"},
      {"CONOUT$", "CONOUT$_"},
      {"prn", "prn_"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"aux.tar.gz", "aux_.tar.gz"},
      {"con .txt", "con _.txt"},
      {"nul.", "nul_"},
      {"com10.txt", "com10.txt"},
      {"console.txt", "console.txt"},
      {"com.txt", "com.txt"},
      {"lpt", "lpt"},
      {".con", ".con"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(map_component(c.in), c.out) << c.in;
}

TEST(MapComponent, ReplacesExactlyTheListedCharacters) {
  // Each range's first and last character is replaced; its outer neighbours stay.
  struct Range {
    char32_t first, last;
    char32_t before, after;
  };
  // A neighbour of 0 means that there is none to test, as before the range that starts at U+0000.
  // An entry such as 0x200E to 0x200F has the joiner 0x200D as its outer neighbour, so widening a
  // range by one fails here.
  const Range ranges[] = {
      {0x00, 0x1F, 0, 0x20},         {0x7F, 0x9F, 0x7E, 0xA0},       {0xAD, 0xAD, 0xAC, 0xAE},
      {0x600, 0x605, 0x5FF, 0x606},  {0x61C, 0x61C, 0x61B, 0x61D},   {0x6DD, 0x6DD, 0x6DC, 0x6DE},
      {0x70F, 0x70F, 0x70E, 0x710},  {0x890, 0x891, 0x88F, 0x892},   {0x8E2, 0x8E2, 0x8E1, 0x8E3},
      {0x180E, 0x180E, 0x180D, 0x180F}, {0x200B, 0x200B, 0x200A, 0x200C}, {0x200E, 0x200F, 0x200D, 0x2010},
      {0x2028, 0x202E, 0x2027, 0x202F}, {0x2060, 0x206F, 0x205F, 0x2070}, {0xFEFF, 0xFEFF, 0xFEFE, 0xFF00},
      {0xFFF9, 0xFFFB, 0xFFF8, 0xFFFC}, {0x110BD, 0x110BD, 0x110BC, 0x110BE}, {0x110CD, 0x110CD, 0x110CC, 0x110CE},
      {0x13430, 0x1343F, 0x1342F, 0x13440}, {0x1BCA0, 0x1BCA3, 0x1BC9F, 0x1BCA4},
      {0x1D173, 0x1D17A, 0x1D172, 0x1D17B}, {0xE0000, 0xE007F, 0xDFFFF, 0xE0080},
  };
  for (const auto& r : ranges) {
    // The midpoint catches an implementation that handles just the ends: 0x00 to 0x1F also tries
    // 0x0F. For a single-character range the three values coincide.
    for (char32_t c : {r.first, r.last, static_cast<char32_t>((r.first + r.last) / 2)}) {
      EXPECT_EQ(map_component("x" + encode(c) + "y"), "x_y") << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c : {r.before, r.after}) {
      if (c == 0) continue;
      // The y keeps the tested character away from the end of the name. U+0020 is one of the
      // neighbours and would be replaced as a trailing space.
      const std::string kept = "x" + encode(c) + "y";
      EXPECT_EQ(map_component(kept), kept) << std::hex << static_cast<uint32_t>(c);
    }
  }
  // Slash and backslash are in this set too, so a mapped component cannot bring in a path
  // separator of its own.
  for (char c : std::string_view("\"*/:<>?\\|")) EXPECT_EQ(map_component(std::string("x") + c + "y"), "x_y") << c;
}

TEST(WithNumber, SplitsBeforeTheLastInnerDot) {
  struct Case {
    std::string name;
    uint32_t n;
    std::string out;
  };
  // A dot at index 0 does not start an extension, which is why .profile is numbered at its end but
  // .a.b before its second dot. A final dot does count, so "a." gives "a (7).". The empty name is
  // accepted, and 4294967295 is the largest 32-bit number.
  const Case cases[] = {
      {"photo.jpg", 2, "photo (2).jpg"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"},
      {".a.b", 2, ".a (2).b"},
      {"a.", 7, "a (7)."},
      {"", 2, " (2)"},
      {"x", 4294967295u, "x (4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_number(c.name, c.n), c.out) << c.name;
}

TEST(PartNames, RecognitionIgnoresAsciiCaseOnly) {
  struct Case {
    std::string name;
    bool part;
  };
  // The match needs the leading dot and must reach the end of the name. The stray \xC2 byte shows
  // that bytes outside ASCII are compared as they are, not dropped.
  const Case cases[] = {
      {".holvane.part", true},
      {"photo.jpg.01234567.HOLVANE.PART", true},
      {"x.HolVane.Part", true},
      {"holvane.part", false},
      {"x.holvane.part.jpg", false},
      {"x.holvane.par", false},
      {"x.holvane\xC2.part", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_part_name(c.name), c.part) << c.name;
}

TEST(PartNames, NameCarriesTheDeviceIdPrefix) {
  EXPECT_EQ(part_name("photo.jpg", "0123456789abcdef0123456789abcdef"), "photo.jpg.01234567.holvane.part");
  EXPECT_EQ(part_name("photo.jpg", "0123456789abcdef0123456789abcdef").size(), std::string("photo.jpg").size() + kPartNameExtra);
  // One dot, eight id bytes and the 13 bytes of ".holvane.part" make 22.
  EXPECT_EQ(kPartNameExtra, 22u);
  // 233 + 22 = 255, so the partial file of the longest permitted target still fits a 255-byte
  // component.
  EXPECT_EQ(kMaxTargetNameBytes, 233u);
  // An id shorter than eight bytes is used whole, so the added length can be below kPartNameExtra.
  EXPECT_EQ(part_name("a", "abc"), "a.abc.holvane.part");
  EXPECT_EQ(part_name("a", "01234567"), "a.01234567.holvane.part");
  // Byte 8 inside a character: the whole id is used rather than half a character.
  EXPECT_EQ(part_name("a", "0123456\xC3\xA9xyz"), "a.0123456\xC3\xA9xyz.holvane.part");
  EXPECT_TRUE(is_part_name(part_name("IMG.JPG", "0123456789abcdef0123456789abcdef")));
}

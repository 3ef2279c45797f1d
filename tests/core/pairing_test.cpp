/*
 * Checks the values exchanged when a phone is paired: the request and its text fields, the names
 * shown, the pairing link, certificate fingerprints and the confirmation code. validate() is
 * expected to return either a cleaned request with a decoded token or the key of the first bad
 * field, and clean_text() follows the same pattern for a single text. The link and the digests are
 * compared with fixed strings, because the other side depends on their exact form. Each test
 * builds its own values, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "core/protocol.hpp"
#include "core/protocol/device.hpp"
#include "core/protocol/pairing.hpp"
#include "core/skeleton.hpp"

using namespace holvane_core::protocol;
using namespace holvane_core::protocol::device;
using holvane_core::protocol::pairing::PairPayload;

namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Passes validation as it stands, so a test that changes one field knows that any refusal comes
// from that field.
PairRequest good_request() { return PairRequest{"AAECAwQF", "Pixel", "Pixel 8", "14", DeviceKind::Tablet}; }

}  // namespace

TEST(PairRequest, ValidRequestIsCleanedAndDecoded) {
  // The token is base64url: "-" is 62 and "_" is 63, so "-_-_" is the bits 111110 111111 111110
  // 111111, or the bytes fb ff bf, and "AAEC" is 00 01 02. Using both special characters shows
  // that the URL alphabet is in use.
  PairRequest request{"-_-_AAEC", " \tAnna's  Phone\u00A0\n", "  Pixel 8 ", "14", DeviceKind::Tablet};
  auto valid = request.validate();
  ASSERT_TRUE(valid.has_value());
  // The outer white space is gone, including the no-break space, but the double space inside
  // stays.
  EXPECT_EQ(valid->name, "Anna's  Phone");
  EXPECT_EQ(valid->model, "Pixel 8");
  EXPECT_EQ(valid->android_version, "14");
  EXPECT_EQ(valid->token, (TokenBytes{0xfb, 0xff, 0xbf, 0x00, 0x01, 0x02}));
  EXPECT_EQ(valid->kind, DeviceKind::Tablet);
}

TEST(PairRequest, TokenRefusals) {
  // A token must decode to exactly 6 bytes, which takes 8 characters of 6 bits without padding.
  // Well-formed base64url of 4, 8 or 9 bytes is therefore refused like malformed text.
  const char* tokens[] = {
      "AAECAwQ",    // 7 characters
      "AAECAwQFB",  // 9 characters: one left over
      "AAECAw+F",   // standard alphabet
      "AAECAw/F",
      "AAECAwQF=",  // padding
      "AAEC=wQF",
      "AAECAwQ ",
      "",
      "AAECAwQFBgc",   // valid base64url, 8 bytes
      "AAECAwQFBgcI",  // 9 bytes
      "AAECAw",        // 4 bytes
      "AAECAwR",       // 7 characters with non-zero unused bits
  };
  for (const char* token : tokens) {
    PairRequest request = good_request();
    request.token = token;
    auto valid = request.validate();
    ASSERT_FALSE(valid.has_value()) << token;
    EXPECT_EQ(valid.error(), "token") << token;
  }
}

TEST(PairRequest, FirstBadFieldIsNamed) {
  struct Case {
    PairRequest request;
    std::string_view key;
  };
  // The first rows have several bad fields at once, which fixes the order of the checks: token,
  // name, model, version. In the second row the blank name is reported although model and version
  // are empty too.
  const Case cases[] = {
      {{"bad", "", "", "", DeviceKind::Phone}, "token"},
      {{"AAECAwQF", " ", "", "", DeviceKind::Phone}, "name"},
      {{"AAECAwQF", "Pixel", "\u200B", "", DeviceKind::Phone}, "model"},
      {{"AAECAwQF", "Pixel", "Pixel 8", repeat("1", 17), DeviceKind::Phone}, "android_version"},
  };
  for (const auto& c : cases) {
    auto valid = c.request.validate();
    ASSERT_FALSE(valid.has_value()) << c.key;
    EXPECT_EQ(valid.error(), c.key);
  }
}

TEST(CleanText, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    // Counts characters, not bytes, and applies to the trimmed text.
    size_t limit;
    bool accepted;
  };
  // Two separate rules show in these rows. One hidden or ill-formed character anywhere refuses the
  // text, and a text also needs something visible: a joiner after a letter is accepted, while
  // blank fillers alone are not.
  const Case cases[] = {
      {repeat("a", 64), 64, true},
      {repeat("a", 65), 64, false},
      {repeat("\u0416", 64), 64, true},  // Cyrillic: 128 bytes, 64 characters
      {repeat("\u4E2D", 64), 64, true},
      {repeat("\u4E2D", 65), 64, false},
      {"  " + repeat("a", 64) + "\t ", 64, true},  // the limit applies after trimming
      {repeat("1", 16), 16, true},
      {repeat("1", 17), 16, false},
      {"", 64, false},
      {" \t\u3000", 64, false},
      {repeat("\u3164", 3), 64, false},  // blank fillers only
      {repeat("\u2800", 3), 64, false},
      {"\u115F\u1160\uFFA0", 64, false},
      {"a\u200D", 64, true},  // joiners are not hidden
      {"a\u200C", 64, true},
      {"Ann\u202Ea", 64, false},  // right-to-left override
      {"Ann\u200Ba", 64, false},  // zero-width space
      {"Ann\na", 64, false},
      {"Ann\x7F" "a", 64, false},
      {"Ann\u00ADa", 64, false},
      {"Ann\uFEFFa", 64, false},
      {"Ann\u2028a", 64, false},
      {"Ann\U000E0041a", 64, false},  // tag character
      {"Ann\U0001D173a", 64, false},
      {"Ann\u00A0a", 64, true},  // no-break space inside
      {"\U0001F600", 64, true},
      {"Ann\xFF" "a", 64, false},  // ill-formed UTF-8
  };
  for (const auto& c : cases) {
    auto cleaned = clean_text("name", c.text, c.limit);
    EXPECT_EQ(cleaned.has_value(), c.accepted) << c.text;
    if (!cleaned) {
      // The error is the key given as first argument, which lets the caller name the bad field.
      EXPECT_EQ(cleaned.error(), "name");
    }
  }
}

TEST(CleanText, TrimsOnlyTheEnds) {
  EXPECT_EQ(clean_text("name", "\u2003 My  Phone \u00A0\u3000", 64).value(), "My  Phone");
  EXPECT_EQ(clean_text("model", "x", 64).value(), "x");
}

// The two predicates are not opposites. A plain space, a joiner and the filler U+3164 are neither
// hidden nor visible, so such a character may stand in a name but cannot make up a name by itself.
TEST(HiddenAndVisible, CharacterSets) {
  const char32_t hidden[] = {0x0000, 0x001F, 0x007F, 0x009F, 0x00AD, 0x0600, 0x0605, 0x061C, 0x06DD, 0x070F,
                             0x0890, 0x0891, 0x08E2, 0x180E, 0x200B, 0x200E, 0x200F, 0x2028, 0x202E, 0x2060,
                             0x206F, 0xFEFF, 0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0,
                             0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE007F};
  // Many of these sit right beside a hidden range and catch a bound that is off by one, such as
  // U+0606 after U+0605, U+2070 after U+206F and U+E0080 after U+E007F.
  const char32_t shown[] = {U'a', 0x0020, 0x00A0, 0x00AE, 0x0606, 0x200C, 0x200D, 0x2027, 0x202F,
                            0x205F, 0x2070, 0xFFFC, 0x110BE, 0x13440, 0x1D17B, 0xE0080};
  // The cast makes the message show the code point as a hexadecimal number.
  for (char32_t c : hidden) EXPECT_TRUE(is_hidden(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : shown) EXPECT_FALSE(is_hidden(c)) << std::hex << static_cast<uint32_t>(c);

  const char32_t invisible[] = {0x0009, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x200A, 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000, 0x115F, 0x1160, 0x200C, 0x200D, 0x2800,
                                0x3164, 0xFFA0};
  for (char32_t c : invisible) EXPECT_FALSE(is_visible(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u0416', U'\u4E2D', U'\U0001F600', U'.'}) EXPECT_TRUE(is_visible(c));
}

// The name is the part of the host before the first dot, with the backslash replaced and hidden
// characters removed. If nothing remains, as for ".hidden", a fixed name takes its place, so the
// result is not empty.
TEST(DesktopName, TheNodeNameMadeFitForPhones) {
  const std::string sixty(60, 'a');
  // 55 bytes plus the two of "é" make 57. Cutting at 56 would leave half a character, so the whole
  // "é" goes and 55 bytes remain.
  const std::string cut_inside = std::string(55, 'b') + "\xc3\xa9";  // the 56th byte is inside "é"
  struct Case {
    std::string host;
    std::string name;
  };
  const Case cases[] = {
      {"laptop.example.org", "laptop"}, {"back\\slash", "back-slash"}, {"  \t\x01 ", "Holvane"}, {".hidden", "Holvane"},
      {sixty, std::string(56, 'a')},    {cut_inside, std::string(55, 'b')}, {"zero\xe2\x80\x8bwidth", "zerowidth"},
      {"", "Holvane"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_name(c.host), c.name) << c.host;
}

TEST(DeviceKind, TextForms) {
  EXPECT_EQ(kind_text(DeviceKind::Phone), "phone");
  EXPECT_EQ(kind_text(DeviceKind::Tablet), "tablet");
  EXPECT_EQ(kind_from_text("phone"), DeviceKind::Phone);
  EXPECT_EQ(kind_from_text("tablet"), DeviceKind::Tablet);
  // Matching is exact: another case or a trailing space is not a known kind, and there is no
  // fallback to one.
  for (const char* other : {"Phone", "TABLET", "watch", "", "phone "}) EXPECT_FALSE(kind_from_text(other)) << other;
}

TEST(PairPayload, ExactText) {
  Fingerprint own{};
  // Bytes 1 to 32, all different, so that a wrong order or a skipped byte shows in the encoded
  // text.
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    std::vector<pairing::Ipv4Address> hosts;
    uint16_t port;
    Fingerprint fingerprint;
    uint64_t expires;
    std::string text;
  };
  // Covers the edges of each field. Without hosts the "h=" stays with nothing after it, several
  // hosts are joined by commas, and the port and expiry reach the largest values of their types.
  // The 32 fingerprint bytes become 43 base64url characters without padding.
  const Case cases[] = {
      {{{192, 168, 1, 20}},
       48230,
       Fingerprint{},
       1767225600,
       "holvane://pair/v1?h=192.168.1.20&p=48230&f=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&t=-_-_AAEC&e=1767225600"},
      {{},
       1,
       own,
       0,
       "holvane://pair/v1?h=&p=1&f=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA&t=-_-_AAEC&e=0"},
      {{{10, 0, 0, 7}, {255, 255, 255, 255}},
       65535,
       Fingerprint{},
       18446744073709551615u,
       "holvane://pair/v1?h=10.0.0.7,255.255.255.255&p=65535&f=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&t=-_-_AAEC"
       "&e=18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The token bytes are those that "-_-_AAEC" decodes to in the request test, so the link must
    // carry that same text.
    PairPayload payload{c.hosts, c.port, c.fingerprint, {0xfb, 0xff, 0xbf, 0x00, 0x01, 0x02}, c.expires};
    EXPECT_EQ(payload.encode(), c.text);
  }
}

// The digests of "abc" and of empty input are the well-known SHA-256 values, so this checks the
// algorithm and not just that results stay the same.
TEST(Fingerprint, DigestHexAndTag) {
  const Fingerprint digest = fingerprint(holvane_base::as_bytes("abc"));
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(fingerprint_hex(digest), hex);
  EXPECT_EQ(fingerprint_hex(fingerprint({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length counts hex digits, not bytes, and stops at the 64 available: asking for 100 gives
  // the full text.
  EXPECT_EQ(holvane_core::skeleton::fingerprint_tag_of_len(digest, 4), "ba78");
  EXPECT_EQ(holvane_core::skeleton::fingerprint_tag_of_len(digest, 0), "");
  EXPECT_EQ(holvane_core::skeleton::fingerprint_tag_of_len(digest, 64), hex);
  EXPECT_EQ(holvane_core::skeleton::fingerprint_tag_of_len(digest, 100), hex);
}

TEST(ConfirmationCode, KnownValuesAndOrder) {
  Fingerprint own{};
  for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<uint8_t>(i + 1);
  Fingerprint phone;
  phone.fill(0xab);
  // SHA-256("holvane-pair-v1" || own || phone), first 4 bytes big-endian, modulo 1,000,000.
  EXPECT_EQ(pairing::confirmation_code(own, phone), 921250u);
  // Swapping the two fingerprints gives another code, so both sides must hash them in the same
  // order to show the same number.
  EXPECT_EQ(pairing::confirmation_code(phone, own), 826197u);
  for (uint8_t b = 0; b < 64; ++b) {
    phone.fill(b);
    // The code always fits six decimal digits.
    EXPECT_LT(pairing::confirmation_code(own, phone), 1'000'000u);
  }
}

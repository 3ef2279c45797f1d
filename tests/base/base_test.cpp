/*
 * Checks the base library against literal expected values, from UTF-8, paths and integer
 * arithmetic to encodings, hashing, error text and captured log events. The tests share no fixture
 * or state, so they can run in whatever order the runner picks. Edge values such as truncated
 * sequences, the ends of the int64 range and moved-from objects carry most of the weight, because
 * ordinary inputs would pass with simpler and wrong implementations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "base/arith.hpp"
#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/io_error.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

using namespace holvane_base;

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R(utf8::kReplacementUtf8);
  // The number of replacements depends on how far a sequence was well formed. E2 82 is a proper
  // start, so its two bytes share one replacement, while A0 may not follow ED, so the three bytes
  // of the surrogate are replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                     // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                 // truncated four-byte sequence
      {"\xC0\xAF", R + R},                 // overlong lead byte, then a lone continuation
      {"\xED\xA0\x80", R + R + R},         // surrogate: ED then two stray continuations
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::from_lossy(c.in), c.out) << c.in;
    // Lossy conversion leaves text unchanged exactly when it is valid, so the table needs no
    // separate validity column.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, CharsAndCounting) {
  std::u32string got;
  // The seven bytes hold characters of one, two and four bytes.
  for (char32_t c : utf8::Chars("a\xC3\xA9\xF0\x9F\x98\x80")) got.push_back(c);
  EXPECT_EQ(got, U"a\u00E9\U0001F600");
  EXPECT_EQ(utf8::char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8::encode(U'\u20AC'), "\xE2\x82\xAC");
}

TEST(Path, ComponentsFollowTheUsualRules) {
  using K = path::ComponentKind;
  // The doubled slashes and the inner "." disappear, but ".." stays a component: dropping it
  // together with "b" would be wrong if "b" were a symlink.
  auto comps = path::components("//a/./b//../c/");
  ASSERT_EQ(comps.size(), 5u);
  EXPECT_EQ(comps[0].kind, K::RootDir);
  EXPECT_EQ(comps[1].text, "a");
  EXPECT_EQ(comps[2].text, "b");
  EXPECT_EQ(comps[3].kind, K::ParentDir);
  EXPECT_EQ(comps[4].text, "c");
  // A leading "." is kept as a component, a trailing one is not.
  EXPECT_EQ(path::components("./a")[0].kind, K::CurDir);
  EXPECT_EQ(path::components("a/.").size(), 1u);

  EXPECT_EQ(path::file_name("/a/b/"), "b");
  EXPECT_EQ(path::file_name("/a/b/."), "b");
  EXPECT_FALSE(path::file_name("/a/.."));
  EXPECT_FALSE(path::file_name("/"));
  EXPECT_FALSE(path::file_name(""));

  EXPECT_EQ(path::parent("/a/b"), "/a");
  EXPECT_EQ(path::parent("/a"), "/");
  // An empty parent and no parent are different answers: a bare name has the first, the root has
  // the second.
  EXPECT_EQ(path::parent("a"), "");
  // The parent keeps the spelling of its input, so the doubled slash inside it survives.
  EXPECT_EQ(path::parent("/a//b/./c/"), "/a//b");
  EXPECT_FALSE(path::parent("/"));

  EXPECT_TRUE(path::equal("/a//b/", "/a/./b"));
  EXPECT_FALSE(path::equal("/a/b", "a/b"));
  EXPECT_TRUE(path::starts_with("/a/b/c", "/a/b/"));
  // Prefixes are matched by whole components, so "bc" does not start with "b".
  EXPECT_FALSE(path::starts_with("/a/bc", "/a/b"));
}

TEST(Time, CheckedAndSaturatingArithmetic) {
  TimePoint t{10, 500'000'000};
  // The nanoseconds add up to 1'100'000'000, so one second is carried: 10 + 1 + 1 = 12, with
  // 100'000'000 left.
  EXPECT_EQ(t.checked_add(Duration{1, 600'000'000}), (TimePoint{12, 100'000'000}));
  // 10.5 s less 11 s is -0.5 s, held as -1 s plus 500'000'000 ns, because the nanosecond part
  // counts forward even before the epoch.
  EXPECT_EQ(t.checked_sub(Duration{11, 0}), (TimePoint{-1, 500'000'000}));
  EXPECT_EQ((TimePoint{12, 0}).duration_since(t), (Duration{1, 500'000'000}));
  EXPECT_FALSE(t.duration_since(TimePoint{11, 0}));
  TimePoint max{std::numeric_limits<int64_t>::max(), 999'999'999};
  EXPECT_FALSE(max.checked_add(Duration{0, 1}));
  EXPECT_EQ(max.saturating_add(Duration{5, 0}), max);
  EXPECT_EQ((TimePoint{-1, 999'000'000}).unix_millis(), -1);
  EXPECT_EQ((TimePoint{-5, 0}).unix_secs_or_zero(), 0u);
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
}

TEST(Arith, RoundsDownAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, div, mod;
  };
  // The quotient rounds towards negative infinity and the remainder takes the sign of the divisor:
  // 7 / -2 is -3.5, which becomes -4, and 7 - (-4 * -2) leaves -1.
  const Case cases[] = {
      {7, 2, 3, 1}, {-7, 2, -4, 1}, {-8, 2, -4, 0}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {0, 5, 0, 0},
      {kMin, 86'400, -106'751'991'167'301, 30'592}, {kMax, 1000, kMax / 1000, kMax % 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_div(c.a, c.b), c.div) << c.a << " / " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.mod) << c.a << " % " << c.b;
  }
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_mul(kMax / 2, -3), kMin);
  // Negating kMin gives one more than kMax, so the product has to saturate.
  EXPECT_EQ(saturating_mul(kMin, -1), kMax);
  EXPECT_EQ(saturating_mul(-4, 5), -20);
}

TEST(Ascii, OnlyAToZChangeCase) {
  // The characters @, [, ` and { sit right beside the two letter ranges in ASCII and would expose
  // a range check that is off by one.
  EXPECT_EQ(ascii::to_lower("Hello-WORLD_09@[`{\xC3\x89"), "hello-world_09@[`{\xC3\x89");
  EXPECT_EQ(ascii::to_lower(U'Q'), U'q');
  EXPECT_EQ(ascii::to_lower(U'\u00C9'), U'\u00C9');
  EXPECT_TRUE(ascii::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii::iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii::iequals("close", "closed"));
}

TEST(Json, QuotedEscapesControlsAndMakesTextLossy) {
  EXPECT_EQ(json::quoted(""), "\"\"");
  EXPECT_EQ(json::quoted("a\"b\\c/\b\f\n\r\t"), "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\"");
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once. 0x7F
  // passes through unescaped.
  EXPECT_EQ(json::quoted(std::string("\0\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  // The cut-off E2 82 becomes one replacement character and the lone FF another.
  EXPECT_EQ(json::quoted("\xC3\xA9\xE2\x82x\xFF"), "\"\xC3\xA9\xEF\xBF\xBDx\xEF\xBF\xBD\"");
  std::string out = "[";
  json::append_quoted(out, "k");
  EXPECT_EQ(out, "[\"k\"");
}

TEST(IoError, KindsAndDisplay) {
  EXPECT_EQ(kind_text(kind_from_errno(ENOENT)), "entity not found");
  EXPECT_EQ(kind_text(kind_from_errno(EACCES)), "permission denied");
  EXPECT_EQ(kind_text(kind_from_errno(EPERM)), "permission denied");
  EXPECT_EQ(kind_text(kind_from_errno(ENOSPC)), "no storage space");
  EXPECT_EQ(kind_text(kind_from_errno(ELOOP)), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(kind_text(kind_from_errno(EIO)), "uncategorized error");
  EXPECT_EQ(kind_text(IoErrorKind::Uncategorized), "uncategorized error");
  // An error made from errno shows the system's text and number, one made from a kind shows the
  // kind's text, and a custom one shows just its message.
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::UnexpectedEof).display(), "unexpected end of file");
  EXPECT_EQ(IoError::custom(IoErrorKind::InvalidData, "bad bytes").display(), "bad bytes");
}

TEST(Encoding, HexAndBase64) {
  const Bytes data = {0x00, 0xFB, 0xFF, 0x10};
  EXPECT_EQ(hex_lower(data), "00fbff10");
  EXPECT_EQ(from_hex_lower("00fbff10"), data);
  EXPECT_FALSE(from_hex_lower("00FB"));
  EXPECT_FALSE(from_hex_lower("abc"));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("00FB"));
  EXPECT_FALSE(is_lower_hex("0g"));
  // Four bytes leave one over after the first group of three, which gives two digits and two
  // padding signs. The URL form drops the padding and writes "_" for "/".
  EXPECT_EQ(base64_encode(data), "APv/EA==");
  EXPECT_EQ(base64url_encode(data), "APv_EA");
  EXPECT_EQ(base64url_decode("APv_EA"), data);
  EXPECT_EQ(base64_decode("APv/EA=="), data);
  EXPECT_FALSE(base64url_decode("APv/EA"));
  // Two digits carry 12 bits for one byte. "B" sets the lowest of the four spare bits, so
  // accepting it would give the same bytes two spellings.
  EXPECT_FALSE(base64url_decode("APv_EB"));  // non-zero unused bits
  EXPECT_FALSE(base64_decode("APv/EA="));
  EXPECT_EQ(base64url_encode(as_bytes("")), "");
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A moved-from hash is a fresh one; the moved-to one carries on with what was fed before.
TEST(Crypto, AMovedFromSha256StartsAfresh) {
  const Sha256Digest empty = sha256(as_bytes(""));
  Sha256 source;
  source.update(as_bytes("ab"));
  Sha256 taken(std::move(source));
  EXPECT_EQ(source.finish(), empty);
  source.update(as_bytes("xyz"));
  EXPECT_EQ(source.finish(), sha256(as_bytes("xyz")));

  taken.update(as_bytes("c"));
  Sha256 assigned;
  assigned.update(as_bytes("dropped"));
  // Assignment discards the "dropped" input already fed and takes over "abc", gathered across two
  // objects.
  assigned = std::move(taken);
  taken.update(as_bytes("abc"));
  EXPECT_EQ(taken.finish(), sha256(as_bytes("abc")));
  EXPECT_EQ(assigned.finish(), sha256(as_bytes("abc")));
  // finish also resets the hash, so a second call gives the digest of no input.
  EXPECT_EQ(assigned.finish(), empty);
}

TEST(Unicode, PropertiesNormalisationAndCase) {
  EXPECT_EQ(unicode::category(U'a'), unicode::Category::Ll);
  EXPECT_EQ(unicode::category(U'\u200B'), unicode::Category::Cf);
  EXPECT_EQ(unicode::category(U'\u2028'), unicode::Category::Zl);
  EXPECT_EQ(unicode::category(U'\u0378'), unicode::Category::Cn);
  EXPECT_TRUE(unicode::is_grapheme_extend(U'\u0301'));
  EXPECT_TRUE(unicode::is_white_space(U'\u00A0'));
  EXPECT_TRUE(unicode::is_alphabetic(U'\u0905'));
  EXPECT_EQ(unicode::nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(unicode::nfd("\xC3\xA9"), "e\xCC\x81");
  // The decomposition is complete and in canonical order: the dot below (class 220) comes before
  // the dot above (class 230).
  EXPECT_EQ(unicode::decompose(U'\u1E69'), (std::u32string{U's', U'\u0323', U'\u0307'}));
  EXPECT_EQ(unicode::to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  // A single character has no word around it, so sigma takes its ordinary small form here.
  EXPECT_EQ(unicode::char_to_lower(U'\u03A3'), "\xCF\x83");
  // One character can lower to two, which is why the result is text.
  EXPECT_EQ(unicode::char_to_lower(U'\u0130'), "i\xCC\x87");
}

TEST(Log, CaptureRecordsFieldsInOrder) {
  // The capture has to exist before the call that logs.
  log::ScopedCapture capture;
  log::warn("holvane_base::test", "set aside a file", {{"path", "/tmp/x"}, {"count", 3}, {"error", log::ErrorText{"boom"}}});
  auto events = capture.with_message("set aside a file");
  // A fatal assertion, since the lines below index into the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "holvane_base::test");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[1].kind, log::ValueKind::I64);
  EXPECT_EQ(events[0].field("count"), "3");
  EXPECT_EQ(events[0].field("error"), "boom");
}

/*
 * Tests how the text of a log line is built, without a writer or a file. event_text() turns level,
 * target, message and fields into text and hides private values by their key; time_prefix() makes
 * the local time stamp. assemble_line() puts the stamp before the text and replaces the data
 * folder, in the forms that data_dir_texts() gives. Most tests are tables of inputs and exact
 * expected bytes, and the last one checks the line writer while nothing is attached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "desktop/adapters/log_files.hpp"

namespace hlog = holvane_base::log;
namespace lf = holvane_desktop::adapters::log_files;

namespace {

std::string text_of(hlog::Level level, std::string_view message, std::initializer_list<hlog::Field> fields) {
  const std::vector<hlog::Field> list(fields);
  return lf::event_text(hlog::Event{level, "holvane_desktop::shell", message, list});
}

}  // namespace

TEST(EventText, LevelTargetMessageAndFields) {
  const uint8_t raw[] = {0x0a, 0xff};
  struct Case {
    std::string got;
    std::string want;
  };
  // Levels are padded on the left to five characters, and an empty message leaves no extra space.
  // Keys are compared without a leading r#, keys such as log.target are left out, and a field
  // called message shows its value without a key. Plain strings are quoted and escaped, including
  // invisible characters such as U+200B, while error and display texts appear as they are.
  const Case cases[] = {
      {text_of(hlog::Level::Info, "listening for phones", {}), " INFO holvane_desktop::shell: listening for phones\n"},
      {text_of(hlog::Level::Error, "", {{"count", 3}}), "ERROR holvane_desktop::shell: count=3\n"},
      {text_of(hlog::Level::Warn, "m", {{"path", "/secret"}, {"r#path", "/x"}, {"data_dir", "/d"}, {"instance", "Holvane"}, {"fingerprint", "ab"}}),
       " WARN holvane_desktop::shell: m path=<path> path=<path> data_dir=<path> instance=<name> fingerprint=<hash>\n"},
      {text_of(hlog::Level::Debug, "m", {{"log.target", "x"}, {"log.line", 7}, {"a", 1}}), "DEBUG holvane_desktop::shell: m a=1\n"},
      {text_of(hlog::Level::Trace, "m", {{"text", "a\"b"}, {"error", hlog::ErrorText{"no \"quotes\""}}}),
       "TRACE holvane_desktop::shell: m text=\"a\\\"b\" error=no \"quotes\"\n"},
      {text_of(hlog::Level::Info, "m", {{"s", "it's\t\\\x01\xe2\x80\x8b"}}), " INFO holvane_desktop::shell: m s=\"it's\\t\\\\\\u{1}\\u{200b}\"\n"},
      {text_of(hlog::Level::Info, "m", {{"n", -5}, {"u", uint64_t{18446744073709551615u}}, {"b", true}, {"d", hlog::DisplayText{"1.2.3.4:5"}}}),
       " INFO holvane_desktop::shell: m n=-5 u=18446744073709551615 b=true d=1.2.3.4:5\n"},
      {text_of(hlog::Level::Info, "m", {{"bytes", std::span<const uint8_t>(raw)}, {"empty", std::span<const uint8_t>()}}),
       " INFO holvane_desktop::shell: m bytes=[0a ff] empty=[]\n"},
      {text_of(hlog::Level::Info, "m", {{"message", "quoted"}}), " INFO holvane_desktop::shell: m \"quoted\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EventText, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep a ".0" and minus zero keeps its sign. 1e15 is still written out in full,
  // while 1e16 changes to an exponent.
  const Case cases[] = {{1.0, "1.0"},       {0.1, "0.1"},       {-0.0, "-0.0"},     {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},     {1.5e-7, "1.5e-7"}, {1e-4, "0.0001"},   {1e300, "1e300"},
                        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) {
    std::string out;
    lf::append_value(out, hlog::Value(c.value));
    // Comparing texts also works for NaN, which is not equal to itself as a number.
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(TimePrefix, LocalTimeWithMillisecondsAndOffset) {
  struct Case {
    int64_t millis;
    int32_t offset;
    const char* text;
  };
  // Times before 1970 must round down: -1 ms is the last millisecond of 1969, where plain division
  // would give second 0. The third case adds 210 minutes and takes them off again through the
  // offset, which is shown as -03:30.
  const Case cases[] = {
      {1769850902417, 60, "2026-01-31T10:15:02.417+01:00"},
      {946684799999, 0, "1999-12-31T23:59:59.999+00:00"},
      {946684799999 + 210 * 60000, -210, "1999-12-31T23:59:59.999-03:30"},
      {-1, 0, "1969-12-31T23:59:59.999+00:00"},
      {-1000, 0, "1969-12-31T23:59:59.000+00:00"},
      {-86'400'001, 0, "1969-12-30T23:59:59.999+00:00"},
      {0, -1, "1969-12-31T23:59:00.000-00:01"},
      {951782400000, 0, "2000-02-29T00:00:00.000+00:00"},
      {-62135596800000, 0, "0001-01-01T00:00:00.000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(lf::time_prefix(c.millis, c.offset), c.text) << c.millis;
}

TEST(TimePrefix, MillisOfTimesBeforeTheEpochAreNegated) {
  EXPECT_EQ(lf::millis_of({0, 0}), 0);
  // Parts of a millisecond are cut off, not rounded: 1.999999999 s gives 1999.
  EXPECT_EQ(lf::millis_of({1, 999'999'999}), 1999);
  EXPECT_EQ(lf::millis_of({-1, 999'000'000}), -1);
  // The nanoseconds count forward from the second even when it is negative: -2000 + 500 = -1500.
  EXPECT_EQ(lf::millis_of({-2, 500'000'000}), -1500);
  // A second count too large for milliseconds stops at the limit of the type and does not wrap
  // round.
  EXPECT_EQ(lf::millis_of({std::numeric_limits<int64_t>::max(), 0}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(lf::millis_of({std::numeric_limits<int64_t>::min(), 0}), std::numeric_limits<int64_t>::min());
  // Adding the offset to the largest time must not overflow either; a wrapped sum would land in a
  // year far before 9999.
  const lf::LocalDate far = lf::local_date(std::numeric_limits<int64_t>::max(), 1439);
  EXPECT_GT(far.year, 9999);
}

TEST(AssembleLine, ReplacesTheDataFolderEverywhere) {
  const auto texts = lf::data_dir_texts("/home/u/.local/share/holvane");
  // This path needs no escaping, so its quoted and plain forms are the same and only one is kept.
  ASSERT_EQ(texts.size(), 1u);
  // The two zeros are the time and the offset, which give the 1970 stamp in the result.
  const lf::Item item{" INFO t: cannot open /home/u/.local/share/holvane/logs error=\"/home/u/.local/share/holvane\"\n", 0, 0};
  EXPECT_EQ(lf::assemble_line(item, texts), "1970-01-01T00:00:00.000+00:00  INFO t: cannot open <data dir>/logs error=\"<data dir>\"\n");
}

TEST(AssembleLine, EscapedAndPlainFormsOfAnOddFolder) {
  const auto texts = lf::data_dir_texts("/tmp/a\"b\xff");
  // The quote mark makes the escaped form differ from the plain one, so both must be searched for.
  // The byte 0xff is not valid UTF-8 and stands as U+FFFD in both.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "/tmp/a\\\"b\xef\xbf\xbd");
  EXPECT_EQ(texts[1], "/tmp/a\"b\xef\xbf\xbd");
  // The second path still holds the raw byte 0xff, yet it matches the plain form: bad bytes are
  // replaced before the folder is looked for.
  const lf::Item item{"m path=\"/tmp/a\\\"b\xef\xbf\xbd/x\" err=/tmp/a\"b\xff/y", 0, 0};
  EXPECT_EQ(lf::assemble_line(item, texts), "1970-01-01T00:00:00.000+00:00 m path=\"<data dir>/x\" err=<data dir>/y");
}

TEST(AssembleLine, AFullTextLosesWhatItsCutBrokeOff) {
  const std::string dir = "/home/u/.local/share/holvane";
  const auto texts = lf::data_dir_texts(dir);
  // Fills the text up to exactly kEventTextCap bytes, the length at which it is treated as
  // possibly cut off.
  const auto full = [](std::string tail) {
    std::string text(lf::kEventTextCap - tail.size(), 'a');
    return text + tail;
  };
  struct Case {
    std::string tail;
    std::string want_tail;
  };
  // The start of a folder path at the very end could no longer be recognised and would show part
  // of the path, so it is removed, even if only its first "/" is left.
  const Case cases[] = {
      {"x\xe2\x82", "x"},                     // a split character
      {" " + dir.substr(0, 10), " "},         // a split data folder path
      {" " + dir.substr(0, 1), " "},          // down to its first byte
      {" " + dir, " <data dir>"},             // a whole path stays replaced
  };
  for (const auto& c : cases) {
    const lf::Item item{full(c.tail), 0, 0};
    const std::string line = lf::assemble_line(item, texts);
    // The "a" before the wanted ending shows that nothing more than the broken part was taken
    // away.
    EXPECT_TRUE(line.ends_with("a" + c.want_tail)) << c.tail;
  }
  // Below the cap nothing is cut.
  const lf::Item short_item{"m " + dir.substr(0, 10), 0, 0};
  EXPECT_TRUE(lf::assemble_line(short_item, texts).ends_with(dir.substr(0, 10)));
}

TEST(LineBuf, WithoutAWriterLinesAreDiscardedUncounted) {
  lf::LineBuf none = lf::LineWriter::make_writer();
  none.write(std::string(10, 'x'));  // accepted and discarded
  // Read after the write above and while that buffer still exists, so the comparison covers only
  // the end of a buffer that was never written to.
  const uint64_t before = lf::dropped();
  { lf::LineBuf gone = lf::LineWriter::make_writer(); }
  EXPECT_EQ(lf::dropped(), before);
}

/*
 * Fixes the JSON wire format of a sync session: reading a manifest and a commit request, and
 * writing the manifest reply. The readers take an object or a positional array, skip unknown
 * members while still checking their grammar, and return either the value or a WireError that maps
 * to an HTTP status and a code. They judge form only; a path that the planner would refuse passes
 * here. Replies are compared byte for byte, so member order and the choice of escapes are part of
 * the contract.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/protocol/sync.hpp"

using namespace holvane_core::protocol::sync;

namespace {

const std::string kSha(64, 'a');
// Includes the quotes, so that it can be spliced into a body as a complete JSON value.
const std::string kShaJson = "\"" + kSha + "\"";

// Both arguments are inserted without escaping. That lets a test pass a hash of the wrong length
// or case, but a path with a quote or backslash must already be escaped by the caller.
std::string obj_entry(const std::string& path, const std::string& sha = kShaJson) {
  return R"({"path":")" + path + R"(","size":1,"mtime":2,"sha256":)" + sha + "}";
}

// Uses each index as its path, so the paths are distinct and the repeated-path check stays out of
// the way unless a test adds a duplicate.
std::string many_entries(size_t n, const std::string& sha) {
  std::string body = R"({"files":[)";
  // Each entry adds ten bytes of punctuation and the digits of its index to the hash, so 24 leaves
  // room for 14 digits. This only saves reallocations.
  body.reserve(n * (sha.size() + 24));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body.push_back(',');
    body += "[\"" + std::to_string(i) + "\",1,0," + sha + "]";
  }
  body += "]}";
  return body;
}

const WireError kInvalid{WireError::Kind::InvalidRequest};
const WireError kTooLarge{WireError::Kind::TooLarge};

}  // namespace

TEST(ReadManifest, Accepts) {
  struct Case {
    std::string name;
    std::string body;
    Manifest want;
  };
  // Has the size and mtime that obj_entry writes, so the object, positional and reordered forms
  // can all be compared with it.
  const ManifestEntry e{"a/b.jpg", 1, 2, kSha};
  // Omitted members keep their defaults in the expected value. Unknown members may repeat, as "z"
  // does, and may contain "files" or "path" without being taken for the real ones. The escapes
  // case gives an explicit length of 10 because its path holds a NUL byte; the two surrogate
  // escapes join into one four-byte character. The last case shows that an empty path and a
  // negative mtime are left to the planner.
  const std::vector<Case> cases = {
      {"files only", R"({"files":[]})", {}},
      {"positional, files only", "[[]]", {}},
      {"positional, all members", "[[],5,true]", {{}, 5, true}},
      {"object entry", R"({"files":[)" + obj_entry("a/b.jpg") + "]}", {{e}}},
      {"positional entry", R"({"files":[["a/b.jpg",1,2,)" + kShaJson + "]]}", {{e}}},
      {"members in any order",
       R"({"accepts_deferred":false,"remaining":7,"files":[{"sha256":)" + kShaJson + R"(,"mtime":2,"size":1,"path":"a/b.jpg"}]})",
       {{e}, 7}},
      {"unknown members skipped",
       R"({"x":{"files":[1,{"a":[null,1.5,-3,"s"]}],"y":[[]]},"files":[{"path":"a/b.jpg","extra":{"path":1},"size":1,"mtime":2,"sha256":)" +
           kShaJson + R"(}],"z":null,"z":true})",
       {{e}}},
      {"surrounding white space", " \t\r\n{\"files\":[]} \n\r\t ", {}},
      {"escapes", R"({"files":[{"path":"\u00e9\"\\\/\u0000\ud83d\ude00","size":1,"mtime":2,"sha256":)" + kShaJson + "}]}",
       {{ManifestEntry{std::string("\xC3\xA9\"\\/\0\xF0\x9F\x98\x80", 10), 1, 2, kSha}}}},
      {"number limits",
       R"({"files":[["a",18446744073709551615,-9223372036854775808,)" + kShaJson + R"(],["b",0,9223372036854775807,)" + kShaJson +
           R"(]],"remaining":18446744073709551615})",
       {{ManifestEntry{"a", UINT64_MAX, INT64_MIN, kSha}, ManifestEntry{"b", 0, INT64_MAX, kSha}}, UINT64_MAX}},
      {"negative zero is zero", R"({"files":[["a",-0,-0,)" + kShaJson + R"(]],"remaining":-0})", {{ManifestEntry{"a", 0, 0, kSha}}}},
      {"paths that differ in case", R"({"files":[)" + obj_entry("a") + "," + obj_entry("A") + "]}",
       {{ManifestEntry{"a", 1, 2, kSha}, ManifestEntry{"A", 1, 2, kSha}}}},
      {"planner refusals pass the reader", R"({"files":[["",0,-1,)" + kShaJson + R"(],["/.x",0,0,)" + kShaJson + "]]}",
       {{ManifestEntry{"", 0, -1, kSha}, ManifestEntry{"/.x", 0, 0, kSha}}}},
  };
  for (const auto& c : cases) {
    const auto got = read_manifest(c.body);
    // Ends the test before the value is read from a result that holds an error.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Numbers beyond every range are still valid JSON: skipped in an unknown member, refused in a
// known one, whatever their size within the body's limit.
TEST(ReadManifest, NumbersBeyondEveryRange) {
  const std::string digits(3'000'000, '7');
  // Covers overflow and underflow of a double as well as sheer length: 0.5e309 equals 5e308, above
  // the largest double of about 1.798e308, while 1e-999999 is too small to represent. The last
  // one, a 1 with 400 zeros and e-1, is still 1e399.
  const std::string huge[] = {"1e999999", "-1e999999", "1E+400", "0.5e309", "1.7976931348623159e308", digits, "-" + digits,
                              digits + ".5", "1e-999999", "1" + std::string(400, '0') + "e-1"};
  for (const auto& n : huge) {
    // Keeps failure messages short, as some of these numbers have three million digits.
    const std::string what = n.substr(0, 24);
    // Placed both beside "files" and inside an entry, because unknown members are skipped at
    // either level.
    const auto skipped = read_manifest(R"({"x":)" + n + R"(,"files":[{"path":"a","y":[)" + n + R"(],"size":1,"mtime":2,"sha256":)" +
                                       kShaJson + "}]}");
    ASSERT_TRUE(skipped.has_value()) << what;
    EXPECT_EQ(skipped->files, (std::vector<ManifestEntry>{{"a", 1, 2, kSha}})) << what;
    // A refusal turns into a default request here, whose session differs from "abc", so it is
    // reported as a failed comparison.
    EXPECT_EQ(read_commit(R"({"other":)" + n + R"(,"session":"abc"})").value_or(CommitRequest{}).session, "abc") << what;

    // One body for each numeric field: remaining, size and mtime. The number that is merely tiny
    // is refused as well, since these fields take plain integers without a fraction or exponent.
    const std::string known[] = {
        R"({"files":[],"remaining":)" + n + "}",
        R"({"files":[["a",)" + n + ",2," + kShaJson + "]]}",
        R"({"files":[{"path":"a","size":1,"mtime":)" + n + R"(,"sha256":)" + kShaJson + "}]}",
    };
    for (const auto& body : known) EXPECT_EQ(read_manifest(body).error(), kInvalid) << what << " in " << body.substr(0, 24);
    EXPECT_EQ(read_commit(R"({"session":)" + n + "}").error(), kInvalid) << what;
  }
  // A grammar error in such a number is still an error.
  const std::string malformed[] = {"1e", "1e+", "-", "1.", digits + "e", "01"};
  // Skipping still parses the number: a leading zero, a bare sign or an exponent without digits
  // spoils the whole body, even in a member nobody reads.
  for (const auto& bad : malformed) {
    EXPECT_EQ(read_manifest(R"({"x":)" + bad + R"(,"files":[]})").error(), kInvalid) << bad.substr(0, 24);
  }
}

TEST(ReadManifest, Refuses) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::string one = obj_entry("a");
  // Repeated known members are refused even with equal values, and a repeated path is found
  // although another entry lies between. 18446744073709551616 is one above the 64-bit maximum, and
  // the mtime cases lie one beyond either end of the signed range. The trailing NUL is appended as
  // a character, so it counts towards the body's length and cannot pass as a terminator.
  const std::vector<Case> cases = {
      {"empty body", ""},
      {"white space only", "  "},
      {"empty object", "{}"},
      {"files null", R"({"files":null})"},
      {"files an object", R"({"files":{}})"},
      {"files twice", R"({"files":[],"files":[]})"},
      {"remaining twice", R"({"files":[],"remaining":1,"remaining":1})"},
      {"remaining negative", R"({"files":[],"remaining":-1})"},
      {"remaining with a fraction", R"({"files":[],"remaining":1.0})"},
      {"remaining with an exponent", R"({"files":[],"remaining":1e2})"},
      {"remaining quoted", R"({"files":[],"remaining":"1"})"},
      {"remaining null", R"({"files":[],"remaining":null})"},
      {"remaining above 64 bits", R"({"files":[],"remaining":18446744073709551616})"},
      {"accepts_deferred as a number", R"({"files":[],"accepts_deferred":1})"},
      {"accepts_deferred as a string", R"({"files":[],"accepts_deferred":"true"})"},
      {"top-level array of entries", "[" + one + "]"},
      {"top-level scalar", "5"},
      {"top-level string", R"("files")"},
      {"positional, empty", "[]"},
      {"positional, surplus element", "[[],0,false,1]"},
      {"positional, wrong type", "[[],false]"},
      {"entry missing sha256", R"({"files":[{"path":"a","size":1,"mtime":2}]})"},
      {"entry path twice", R"({"files":[{"path":"a","path":"b","size":1,"mtime":2,"sha256":)" + kShaJson + "}]}"},
      {"entry size negative", R"({"files":[["a",-1,2,)" + kShaJson + "]]}"},
      {"entry size float", R"({"files":[["a",1.5,2,)" + kShaJson + "]]}"},
      {"entry mtime float", R"({"files":[["a",1,2.0,)" + kShaJson + "]]}"},
      {"entry mtime above 63 bits", R"({"files":[["a",1,9223372036854775808,)" + kShaJson + "]]}"},
      {"entry mtime below 63 bits", R"({"files":[["a",1,-9223372036854775809,)" + kShaJson + "]]}"},
      {"entry path a number", R"({"files":[[1,1,2,)" + kShaJson + "]]}"},
      {"entry sha256 null", R"({"files":[["a",1,2,null]]})"},
      {"entry positional short", R"({"files":[["a",1,2]]})"},
      {"entry positional long", R"({"files":[["a",1,2,)" + kShaJson + ",0]]}"},
      {"entry a string", R"({"files":["a"]})"},
      {"entry null", R"({"files":[null]})"},
      {"sha256 upper case", R"({"files":[)" + obj_entry("a", "\"" + std::string(64, 'A') + "\"") + "]}"},
      {"sha256 63 digits", R"({"files":[)" + obj_entry("a", "\"" + std::string(63, 'a') + "\"") + "]}"},
      {"sha256 65 digits", R"({"files":[)" + obj_entry("a", "\"" + std::string(65, 'a') + "\"") + "]}"},
      {"sha256 not hex", R"({"files":[)" + obj_entry("a", "\"" + std::string(63, 'a') + "g\"") + "]}"},
      {"repeated path", R"({"files":[)" + one + "," + obj_entry("b") + "," + one + "]}"},
      {"second value", R"({"files":[]} {})"},
      {"trailing character", R"({"files":[]}x)"},
      {"trailing NUL", std::string(R"({"files":[]})") + '\0'},
      {"NUL before trailing bytes", std::string(R"({"files":[]})") + '\0' + "x"},
      {"trailing comma", R"({"files":[],})"},
      {"byte order mark", "\xEF\xBB\xBF{\"files\":[]}"},
      {"form feed around the value", "\f{\"files\":[]}"},
      {"comment", R"({"files":[]/**/})"},
      {"ill-formed UTF-8", "{\"files\":[[\"a\xC3(\",1,2," + kShaJson + "]]}"},
      {"overlong encoding", "{\"files\":[[\"\xC0\xAF\",1,2," + kShaJson + "]]}"},
      {"above U+10FFFF", "{\"files\":[[\"\xF4\x90\x80\x80\",1,2," + kShaJson + "]]}"},
      {"encoded surrogate", "{\"files\":[[\"\xED\xA0\x80\",1,2," + kShaJson + "]]}"},
      {"lone surrogate escape", R"({"files":[["\ud800",1,2,)" + kShaJson + "]]}"},
      {"raw control character", "{\"files\":[[\"a\nb\",1,2," + kShaJson + "]]}"},
      {"ill-formed UTF-8 in a skipped member", "{\"x\":\"\xFF\",\"files\":[]}"},
      {"unclosed", R"({"files":[)"},
      {"malformed skipped value", R"({"x":[1,],"files":[]})"},
  };
  for (const auto& c : cases) {
    const auto got = read_manifest(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Syntax errors, wrong types and bad hashes share one error; the caller cannot tell them
    // apart.
    EXPECT_EQ(got.error(), kInvalid) << c.name;
  }
}

TEST(ReadManifest, EntryLimit) {
  const auto at_limit = read_manifest(many_entries(kMaxManifestEntries, kShaJson));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->files.size(), kMaxManifestEntries);
  // The last path is the count minus one, which shows that nothing was dropped and that the order
  // was kept.
  EXPECT_EQ(at_limit->files.back().path, std::to_string(kMaxManifestEntries - 1));

  // One entry too many wins over malformed hashes and repeated paths.
  std::string over = many_entries(kMaxManifestEntries + 1, "\"\"");
  // Inserted before the closing "]}", this entry repeats path "0" and brings the body to two above
  // the limit. Its hash is empty like the others, so three kinds of error compete.
  over.insert(over.size() - 2, ",[\"0\",1,0,\"\"]");
  const auto too_many = read_manifest(over);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), kTooLarge);
  EXPECT_EQ(too_many.error().status(), 413);
  EXPECT_EQ(too_many.error().code(), "too_large");

  // The body must still read as JSON: a broken tail is a malformed request.
  std::string broken = many_entries(kMaxManifestEntries + 1, "\"\"");
  // Turns the final brace into a bracket. The excess entries come earlier in the body, yet the
  // syntax error is what gets reported, so the size error has to wait until the whole text has
  // been parsed.
  broken.back() = ']';
  EXPECT_EQ(read_manifest(broken).error(), kInvalid);
  EXPECT_EQ(kInvalid.status(), 400);
  EXPECT_EQ(kInvalid.code(), "invalid_request");
}

TEST(ReadCommit, AcceptsAndRefuses) {
  struct Case {
    std::string body;
    std::optional<std::string> session;  // nothing: refused
  };
  // An empty session id is well formed and passes, so whether the id is known must be decided by
  // the caller. A nested "session" inside an unknown member is ignored, but a second one at the
  // top level refuses the body.
  const Case cases[] = {
      {R"({"session":"0123456789abcdef0123456789abcdef"})", "0123456789abcdef0123456789abcdef"},
      {R"(["abc"])", "abc"},
      {R"({"other":[{"session":1}],"session":"abc"} )", "abc"},
      {R"({"session":""})", ""},
      {R"({"session":"a","session":"a"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({"session":1})", std::nullopt},
      {R"({"session":null})", std::nullopt},
      {R"({"session":["a"]})", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"session":"a"}{"session":"a"})", std::nullopt},
      {R"({"files":[]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_commit(c.body);
    // Compares presence first, so the branches below read a value or an error that exists.
    ASSERT_EQ(got.has_value(), c.session.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->session, *c.session) << c.body;
    } else {
      EXPECT_EQ(got.error(), kInvalid) << c.body;
    }
  }
}

TEST(WriteReply, ExactBytes) {
  struct Case {
    ManifestReply reply;
    std::string want;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {{id, {}, {}, {}}, R"({"session":"0123456789abcdef0123456789abcdef","needed":[],"refused":[]})"},
      {{id, {{"a/b.jpg", 0}, {"c", UINT64_MAX}}, {{"", "invalid_path"}, {".x", "hidden_path"}}, {"d", "e"}},
       R"({"session":"0123456789abcdef0123456789abcdef","needed":[{"path":"a/b.jpg","offset":0},{"path":"c","offset":18446744073709551615}],)"
       R"("refused":[{"path":"","reason":"invalid_path"},{"path":".x","reason":"hidden_path"}],"deferred":["d","e"]})"},
      {{"s", {{std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0z", 16), 5}}, {}, {"\xC3\xA9\xF0\x9F\x98\x80"}},
       R"({"session":"s","needed":[{"path":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(\u0000z","offset":5}],"refused":[],"deferred":["é😀"]})"},
  };
  for (const auto& c : cases) {
    const std::string got = write_reply(c.reply);
    EXPECT_EQ(got, c.want);
    // The bytes also read back as the same values.
    const auto doc = nlohmann::json::parse(got);
    EXPECT_EQ(doc["session"].get<std::string>(), c.reply.session);
    // Guards the indexing below. "refused" and "deferred" are covered by the byte comparison
    // alone.
    ASSERT_EQ(doc["needed"].size(), c.reply.needed.size());
    for (size_t i = 0; i < c.reply.needed.size(); ++i) {
      EXPECT_EQ(doc["needed"][i]["path"].get<std::string>(), c.reply.needed[i].path);
      // Read as an unsigned integer, so UINT64_MAX must survive exactly; a detour through a double
      // would round it.
      EXPECT_EQ(doc["needed"][i]["offset"].get<uint64_t>(), c.reply.needed[i].offset);
    }
  }
}

// The stored language choice: the exact file written, and every form of file read back or refused.
#include "desktop/adapters/language_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_fixture.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace language_choice = holvane_desktop::adapters::language_choice;
using holvane_core::i18n::Lang;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

// Binary mode keeps line ends such as \r\n as given, and the temporary stream closes at the end of
// the statement, so the file is complete before it is loaded.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(LanguageChoice, StoresTheExactBytesPrivatelyAndRemovesTheFileToFollowTheSystem) {
  TempDir dir;
  ASSERT_TRUE(language_choice::store(dir.path(), Lang::De));
  const fs::path file = dir.path() / "language.json";
  EXPECT_EQ(read_file(file), R"({"version":1,"language":"de"})");
  // 29 bytes are the object alone, with no line feed after it.
  EXPECT_EQ(read_file(file).size(), 29u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(language_choice::load(dir.path()), Lang::De);
  // No language means following the system, which is stored as the absence of the file, not as an
  // empty or null value.
  ASSERT_TRUE(language_choice::store(dir.path(), std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  // Following the system when nothing is stored counts as done.
  EXPECT_TRUE(language_choice::store(dir.path(), std::nullopt));
}

TEST(LanguageChoice, ReadsBothFormsAndRefusesEverythingElseWithOneWarning) {
  auto logs = shell_fixture::LogCapture::install();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Lang> lang;
  };
  // Two forms are read: an object with its keys in either order and unknown keys ignored, or an
  // array of exactly version and language. The version must be the integer 1: 4294967297 is 2^32 +
  // 1 and would pass as 1 if it were cut to 32 bits. The padded case is well-formed and has only
  // an unknown key, so its size alone makes it fail.
  const std::vector<Case> cases = {
      {"reordered, spread, another key", "{\n  \"language\": \"pt-PT\",\r\n\t\"extra\": [1, {\"a\": null}],\n  \"version\": 1\n}\n", Lang::PtPt},
      {"array", R"([1,"zh-Hans"])", Lang::ZhHans},
      {"version 2", R"({"version":2,"language":"de"})", std::nullopt},
      {"upper case", R"({"version":1,"language":"DE"})", std::nullopt},
      {"region", R"({"version":1,"language":"de-DE"})", std::nullopt},
      {"duplicate key", R"({"version":1,"language":"de","language":"fr"})", std::nullopt},
      {"missing key", R"({"version":1})", std::nullopt},
      {"negative version", R"({"version":-1,"language":"de"})", std::nullopt},
      {"float version", R"({"version":1.0,"language":"de"})", std::nullopt},
      {"too wide version", R"({"version":4294967297,"language":"de"})", std::nullopt},
      {"trailing text", R"({"version":1,"language":"de"} x)", std::nullopt},
      {"array of three", R"([1,"de",2])", std::nullopt},
      {"array of one", R"([1])", std::nullopt},
      {"not json", "de", std::nullopt},
      {"too large", R"({"version":1,"language":"de","pad":")" + std::string(5000, 'x') + "\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write(dir.path() / "language.json", c.bytes);
    logs->clear();
    EXPECT_EQ(language_choice::load(dir.path()), c.lang);
    const auto warnings = logs->with("the stored language cannot be used; the language is chosen as if none was stored");
    // A usable file is read silently; a refused one warns exactly once, since the log was cleared
    // just before the load.
    EXPECT_EQ(warnings.size(), c.lang ? 0u : 1u);
    if (!warnings.empty()) {
      EXPECT_TRUE(warnings[0].fields.empty());
    }
    EXPECT_EQ(read_file(dir.path() / "language.json"), c.bytes);  // never changed by reading
  }

  // Missing: nothing, silently. A folder or a link: one warning with the kind.
  TempDir dir;
  logs->clear();
  EXPECT_EQ(language_choice::load(dir.path()), std::nullopt);
  EXPECT_TRUE(logs->lines().empty());
  write(dir.path() / "target.json", R"({"version":1,"language":"de"})");
  // The target holds a valid choice, so the refusal comes from the link itself and not from what
  // it leads to.
  fs::create_symlink(dir.path() / "target.json", dir.path() / "language.json");
  EXPECT_EQ(language_choice::load(dir.path()), std::nullopt);
  // Removes the link and not its target, which frees the name for the folder.
  fs::remove(dir.path() / "language.json");
  fs::create_directory(dir.path() / "language.json");
  EXPECT_EQ(language_choice::load(dir.path()), std::nullopt);
  const auto warnings = logs->with("the stored language cannot be used; the language is chosen as if none was stored");
  // The log was not cleared between the two loads, so there is one warning for the link and one
  // for the folder.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    // Refusals for the kind of file carry one field, unlike the refusals for the content above,
    // which carry none.
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.fields[0].first, "kind");
  }
}

}  // namespace

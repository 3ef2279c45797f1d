/*
 * Checks how an archives folder path is derived from a folder path: same parent, last name plus "
 * archives", and no result where no usable last name exists. One table of inputs drives the
 * checks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/archive.hpp"

namespace {

using holvane_core::archive::archives_folder;

TEST(ArchivesFolder, BesideTheFolderWithArchivesAppended) {
  struct Case {
    std::string folder;
    std::optional<std::string> archives;
  };
  // The suffix takes 9 bytes, so 246 bytes of name plus 9 give 255, the usual file name limit.
  const std::string long_name(300, 'n');
  // 123 two-byte characters and one more: the 246-byte cut would split the last one.
  const std::string accented = "x" + [] {
    std::string s;
    for (int i = 0; i < 123; ++i) s += "\u00E9";
    return s;
  }();
  const Case cases[] = {
      {"/home/ann/Phone", "/home/ann/Phone archives"},
      {"/home/ann/Phone/", "/home/ann/Phone archives"},
      {"/home//ann/./Phone", "/home//ann/Phone archives"},
      {"/Phone", "/Phone archives"},
      {"/home/ann/" + long_name, "/home/ann/" + std::string(246, 'n') + " archives"},
      {"/a/" + accented, "/a/x" + accented.substr(1, 244) + " archives"},
      {"/a/b\xFF", "/a/b\uFFFD archives"},
      {"/", std::nullopt},
      {"/home/ann/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto archives = archives_folder(c.folder);
    // Stops the test on a mismatch, before the expected value is dereferenced below.
    ASSERT_EQ(archives.has_value(), c.archives.has_value()) << c.folder;
    if (archives) {
      EXPECT_EQ(archives->native(), *c.archives) << c.folder;
    }
  }
}

}  // namespace

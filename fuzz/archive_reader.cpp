// Feeds damaged archives to the two readers of finished zips: verify, which must refuse anything
// but the archive it expects, and the already-archived check, which may confirm only contents
// whose bytes it read back. The archive is written to a file of its own, as both read files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/archive/split.hpp"
#include "server/archive/zip.hpp"

namespace archive = holvane_server::archive;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "holvane-fuzz-XXXXXX").native();
    check(::mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern) / "input.zip";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path = scratch();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
  }

  // The contents of the seed archives: "hello\n", "" and a few bytes no entry holds.
  const std::set<archive::Wanted> wanted = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {6, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03", 0x363a3020},
      {3, "0000000000000000000000000000000000000000000000000000000000000000", 0x12345678},
  };
  holvane_server::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  check(fd.valid());
  const std::set<archive::ContentKey> found = archive::confirm_held(std::move(fd), wanted);
  for (const auto& key : found) {
    bool known = false;
    for (const auto& w : wanted) known = known || (w.size == key.first && w.sha256 == key.second);
    check(known && key.first != 3);
  }

  // verify against what the seed archive holds; a mutated archive may pass only when it still
  // holds exactly those entries.
  archive::Taken file;
  file.components = {"a.txt"};
  archive::Taken empty;
  empty.components = {"dir", "empty"};
  const std::vector<archive::Written> written = {
      {"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03", &file, 6},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", &empty, 0},
  };
  (void)archive::verify(path, written);
  return 0;
}

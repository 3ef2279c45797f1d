// Packing and verifying a download folder against the zip tools, side by side in one run: a
// folder of camera-like incompressible files (2-8 MB) and some text, packed by walk + write_zip +
// verify, then by `zip -6 -r` followed by `unzip -t`. Prints both wall times and their ratio.
// Usage: bench_archive_pack [GiB, default 2] [work folder, default the temp folder]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/archive/walk.hpp"
#include "server/archive/zip.hpp"
#include "server/index.hpp"

namespace fs = std::filesystem;
namespace archive = holvane_server::archive;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one folder of test files, reads it once so that it sits in the page cache, and then runs
// both packers over it in turn. Each side is timed from a single start point: the pack time is
// read first, the total after the check, and the printed verify or test time is their difference.
// Bytes made, not bytes asked for, feed the speeds. In main a failed step returns 1 before any
// comparison is printed.
void write_all(const fs::path& p, const std::string& data) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// Camera-like files of 2-8 MB of random bytes, and text files, up to `total` bytes.
uint64_t make_folder(const fs::path& root, uint64_t total) {
  // The fixed seed makes the generator give the same sequence on every run, so runs built with the
  // same standard library pack the same files.
  std::mt19937_64 gen(42);
  std::uniform_int_distribution<uint64_t> photo_size(2'000'000, 8'000'000);
  const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor\n";
  uint64_t made = 0;
  // The total is tested before a file is made, so the last one may pass it, by less than 8 MB.
  // Folders hold 50 numbers each: 0 to 49 go to DCIM/00, 50 starts DCIM/01.
  for (int i = 0; made < total; ++i) {
    const fs::path dir = root / fmt::format("DCIM/{:02}", i / 50);
    fs::create_directories(dir);
    // Numbers 9, 19, 29 and so on become text. Their Documents folder must already exist, since
    // only the DCIM folders are created here.
    if (i % 10 == 9) {
      std::string text;
      while (text.size() < 200'000) text += fmt::format("{} {}\n", i, words);
      write_all(root / fmt::format("Documents/{:04}.txt", i), text);
      made += text.size();
      continue;
    }
    std::string photo(photo_size(gen), '\0');
    // Only whole 8-byte words are filled; up to 7 bytes at the end stay zero. A size of 2,000,003
    // leaves 3 of them.
    for (size_t j = 0; j + 8 <= photo.size(); j += 8) {
      const uint64_t v = gen();
      std::memcpy(photo.data() + j, &v, 8);
    }
    write_all(dir / fmt::format("IMG_{:05}.jpg", i), photo);
    made += photo.size();
  }
  return made;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int shell(const std::string& command) {
  // system() returns a wait status, not an exit code. A command that did not exit normally, for
  // example one killed by a signal, counts as 1.
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string pattern = (base / "holvane-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work(pattern);
  const fs::path folder = work / "Phone";
  const fs::path data = work / "data";
  fs::create_directories(folder / "Documents");
  // A sibling of the packed folder, so the index's own files do not end up in either archive.
  fs::create_directories(data);
  const uint64_t bytes = make_folder(folder, static_cast<uint64_t>(gib * (1ull << 30)));
  std::printf("folder: %.2f GiB in %s\n", static_cast<double>(bytes) / (1ull << 30), folder.c_str());
  // Both sides read the same files from the page cache.
  shell(fmt::format("cat -- $(find '{}' -type f) > /dev/null", folder.native()));

  auto index = holvane_server::index::Index::open(data);
  if (!index) return 1;

  // Started after the index is open, so opening it is not charged to the packing; the walk is.
  const Clock::time_point ours_start = Clock::now();
  const holvane_server::folder::DirSet none(std::span<const fs::path>{});
  auto walked = archive::walk(folder, holvane_server::folder::identity_of(data).value(), none);
  if (!walked) return 1;
  const fs::path ours_zip = work / "ours.zip";
  holvane_server::UniqueFd fd(::open(ours_zip.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  auto packed = archive::write_zip(**index, 0, walked->files, std::move(fd));
  if (!packed) return 1;
  const double ours_pack = seconds_since(ours_start);
  if (!archive::verify(ours_zip, packed->written)) return 1;
  const double ours = seconds_since(ours_start);

  const Clock::time_point tools_start = Clock::now();
  const fs::path tools_zip = work / "tools.zip";
  // Changing into the folder keeps the entry names relative, and the archive lies outside it, so
  // zip does not meet its own output.
  if (shell(fmt::format("cd '{}' && zip -q -6 -r '{}' .", folder.native(), tools_zip.native())) != 0) return 1;
  const double tools_pack = seconds_since(tools_start);
  if (shell(fmt::format("unzip -tq '{}' > /dev/null", tools_zip.native())) != 0) return 1;
  const double tools = seconds_since(tools_start);

  std::printf("entries: %zu\n", packed->written.size());
  std::printf("ours:  pack %.2f s + verify %.2f s = %.2f s (%.0f MB/s), archive %.2f GiB\n", ours_pack, ours - ours_pack,
              ours, static_cast<double>(bytes) / 1e6 / ours, static_cast<double>(fs::file_size(ours_zip)) / (1ull << 30));
  std::printf("zip -6 -r + unzip -t: pack %.2f s + test %.2f s = %.2f s (%.0f MB/s), archive %.2f GiB\n", tools_pack,
              tools - tools_pack, tools, static_cast<double>(bytes) / 1e6 / tools,
              static_cast<double>(fs::file_size(tools_zip)) / (1ull << 30));
  // Below 1 means this side was faster: 30 s against 40 s prints 0.75x.
  std::printf("ratio ours / tools: %.2fx (target at most 1.00x)\n", ours / tools);
  (*index)->close();
  // With an error code the removal does not throw, so a leftover file cannot turn a finished run
  // into a failure.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

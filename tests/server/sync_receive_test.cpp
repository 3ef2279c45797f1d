// The file work behind an upload, called directly on a real index and folder: folders made for a
// file are flushed through the descriptors walked, and only the partial file that was checked is
// ever placed or removed.
#include "server/sync/receive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "core/paths.hpp"
#include "index_fixture.hpp"
#include "server/index.hpp"
#include "temp_folder.hpp"

namespace {

using holvane_server::UniqueFd;
using holvane_server::folder::FolderIdentity;
using holvane_server::sync::FileTarget;

std::string sha256_hex(std::string_view bytes) {
  holvane_base::Sha256 hash;
  hash.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return holvane_base::hex_lower(hash.finish());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records the check hook's calls while it lives.
struct HookLog {
  HookLog() {
    holvane_server::folder::set_check_hook_for_tests([this](std::string_view point, std::string_view name) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::string(point), std::string(name));
      if (on_call) on_call(point, name);
    });
  }
  ~HookLog() { holvane_server::folder::set_check_hook_for_tests(nullptr); }
  std::vector<std::string> of(std::string_view point) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [p, n] : calls) {
      if (p == point) out.push_back(n);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  std::function<void(std::string_view, std::string_view)> on_call;
};

struct Receiving : ::testing::Test {
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(downloads);
    auto opened = holvane_server::index::Index::open(data);
    ASSERT_TRUE(opened);
    index = std::move(*opened);
    auto id = holvane_server::folder::identity_of(data);
    ASSERT_TRUE(id);
    data_key = *id;
  }

  FileTarget target_of(std::string_view phone_path, std::string_view mapped, std::string_view content) {
    holvane_core::protocol::sync::PlannedFile planned;
    planned.path = phone_path;
    planned.mapped = mapped;
    planned.sha256 = sha256_hex(content);
    planned.size = content.size();
    planned.mtime = 1'700'000'000;
    planned.needed = true;
    const auto volume = holvane_server::folder::volume_of(downloads);
    EXPECT_TRUE(volume);
    return FileTarget{device, downloads, volume.value_or(holvane_server::folder::VolumeId{}), planned};
  }

  // The partial file of `target`, opened and filled with `content`.
  UniqueFd started(const FileTarget& target, std::string_view content) {
    auto opened = holvane_server::sync::prepare_part(*index, data_key, target, 0);
    EXPECT_TRUE(opened);
    if (!opened) return UniqueFd();
    EXPECT_EQ(::write(opened->fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return std::move(opened->fd);
  }

  std::string file_rows() { return index_sql(*index, "SELECT count(*) FROM files"); }

  fs::path part_path(const FileTarget& target) const {
    const fs::path mapped(target.file.mapped);
    return downloads / mapped.parent_path() / holvane_core::paths::part_name(mapped.filename().native(), device.str());
  }

  TempFolder tmp;
  fs::path data = tmp / "data";
  fs::path downloads = tmp / "Phone";
  holvane_core::registry::DeviceId device = device_id('a');
  std::shared_ptr<holvane_server::index::Index> index;
  FolderIdentity data_key;
};

TEST_F(Receiving, FlushesEveryFolderItMadeParentByParentBeforeTheFileIsRecorded) {
  HookLog hooks;
  const std::string content = "photo bytes";
  const FileTarget target = target_of("a/b/x.bin", "a/b/x.bin", content);
  UniqueFd fd = started(target, content);
  ASSERT_TRUE(fd);
  size_t rows_when_synced = 99;
  hooks.on_call = [&](std::string_view point, std::string_view) {
    if (point == "sync") rows_when_synced = std::stoul(file_rows());
  };
  auto received = holvane_server::sync::receive_file(*index, data_key, target, std::move(fd), std::nullopt, std::nullopt);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "a/b/x.bin");
  EXPECT_EQ(read_all(downloads / "a" / "b" / "x.bin"), content);
  // "a" was made in the download folder and "b" in "a": both entries flushed, and the folder the
  // file was renamed in; all of them before the row was written.
  const std::vector<std::string> synced = hooks.of("sync");
  for (const fs::path& dir : {downloads, downloads / "a", downloads / "a" / "b"}) {
    EXPECT_NE(std::find(synced.begin(), synced.end(), dir.native()), synced.end()) << dir << " was never flushed";
  }
  EXPECT_EQ(rows_when_synced, 0u);
  EXPECT_EQ(std::stoul(file_rows()), 1u);

  // A second file in folders that exist makes nothing new to flush but its own folder.
  const FileTarget second = target_of("a/b/y.bin", "a/b/y.bin", content);
  UniqueFd fd2 = started(second, content);
  ASSERT_TRUE(fd2);
  hooks.calls.clear();
  ASSERT_TRUE(holvane_server::sync::receive_file(*index, data_key, second, std::move(fd2), std::nullopt, std::nullopt));
  EXPECT_EQ(hooks.of("sync"), std::vector<std::string>{(downloads / "a" / "b").native()});
}

// A second upload reusing the partial file's name while the first is checked: the checked file
// is the only one that may be renamed into place or removed, whatever the name leads to by then.
TEST_F(Receiving, PlacesOrRemovesOnlyThePartialFileThatWasChecked) {
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "a checked file that matches" : "a checked file that does not match");
    const std::string content = matches ? "first file" : "first file, other bytes";
    FileTarget first = target_of("r/a:b.bin", "r/a_b.bin", "first file");
    if (!matches) first.file.size = content.size();
    UniqueFd fd = started(first, content);
    ASSERT_TRUE(fd);
    // The other upload replaces the partial file with a fresh one of its own.
    const FileTarget other = target_of("r/a_b.bin", "r/a_b.bin", "second file");
    UniqueFd theirs = started(other, "second");
    ASSERT_TRUE(theirs);
    auto received = holvane_server::sync::receive_file(*index, data_key, first, std::move(fd), std::nullopt, std::nullopt);
    EXPECT_FALSE(received);
    // Their half-written file is still theirs, under its name, and nothing was placed.
    EXPECT_EQ(read_all(part_path(other)), "second");
    EXPECT_FALSE(fs::exists(downloads / "r" / "a_b.bin"));
    EXPECT_EQ(std::stoul(file_rows()), 0u);
    fs::remove(part_path(other));
  }
}

}  // namespace

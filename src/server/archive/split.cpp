/*
 * Finds walked files whose content an earlier archive in the job's folder can still show, so that
 * they need not be packed again. Index rows name the candidate contents and archives; walked files
 * of a matching size are hashed, and the archives that should hold them are opened and read back.
 * What matches goes to already, the rest to pack, both in walk order. An index flag alone is not
 * enough: without a read-back match the file is packed again. A step that fails leads to packing,
 * except that a closed or closing index ends the run with code 7.
 */
#include "server/archive/split.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "server/archive/zip_reader.hpp"
#include "server/sync/shared.hpp"

namespace holvane_server::archive {
namespace {

constexpr std::string_view kTarget = "holvane_server::archive";
constexpr size_t kReadBlock = 65'536;

// Stops at the largest value: a wrap to 0 would make the read loops, which run while total <
// limit, read nothing.
uint64_t plus_one(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

struct Hashed {
  std::string sha256;
  uint32_t crc = 0;
};

// SHA-256 and CRC-32 of the walked file, when it is still the walked file and holds exactly the
// walked number of bytes.
std::optional<Hashed> hash_walked(const Taken& file, std::span<uint8_t> block) {
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the open from waiting
  // if the name now belongs to a FIFO.
  UniqueFd fd(retry_eintr([&] { return ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file.meta.size ||
      static_cast<uint64_t>(st.st_dev) != file.meta.device || static_cast<uint64_t>(st.st_ino) != file.meta.inode) {
    return std::nullopt;
  }
  holvane_base::Sha256 sha;
  uLong crc = crc32(0, nullptr, 0);
  // One byte more than expected is asked for, so that growth shows. With size 10 the limit is 11;
  // a file now 12 bytes long stops at total 11 and fails the comparison below.
  const uint64_t limit = plus_one(file.meta.size);
  uint64_t total = 0;
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), limit - total));
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), block.data(), want); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const auto got = block.first(static_cast<size_t>(n));
    sha.update(got);
    crc = crc32(crc, got.data(), static_cast<uInt>(got.size()));
    total += static_cast<uint64_t>(n);
  }
  if (total != file.meta.size) return std::nullopt;
  return Hashed{holvane_base::hex_lower(sha.finish()), static_cast<uint32_t>(crc)};
}

// Whether `archive_path`'s folder is the archives folder, component by component.
bool lies_in(const std::filesystem::path& archive_path, const std::filesystem::path& archives_folder) {
  const std::optional<std::string_view> parent = holvane_base::path::parent(archive_path.native());
  if (!parent || parent->empty()) return false;
  return holvane_base::path::equal(*parent, archives_folder.native());
}

}  // namespace

std::set<ContentKey> confirm_held(UniqueFd fd, const std::set<Wanted>& wanted) {
  std::set<ContentKey> found;
  const ZipReader za = open_zip_reader(std::move(fd), ZIP_RDONLY);
  if (!za) return found;
  std::map<std::pair<uint64_t, uint32_t>, std::vector<std::string>> want;
  // Keyed by what the central directory shows, so that entries can be ruled out without
  // decompressing. The value is a list because different contents can share size and CRC-32.
  for (const Wanted& w : wanted) want[{w.size, w.crc}].push_back(w.sha256);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  auto block = std::make_unique<std::array<uint8_t, kReadBlock>>();
  // Ends as soon as nothing wanted is left; an entry that cannot be judged is passed over and the
  // next one tried.
  for (zip_int64_t i = 0; i < count && !want.empty(); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC)) continue;
    const auto key = std::make_pair(static_cast<uint64_t>(st.size), static_cast<uint32_t>(st.crc));
    auto it = want.find(key);
    if (it == want.end()) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) continue;
    holvane_base::Sha256 sha;
    uLong crc = crc32(0, nullptr, 0);
    const uint64_t limit = plus_one(key.first);
    uint64_t total = 0;
    bool failed = false;
    while (total < limit) {
      const size_t ask = static_cast<size_t>(std::min<uint64_t>(block->size(), limit - total));
      const zip_int64_t n = zip_fread(entry.get(), block->data(), ask);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      const auto got = std::span<const uint8_t>(block->data(), static_cast<size_t>(n));
      sha.update(got);
      crc = crc32(crc, got.data(), static_cast<uInt>(got.size()));
      total += static_cast<uint64_t>(n);
    }
    if (failed || total != key.first || static_cast<uint32_t>(crc) != key.second) continue;
    const std::string hex = holvane_base::hex_lower(sha.finish());
    auto& texts = it->second;
    auto match = std::find(texts.begin(), texts.end(), hex);
    if (match == texts.end()) continue;
    *match = std::move(texts.back());
    // The found text was overwritten by the last one, so the list can be shortened at its end. A
    // size and CRC-32 pair with no text left is dropped, which lets the outer loop end early.
    texts.pop_back();
    if (texts.empty()) want.erase(it);
    found.emplace(key.first, hex);
  }
  return found;
}

std::expected<Split, Failed> split_already_archived(const sync::Shared& shared,
                                                    const holvane_core::archive::ArchiveJob& job,
                                                    std::string_view device_id, std::vector<Taken> walked) {
  index::Index& index = *shared.index;
  std::set<index::Undeletable> rows;
  if (!job.fingerprints.empty()) {
    auto read = index.undeletable(job.fingerprints);
    if (!read) {
      // Other read errors leave rows empty, so the whole walk is packed instead of the run
      // failing.
      if (read.error().is<index::IndexError::Closed>()) return std::unexpected(Failed{7});
      const std::string text = read.error().display();
      holvane_base::log::debug(kTarget, "cannot read the flags of kept files",
                               {{"error", holvane_base::log::ErrorText{text}}});
    } else {
      rows = std::move(*read);
    }
  }

  Split split;
  std::map<ContentKey, std::vector<std::filesystem::path>> contents;
  std::set<uint64_t> sizes;
  for (const index::Undeletable& row : rows) {
    if (!lies_in(row.archive, job.archives)) continue;
    split.kept.emplace(row.size, row.sha256);
    contents[{row.size, row.sha256}].push_back(row.archive);
    sizes.insert(row.size);
  }
  if (contents.empty()) {
    split.pack = std::move(walked);
    return split;
  }

  auto block = std::make_unique<std::array<uint8_t, kReadBlock>>();
  block->fill(0);
  std::vector<std::optional<Hashed>> hashes(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    // Size is compared first because it is already known: a file whose size no kept content has is
    // not read and goes to pack.
    if (!sizes.contains(walked[i].meta.size)) continue;
    if (index.closing()) return std::unexpected(Failed{7});
    hashes[i] = hash_walked(walked[i], *block);
  }

  // Archives ordered by path, component by component.
  auto path_less = [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b) < 0; };
  std::map<std::filesystem::path, std::set<Wanted>, decltype(path_less)> wanted(path_less);
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!hashes[i]) continue;
    auto it = contents.find({walked[i].meta.size, hashes[i]->sha256});
    if (it == contents.end()) continue;
    // Two walked files with equal content give equal Wanted values, so the set asks the archive
    // for that content once.
    for (const auto& archive : it->second) wanted[archive].insert(Wanted{walked[i].meta.size, hashes[i]->sha256, hashes[i]->crc});
  }

  std::map<ContentKey, std::pair<std::filesystem::path, FileMeta>> held;
  for (const auto& [archive, want] : wanted) {
    struct stat st {};
    if (::lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    UniqueFd fd(retry_eintr([&] { return ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) continue;
    struct stat opened {};
    // The metadata kept in Already comes from lstat, the bytes from the open descriptor; equal
    // device and inode tie the two to one file.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      continue;
    }
    const FileMeta meta = FileMeta::of(st);
    for (const ContentKey& key : confirm_held(std::move(fd), want)) {
      // Archives come in path order and try_emplace keeps the first entry, so a content held by
      // several archives is credited to the lowest path.
      held.try_emplace(key, archive, meta);
    }
  }

  bool lost = false;
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!hashes[i]) {
      split.pack.push_back(std::move(walked[i]));
      continue;
    }
    ContentKey key{walked[i].meta.size, hashes[i]->sha256};
    if (auto it = held.find(key); it != held.end()) {
      split.already.push_back(Already{std::move(walked[i]), key.first, std::move(key.second), it->second.first,
                                      it->second.second});
      continue;
    }
    // The index names an archive for this content, but no read-back confirmed it.
    if (contents.contains(key)) lost = true;
    split.pack.push_back(std::move(walked[i]));
  }
  if (lost) {
    holvane_base::log::debug(kTarget, "an earlier archive no longer holds a kept file; archiving it again",
                             {{"device_id", device_id}});
  }
  return split;
}

}  // namespace holvane_server::archive

/*
 * Packs the texts of all files into one block and keeps fixed-size records that point into it by
 * offset and length. The constructor measures, copies, hands out paths and then sorts; afterwards
 * lookups are binary searches by path. Erasing only flags a record, so the block stays as it is
 * and views handed out remain valid. Lookups and erasure go through live, which hides flagged
 * records.
 */
#include "server/sync/expected_files.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace holvane_server::sync {

namespace proto = holvane_core::protocol::sync;

ExpectedFiles::ExpectedFiles(std::span<const proto::PlannedFile* const> files, std::vector<std::string_view>* paths) {
  // A manifest's body is at most 32 MiB, so its texts fit 32-bit offsets many times over.
  uint64_t total = 0;
  for (const proto::PlannedFile* file : files) {
    // A 20-byte path with a 64-byte hash takes 84 bytes when the mapped name equals the path,
    // since that text is stored once. This sum must match what put copies below, or the block
    // would overrun.
    total += file->path.size() + file->sha256.size() + (file->mapped == file->path ? 0 : file->mapped.size());
  }
  if (total > std::numeric_limits<uint32_t>::max()) throw std::length_error("expected files: texts too long");
  texts_ = std::make_unique_for_overwrite<char[]>(std::max<uint64_t>(total, 1));
  records_.reserve(files.size());
  uint32_t at = 0;
  const auto put = [&](const std::string& s) {
    const Text t{at, static_cast<uint32_t>(s.size())};
    std::memcpy(texts_.get() + at, s.data(), s.size());
    at += t.size;
    return t;
  };
  for (const proto::PlannedFile* file : files) {
    Record r;
    r.path = put(file->path);
    r.mapped = file->mapped == file->path ? r.path : put(file->mapped);
    r.sha256 = put(file->sha256);
    r.mtime = file->mtime;
    r.size = file->size;
    r.needed = file->needed;
    r.from_index = file->from_index;
    r.resume = file->resume;
    records_.push_back(r);
  }
  if (paths != nullptr) {
    paths->reserve(paths->size() + records_.size());
    // Done before the sort, while the records still follow the caller's order.
    for (const Record& r : records_) paths->push_back(text(r.path));
  }
  // Only records move, the texts stay put; the binary search in live depends on this order.
  std::sort(records_.begin(), records_.end(),
            [this](const Record& a, const Record& b) { return text(a.path) < text(b.path); });
  count_ = records_.size();
}

size_t ExpectedFiles::live(std::string_view path) const {
  const auto it = std::lower_bound(records_.begin(), records_.end(), path,
                                   [this](const Record& r, std::string_view p) { return text(r.path) < p; });
  if (it == records_.end() || text(it->path) != path || it->gone) return kNone;
  return static_cast<size_t>(it - records_.begin());
}

std::optional<proto::PlannedFile> ExpectedFiles::find(std::string_view path) const {
  const size_t at = live(path);
  if (at == kNone) return std::nullopt;
  const Record* r = &records_[at];
  return proto::PlannedFile{.path = std::string(text(r->path)),
                            .mapped = std::string(text(r->mapped)),
                            .sha256 = std::string(text(r->sha256)),
                            .size = r->size,
                            .mtime = r->mtime,
                            .needed = r->needed,
                            .from_index = r->from_index,
                            .resume = r->resume};
}

bool ExpectedFiles::erase(std::string_view path) {
  const size_t at = live(path);
  if (at == kNone) return false;
  // Removing the record would shift those after it; the flag also makes a second erase return
  // false without lowering the count again.
  records_[at].gone = true;
  --count_;
  return true;
}

}  // namespace holvane_server::sync

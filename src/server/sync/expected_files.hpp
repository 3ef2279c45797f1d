// The planned files an upload session still expects, by phone path. A session can expect a
// hundred thousand files for hours: their texts live in one block and each file in one record of
// a sorted array, so the session holds two allocations instead of several per file, and what the
// plan freed around them can go back to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/protocol/sync.hpp"

namespace holvane_server::sync {

class ExpectedFiles {
 public:
  ExpectedFiles() = default;
  // The files, in any order, with distinct paths. `paths`, when given, receives their paths in
  // that order as this object holds them: they stay valid while it lives, moved or not.
  explicit ExpectedFiles(std::span<const holvane_core::protocol::sync::PlannedFile* const> files,
                         std::vector<std::string_view>* paths = nullptr);

  // A copy of the file expected at `path`.
  std::optional<holvane_core::protocol::sync::PlannedFile> find(std::string_view path) const;
  bool contains(std::string_view path) const { return live(path) != kNone; }
  // Whether a file was expected at `path`; it no longer is.
  bool erase(std::string_view path);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Text {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct Record {
    Text path;
    Text mapped;
    Text sha256;
    int64_t mtime = 0;
    uint64_t size = 0;
    bool needed = false;
    bool from_index = false;
    bool resume = false;
    bool gone = false;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::string_view text(Text t) const { return {texts_.get() + t.at, t.size}; }
  // The record of a file still expected at `path`, else kNone.
  size_t live(std::string_view path) const;

  std::unique_ptr<char[]> texts_;
  std::vector<Record> records_;  // by path
  size_t count_ = 0;
};

}  // namespace holvane_server::sync

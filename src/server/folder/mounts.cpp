// Volumes and mount points of download folders. A drive, a second disk or a network share that is
// not mounted leaves its mount point as an empty folder of the file system underneath: whatever is
// made or written there is hidden once the drive is mounted again. The mount point a folder was
// last seen through is kept in the data folder, so that a start while the drive is away knows it.
#include <fcntl.h>
#include <libmount/libmount.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "server/folder.hpp"
#include "server/folder/internal.hpp"
#include "server/fsutil.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::folder {
namespace {

namespace fs = std::filesystem;
namespace path = holvane_base::path;
using holvane_base::IoError;

struct TableUnref {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterFree {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
using Table = std::unique_ptr<libmnt_table, TableUnref>;

template <typename F>
void for_each_entry(libmnt_table* table, F&& f) {
  std::unique_ptr<libmnt_iter, IterFree> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!iter) return;
  libmnt_fs* entry = nullptr;
  while (mnt_table_next_fs(table, iter.get(), &entry) == 0) f(entry);
}

std::optional<std::string> real_path(const char* p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p, nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Where /etc/fstab mounts file systems (swap areas left out), links resolved where they can be.
std::vector<std::string> fstab_mount_points() {
  std::vector<std::string> points;
  Table table(mnt_new_table());
  if (!table || mnt_table_parse_fstab(table.get(), nullptr) != 0) return points;
  for_each_entry(table.get(), [&](libmnt_fs* entry) {
    const char* target = mnt_fs_get_target(entry);
    if (mnt_fs_is_swaparea(entry) || target == nullptr || !path::is_absolute(target)) return;
    points.push_back(real_path(target).value_or(target));
  });
  return points;
}

// The mount point, as this process sees it, of the mount with that id; nothing when the mount
// table does not list it, and no answer at all when the table cannot be read.
std::optional<std::optional<std::string>> mount_point_of(uint64_t mount_id) {
  Table table(mnt_new_table());
  if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return std::nullopt;
  std::optional<std::string> point;
  for_each_entry(table.get(), [&](libmnt_fs* entry) {
    const char* target = mnt_fs_get_target(entry);
    if (!point && target != nullptr && mnt_fs_get_id(entry) >= 0 && static_cast<uint64_t>(mnt_fs_get_id(entry)) == mount_id) {
      point = target;
    }
  });
  return point;
}

namespace log = holvane_base::log;

constexpr std::string_view kRecordName = "mounts.json";
constexpr uint64_t kRecordVersion = 1;
// Folders whose mount points are kept; the one whose check passed longest ago goes first. Paths
// are below 4096 bytes, so even escaped throughout the whole record stays below the cap.
constexpr size_t kRecordFolders = 64;
constexpr uint64_t kRecordCap = 4 << 20;

struct Learned {
  std::string mount_point;  // the one the folder lay through when its check last passed
  uint64_t used = 0;        // when that was, on the process's count of passed checks
};

// What the checks made with one data folder learned, by download folder. A folder on the root file
// system has no entry: every folder lies at or below "/".
struct Record {
  std::map<std::string, Learned> folders;
  uint64_t changes = 0;  // of `folders`
  uint64_t saved = 0;    // the changes the stored file holds
};

std::mutex seen_mutex;
std::map<std::string, bool> flushed;    // by download folder: this run flushed its parent
std::map<std::string, Record> records;  // by data folder; never erased, so references stay valid
uint64_t use_count = 0;

// Serialises saving, so that the last record written is the newest.
std::mutex save_mutex;

Record load_record(const fs::path& data_dir) {
  Record record;
  const fs::path file = data_dir / kRecordName;
  constexpr std::string_view kUnusable = "cannot read the mount points of download folders learned earlier; they are learned again";
  auto read = fsutil::read_capped(file, kRecordCap);
  if (!read) {
    log::warn(detail::kTarget, kUnusable, {{"kind", holvane_base::kind_text(read.error().kind())}});
    return record;
  }
  if (read->is_missing()) return record;
  std::optional<std::vector<detail::LearnedMount>> learned;
  if (const std::vector<uint8_t>* bytes = read->bytes()) learned = detail::read_learned_mounts(*bytes);
  if (!learned) {
    log::warn(detail::kTarget, kUnusable);
    return record;
  }
  for (detail::LearnedMount& entry : *learned) {
    record.folders.insert_or_assign(std::move(entry.folder), Learned{std::move(entry.mount_point), ++use_count});
  }
  return record;
}

// The record of the data folder, read from its file on first use. Under seen_mutex.
Record& record_of(const fs::path& data_dir) {
  auto it = records.find(data_dir.native());
  if (it == records.end()) it = records.emplace(data_dir.native(), load_record(data_dir)).first;
  return it->second;
}

// Notes that the folder's check passed through `current`; whether the record changed.
bool learn(Record& record, const std::string& folder, const std::string& current) {
  auto it = record.folders.find(folder);
  if (path::equal(current, "/")) {
    if (it == record.folders.end()) return false;
    record.folders.erase(it);
  } else if (it != record.folders.end()) {
    it->second.used = ++use_count;
    if (it->second.mount_point == current) return false;
    it->second.mount_point = current;
  } else {
    record.folders.emplace(folder, Learned{current, ++use_count});
    if (record.folders.size() > kRecordFolders) {
      auto oldest = record.folders.begin();
      for (auto i = record.folders.begin(); i != record.folders.end(); ++i) {
        if (i->second.used < oldest->second.used) oldest = i;
      }
      record.folders.erase(oldest);
    }
  }
  ++record.changes;
  return true;
}

// Writes the record of the data folder when the stored file lags behind it. A failure is logged
// and leaves the folder usable; the next passed check tries again.
void save(const fs::path& data_dir) {
  std::lock_guard saving(save_mutex);
  std::string content;
  uint64_t changes = 0;
  Record* record = nullptr;
  {
    std::lock_guard lock(seen_mutex);
    record = &records.at(data_dir.native());
    if (record->saved == record->changes) return;
    changes = record->changes;
    std::vector<std::pair<uint64_t, detail::LearnedMount>> by_use;
    for (const auto& [folder, learned] : record->folders) by_use.push_back({learned.used, {folder, learned.mount_point}});
    std::sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<detail::LearnedMount> ordered;
    for (auto& [used, entry] : by_use) ordered.push_back(std::move(entry));
    content = detail::learned_mounts_content(ordered);
  }
  detail::run_check_hook("save", data_dir.native());
  auto written = fsutil::write_atomically(
      data_dir / kRecordName, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), 0600);
  if (!written) {
    const std::string text = written.error().display();
    log::warn(detail::kTarget, "cannot keep the mount points of download folders; a start while a drive is away may not notice it",
              {{"error", log::ErrorText{text}}});
    return;
  }
  std::lock_guard lock(seen_mutex);
  record->saved = changes;
}

}  // namespace

bool on_its_mount(const fs::path& folder, const fs::path& data_dir) { return detail::on_its_mount(folder, true, data_dir); }

void load_learned_mounts(const fs::path& data_dir) {
  std::lock_guard lock(seen_mutex);
  record_of(data_dir);
}

namespace detail {

std::string learned_mounts_content(std::span<const LearnedMount> learned) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"folders\": [", kRecordVersion);
  bool first = true;
  for (const LearnedMount& entry : learned) {
    // JSON holds text only; a path that is not UTF-8 is not kept.
    if (!holvane_base::utf8::is_valid(entry.folder) || !holvane_base::utf8::is_valid(entry.mount_point)) continue;
    out += first ? "\n    {\"folder\": " : ",\n    {\"folder\": ";
    first = false;
    holvane_base::json::append_quoted(out, entry.folder);
    out += ", \"mount_point\": ";
    holvane_base::json::append_quoted(out, entry.mount_point);
    out += '}';
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::optional<std::vector<LearnedMount>> read_learned_mounts(std::span<const uint8_t> bytes) {
  const nlohmann::json top = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!top.is_object()) return std::nullopt;
  const auto version = top.find("version");
  const auto folders = top.find("folders");
  if (version == top.end() || !version->is_number_unsigned() || version->get<uint64_t>() != kRecordVersion) return std::nullopt;
  if (folders == top.end() || !folders->is_array()) return std::nullopt;
  std::vector<LearnedMount> learned;
  for (const nlohmann::json& entry : *folders) {
    if (!entry.is_object()) return std::nullopt;
    const auto folder = entry.find("folder");
    const auto point = entry.find("mount_point");
    if (folder == entry.end() || point == entry.end() || !folder->is_string() || !point->is_string()) return std::nullopt;
    LearnedMount one{folder->get<std::string>(), point->get<std::string>()};
    if (!path::is_absolute(one.folder) || !path::is_absolute(one.mount_point)) return std::nullopt;
    learned.push_back(std::move(one));
  }
  if (learned.size() > kRecordFolders) learned.erase(learned.begin(), learned.end() - kRecordFolders);
  return learned;
}

bool on_its_mount(const fs::path& folder, bool exists, const fs::path& data_dir) {
  // The folder's place with links resolved, and the directory whose mount holds it.
  std::string resolved;
  std::string holder;
  if (exists) {
    auto real = real_path(folder.c_str());
    if (!real) return false;
    resolved = holder = *real;
  } else {
    const auto name = path::file_name(folder.native());
    if (!name) return false;
    auto real = real_path(holder_of(folder).c_str());
    if (!real) return false;
    holder = *real;
    resolved = (fs::path(holder) / std::string(*name)).native();
  }
  struct statx stx {};
  if (::statx(AT_FDCWD, holder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0) return false;
  // Without mount ids (kernels before 5.8) or a readable mount table nothing can be told.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return true;
  const auto listed = mount_point_of(stx.stx_mnt_id);
  if (!listed) return true;
  // Unmounted since the statx: examined again on the next call.
  if (!*listed) return false;
  const std::string& current = **listed;

  std::vector<std::string> expected = fstab_mount_points();
  {
    std::lock_guard lock(seen_mutex);
    Record& record = record_of(data_dir);
    if (const auto it = record.folders.find(folder.native()); it != record.folders.end()) {
      expected.push_back(it->second.mount_point);
    }
    for (const std::string& point : expected) {
      // A mount point above the folder that the folder's own mount does not lie at or below has
      // nothing mounted on it.
      if (path::starts_with(resolved, point) && !path::starts_with(current, point)) return false;
    }
    if (!learn(record, folder.native(), current) && record.saved == record.changes) return true;
  }
  log::debug(kTarget, "keeping the mount point of a download folder", {{"path", folder}});
  save(data_dir);
  return true;
}

bool parent_flushed(const fs::path& folder) {
  std::lock_guard lock(seen_mutex);
  const auto it = flushed.find(folder.native());
  return it != flushed.end() && it->second;
}

void note_parent_flushed(const fs::path& folder) {
  std::lock_guard lock(seen_mutex);
  flushed[folder.native()] = true;
}

}  // namespace detail
}  // namespace holvane_server::folder

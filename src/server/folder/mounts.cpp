// Volumes and mount points of download folders. A drive, a second disk or a network share that is
// not mounted leaves its mount point as an empty folder of the file system underneath: whatever is
// made or written there is hidden once the drive is mounted again. The mount point a folder was
// last seen through is kept in the data folder with the file system that held the mount point, so
// that a start while the drive is away knows it, and a folder found on another file system later
// (the disk laid out anew) is not taken for one underneath the drive.
#include <fcntl.h>
#include <libmount/libmount.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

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
// Entries of this version carry `underneath` beside what the previous one wrote; the readers of
// either pass over members they do not know, so the version stays.
constexpr uint64_t kRecordVersion = 1;
// Folders whose mount points are kept; the one whose check passed longest ago goes first. Paths
// are below 4096 bytes, so even escaped throughout the whole record stays below the cap.
constexpr size_t kRecordFolders = 64;
constexpr uint64_t kRecordCap = 4 << 20;

std::mutex flushed_mutex;
std::map<std::string, bool> flushed;  // by download folder: this run flushed its parent

detail::FileSystemId file_system(const struct statx& stx, const struct statfs& volume) {
  uint64_t fsid = 0;
  static_assert(sizeof volume.f_fsid == sizeof fsid);
  std::memcpy(&fsid, &volume.f_fsid, sizeof fsid);
  return {(static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor, fsid};
}

// The file system of the directory at `p`, links followed.
std::optional<detail::FileSystemId> file_system_of(const fs::path& p) {
  struct statx stx {};
  struct statfs volume {};
  if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &stx) != 0 || ::statfs(p.c_str(), &volume) != 0) {
    return std::nullopt;
  }
  return file_system(stx, volume);
}

}  // namespace

// What the checks learned with one data folder, by download folder. A folder on the root file
// system has no entry: every folder lies at or below "/".
struct LearnedMounts::Record {
  struct Learned {
    std::string mount_point;  // the one the folder lay through when its check last passed
    // The file system that held the mount point's directory then; none from the previous version's
    // record, or when it could not be examined.
    std::optional<detail::FileSystemId> underneath;
    uint64_t used = 0;  // when that was, on `uses`
  };

  // Notes that the folder's check passed through `current`; whether the record changed. Under
  // `mutex`.
  bool learn(const std::string& folder, const std::string& current, const std::optional<detail::FileSystemId>& below) {
    auto it = folders.find(folder);
    if (path::equal(current, "/")) {
      if (it == folders.end()) return false;
      folders.erase(it);
    } else if (it != folders.end()) {
      it->second.used = ++uses;
      if (it->second.mount_point == current && it->second.underneath == below) return false;
      it->second.mount_point = current;
      it->second.underneath = below;
    } else {
      folders.emplace(folder, Learned{current, below, ++uses});
      if (folders.size() > kRecordFolders) {
        auto oldest = folders.begin();
        for (auto i = folders.begin(); i != folders.end(); ++i) {
          if (i->second.used < oldest->second.used) oldest = i;
        }
        folders.erase(oldest);
      }
    }
    ++changes;
    return true;
  }

  std::mutex mutex;  // over the members below
  std::map<std::string, Learned> folders;
  uint64_t uses = 0;     // passed checks
  uint64_t changes = 0;  // of `folders`
  uint64_t saved = 0;    // the changes the stored file holds

  // Serialises saving, so that the last record written is the newest.
  std::mutex save_mutex;
};

namespace {

void load(LearnedMounts::Record& record, const fs::path& data_dir) {
  const fs::path file = data_dir / kRecordName;
  constexpr std::string_view kUnusable = "cannot read the mount points of download folders learned earlier; they are learned again";
  auto read = fsutil::read_capped(file, kRecordCap);
  if (!read) {
    log::warn(detail::kTarget, kUnusable, {{"kind", holvane_base::kind_text(read.error().kind())}});
    return;
  }
  if (read->is_missing()) return;
  std::optional<std::vector<detail::LearnedMount>> learned;
  if (const std::vector<uint8_t>* bytes = read->bytes()) learned = detail::read_learned_mounts(*bytes);
  if (!learned) {
    log::warn(detail::kTarget, kUnusable);
    return;
  }
  for (detail::LearnedMount& entry : *learned) {
    record.folders.insert_or_assign(std::move(entry.folder),
                                    LearnedMounts::Record::Learned{std::move(entry.mount_point), entry.underneath, ++record.uses});
  }
}

// Writes the record of the data folder when the stored file lags behind it. A failure is logged
// and leaves the folder usable; the next passed check tries again.
void save(LearnedMounts& learned) {
  LearnedMounts::Record& record = learned.record();
  std::lock_guard saving(record.save_mutex);
  std::string content;
  uint64_t changes = 0;
  {
    std::lock_guard lock(record.mutex);
    if (record.saved == record.changes) return;
    changes = record.changes;
    std::vector<std::pair<uint64_t, detail::LearnedMount>> by_use;
    for (const auto& [folder, seen] : record.folders) by_use.push_back({seen.used, {folder, seen.mount_point, seen.underneath}});
    std::sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<detail::LearnedMount> ordered;
    for (auto& [used, entry] : by_use) ordered.push_back(std::move(entry));
    content = detail::learned_mounts_content(ordered);
  }
  detail::run_check_hook("save", learned.data_folder().native());
  auto written = fsutil::write_atomically(
      learned.data_folder() / kRecordName, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), 0600);
  if (!written) {
    const std::string text = written.error().display();
    log::warn(detail::kTarget, "cannot keep the mount points of download folders; a start while a drive is away may not notice it",
              {{"error", log::ErrorText{text}}});
    return;
  }
  std::lock_guard lock(record.mutex);
  record.saved = changes;
}

}  // namespace

LearnedMounts::LearnedMounts(fs::path data_folder) : data_folder_(std::move(data_folder)), record_(std::make_unique<Record>()) {
  load(*record_, data_folder_);
}

LearnedMounts::~LearnedMounts() = default;

void LearnedMounts::forget(const fs::path& download_folder) {
  {
    std::lock_guard lock(record_->mutex);
    const size_t before = record_->folders.size();
    std::erase_if(record_->folders, [&](const auto& entry) { return path::equal(entry.first, download_folder.native()); });
    if (record_->folders.size() == before) return;
    ++record_->changes;
  }
  log::debug(detail::kTarget, "forgetting the mount point of a download folder", {{"path", download_folder}});
  save(*this);
}

bool on_its_mount(const fs::path& folder, LearnedMounts& learned) { return detail::on_its_mount(folder, true, learned); }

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
    if (entry.underneath) out += fmt::format(", \"underneath\": {{\"device\": {}, \"fsid\": {}}}", entry.underneath->device, entry.underneath->fsid);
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
    LearnedMount one{folder->get<std::string>(), point->get<std::string>(), std::nullopt};
    if (!path::is_absolute(one.folder) || !path::is_absolute(one.mount_point)) return std::nullopt;
    if (const auto below = entry.find("underneath"); below != entry.end()) {
      if (!below->is_object()) return std::nullopt;
      const auto device = below->find("device");
      const auto fsid = below->find("fsid");
      if (device == below->end() || fsid == below->end() || !device->is_number_unsigned() || !fsid->is_number_unsigned()) {
        return std::nullopt;
      }
      one.underneath = FileSystemId{device->get<uint64_t>(), fsid->get<uint64_t>()};
    }
    learned.push_back(std::move(one));
  }
  if (learned.size() > kRecordFolders) learned.erase(learned.begin(), learned.end() - kRecordFolders);
  return learned;
}

bool same_file_system(const FileSystemId& a, const FileSystemId& b) {
  if (a.fsid != 0 && b.fsid != 0) return a.fsid == b.fsid;
  return a.device == b.device;
}

bool on_its_mount(const fs::path& folder, bool exists, LearnedMounts& learned) {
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
  struct statfs volume {};
  if (::statfs(holder.c_str(), &volume) != 0) return false;
  const FileSystemId here = file_system(stx, volume);

  // A mount point above the folder that the folder's own mount does not lie at or below has
  // nothing mounted on it.
  const auto bypasses = [&](const std::string& point) {
    return path::starts_with(resolved, point) && !path::starts_with(current, point);
  };
  for (const std::string& point : fstab_mount_points()) {
    if (bypasses(point)) return false;
  }
  // What holds the directory of the mount point the folder lies through now: whatever the folder
  // is found on later, while nothing is mounted there, is that.
  std::optional<FileSystemId> underneath;
  if (!path::equal(current, "/")) underneath = file_system_of(holder_of(current));
  LearnedMounts::Record& record = learned.record();
  {
    std::lock_guard lock(record.mutex);
    if (const auto it = record.folders.find(folder.native()); it != record.folders.end()) {
      // The learned point is that folder's drive only while the folder lies on what held the point
      // then; on any other file system it is a folder of that one, mounted elsewhere (the disk's
      // layout changed). An entry that does not tell refuses as the previous version did.
      const auto& seen = it->second;
      if (bypasses(seen.mount_point) && (!seen.underneath || same_file_system(*seen.underneath, here))) return false;
    }
    if (!record.learn(folder.native(), current, underneath) && record.saved == record.changes) return true;
  }
  log::debug(kTarget, "keeping the mount point of a download folder", {{"path", folder}});
  save(learned);
  return true;
}

bool parent_flushed(const fs::path& folder) {
  std::lock_guard lock(flushed_mutex);
  const auto it = flushed.find(folder.native());
  return it != flushed.end() && it->second;
}

void note_parent_flushed(const fs::path& folder) {
  std::lock_guard lock(flushed_mutex);
  flushed[folder.native()] = true;
}

}  // namespace detail
}  // namespace holvane_server::folder

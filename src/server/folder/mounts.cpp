// Volumes and mount points of download folders. A drive, a second disk or a network share that is
// not mounted leaves its mount point as an empty folder of the file system underneath: whatever is
// made or written there is hidden once the drive is mounted again. The mount point a folder was
// last seen through is kept in the data folder with the mount point of the mount beneath it, where
// the folder's path falls through to while the drive is away. Both are paths, which stay when the
// file systems are mounted anew (at a restart, in another order): the numbers a file system is
// known by do not (tmpfs draws a new id at each mount, xfs takes its device's number, a btrfs
// subvolume has an id of its own). A folder found later through a mount between the two (the disk
// laid out anew) is not taken for one underneath the drive when that mount is of another file
// system than the one beneath (device numbers, compared within this boot only) and the folder is
// already on it. What lay beneath moves only nearer the point while the point stays: the mount it
// lay on may be away (a drive that holds another's mount point) without anything having moved. A
// path tells where, not what: with the point the UUID of the file system mounted there is kept, so
// that another drive of the same label, a card swapped in the slot or a folder bound there is not
// taken for the folder's own drive.
#include <libmount/libmount.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "server/folder/mount_table.hpp"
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

// The id of the mount that holds the directory at `p`, links followed; nothing when it cannot be
// examined or the kernel names no mounts (before 5.8).
std::optional<uint64_t> mount_id_of(const fs::path& p) {
  const auto mount = detail::mount_of(p);
  return mount ? mount->id : std::nullopt;
}

// The path `folder` leads to once its own links are followed, a link to a missing target included
// (the folder to be made is that target); nothing when it cannot be examined or leads through more
// than 40 links.
std::optional<fs::path> followed(fs::path folder) {
  for (int links = 0; links <= 40; ++links) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return folder;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return folder;
    std::error_code ec;
    fs::path target = fs::read_symlink(folder, ec);
    if (ec) return std::nullopt;
    folder = target.is_absolute() ? std::move(target) : detail::holder_of(folder) / target;
  }
  return std::nullopt;
}

// The UUID (or FAT or exFAT serial) of the file system that `mount` mounts; none for one without a
// block device (tmpfs, overlay, network shares, FUSE without one), empty where none can be read for
// its device (a desktop user without udev's record of it, a sandbox).
std::optional<std::string> uuid_of_mount(const detail::MountEntry& mount) {
  const auto device = mount.block_device();
  if (!device) return std::nullopt;
  return detail::uuid_of_device(*device, mount.source);
}

namespace log = holvane_base::log;

constexpr std::string_view kRecordName = "mounts.json";
// Entries of this version carry `beneath` and `uuid` beside what the first one wrote; the readers of
// every version pass over members they do not know, so the version stays.
constexpr uint64_t kRecordVersion = 1;
// Folders whose mount points are kept; the one whose check passed longest ago goes first. Paths
// are below 4096 bytes, so even escaped throughout the whole record stays below the cap.
constexpr size_t kRecordFolders = 64;
constexpr uint64_t kRecordCap = 4 << 20;

}  // namespace

// What the checks learned with one data folder, by download folder. A folder on the root file
// system has an entry through "/", which refuses nothing (every folder lies at or below it) and
// tells a drive mounted over the folder since.
struct LearnedMounts::Record {
  struct Learned {
    std::string mount_point;  // the one the folder lay through when its check last passed
    // The mount point of the mount that held the mount point's directory then, or nearer the point
    // when it was seen so before; none from an earlier version's record, or when it could not be
    // examined.
    std::optional<std::string> beneath;
    uint64_t used = 0;  // when that was, on `uses`
    // The user chose the folder since: the entry stays stored until the folder's next passed check
    // replaces it, and refuses nothing meanwhile.
    bool forgotten = false;
    // The UUID of the file system mounted at `mount_point` then; empty when it named none, or from
    // an earlier version's record until a check passes through the point.
    std::string uuid;
  };

  // Notes that the folder's check passed through `current`, with `below` the mount point of the
  // mount that now holds its directory and `uuid` that of the file system mounted at `current`;
  // whether the record changed. Through the point learned, what lay beneath it is kept unless the
  // mount now beneath is nearer the point: the mount it lay on may be away (a drive holding another
  // drive's mount point) without anything having moved; a UUID is learned once. Under `mutex`.
  bool learn(const std::string& folder, const std::string& current, const std::optional<std::string>& below,
             const std::string& uuid) {
    auto it = folders.find(folder);
    Learned now{.mount_point = current, .beneath = below, .uuid = uuid};
    if (path::equal(current, "/")) now = Learned{.mount_point = "/"};
    if (it != folders.end()) {
      Learned& seen = it->second;
      seen.used = ++uses;
      if (seen.forgotten || seen.mount_point != now.mount_point) {
        now.used = uses;
        seen = std::move(now);
      } else {
        bool changed = false;
        if (now.beneath && !(seen.beneath && path::starts_with(*seen.beneath, *now.beneath))) {
          seen.beneath = now.beneath;
          changed = true;
        }
        if (seen.uuid.empty() && !now.uuid.empty()) {
          seen.uuid = now.uuid;
          changed = true;
        }
        if (!changed) return false;
      }
    } else {
      now.used = ++uses;
      folders.emplace(folder, std::move(now));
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
  std::set<std::string> flushed;  // download folders whose parent was flushed
  // Download folders refused for another file system at their mount point since their last passed
  // check, which was logged.
  std::set<std::string> told_other;

  // Serialises saving, so that the last record written is the newest.
  std::mutex save_mutex;

  // Reads the stored record of the data folder; before any other use.
  void load(const fs::path& data_dir) {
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
      folders.insert_or_assign(std::move(entry.folder), Learned{.mount_point = std::move(entry.mount_point),
                                                                .beneath = std::move(entry.beneath),
                                                                .used = ++uses,
                                                                .uuid = std::move(entry.uuid)});
    }
  }
};

LearnedMounts::LearnedMounts(fs::path data_folder) : data_folder_(std::move(data_folder)), record_(std::make_unique<Record>()) {
  record_->load(data_folder_);
}

LearnedMounts::~LearnedMounts() = default;

// A failure is logged and leaves the folder usable; the next passed check tries again.
void LearnedMounts::save() {
  Record& record = *record_;
  std::lock_guard saving(record.save_mutex);
  std::string content;
  uint64_t changes = 0;
  {
    std::lock_guard lock(record.mutex);
    if (record.saved == record.changes) return;
    changes = record.changes;
    std::vector<std::pair<uint64_t, detail::LearnedMount>> by_use;
    for (const auto& [folder, seen] : record.folders) {
      by_use.push_back({seen.used, {folder, seen.mount_point, seen.beneath, seen.uuid}});
    }
    std::sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<detail::LearnedMount> ordered;
    for (auto& [used, entry] : by_use) ordered.push_back(std::move(entry));
    content = detail::learned_mounts_content(ordered);
  }
  detail::run_check_hook("save", data_folder_.native());
  auto written = fsutil::write_atomically(data_folder_ / kRecordName,
                                          std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), 0600);
  if (!written) {
    const std::string text = written.error().display();
    log::warn(detail::kTarget, "cannot keep the mount points of download folders; a start while a drive is away may not notice it",
              {{"error", log::ErrorText{text}}});
    return;
  }
  std::lock_guard lock(record.mutex);
  record.saved = changes;
}

void LearnedMounts::forget(const fs::path& download_folder) {
  {
    std::lock_guard lock(record_->mutex);
    bool found = false;
    for (auto& [folder, seen] : record_->folders) {
      if (!path::equal(folder, download_folder.native())) continue;
      seen.forgotten = true;
      found = true;
    }
    if (!found) return;
  }
  log::debug(detail::kTarget, "forgetting the mount point of a download folder", {{"path", download_folder}});
}

std::expected<void, FolderUnavailable> LearnedMounts::on_its_mount(const fs::path& folder, bool exists) {
  using Reason = FolderUnavailable::Reason;
  const auto refused = [](Reason reason) { return std::unexpected(FolderUnavailable{reason}); };
  // The folder's place with links resolved, and the directory whose mount holds it. A folder to be
  // made is made where its own link leads.
  std::string resolved;
  std::string holder;
  bool holder_missing = false;
  if (exists) {
    auto real = real_path(folder.c_str());
    if (!real) return refused(Reason::Unreadable);
    resolved = holder = *real;
  } else {
    const auto target = followed(folder);
    if (!target) return refused(Reason::Unreadable);
    const auto name = path::file_name(target->native());
    if (!name) return refused(Reason::Unreadable);
    // The folders that would hold it may be missing too (udisks removes a drive's mount point when
    // it unmounts the drive): the nearest one there tells where it would lie, though it cannot be
    // made.
    fs::path above = detail::holder_of(*target);
    fs::path rest = std::string(*name);
    std::optional<std::string> real;
    while (!(real = real_path(above.c_str()))) {
      const int error = errno;
      const auto missing = path::file_name(above.native());
      const fs::path up = detail::holder_of(above);
      if (error != ENOENT || !missing || up == above) return refused(Reason::Unreadable);
      rest = std::string(*missing) / rest;
      above = up;
      holder_missing = true;
    }
    holder = *real;
    resolved = (fs::path(holder) / rest).native();
  }
  const auto holding = detail::mount_of(holder);
  if (!holding) return refused(Reason::Unreadable);
  // Without mount ids (kernels before 5.8) or a readable mount table nothing can be told.
  if (!holding->id) return {};
  const auto table = detail::MountTable::read();
  if (!table) return {};
  const detail::MountEntry* listed = table->with_id(*holding->id);
  // Unmounted since the statx: examined again on the next call.
  if (listed == nullptr) return refused(Reason::DriveAway);
  const std::string& current = listed->point;

  // A mount point above the folder that the folder's own mount does not lie at or below has
  // nothing mounted on it.
  const auto bypasses = [&](const std::string& point) {
    return path::starts_with(resolved, point) && !path::starts_with(current, point);
  };
  for (const std::string& point : fstab_mount_points()) {
    if (bypasses(point)) return refused(Reason::DriveAway);
  }
  // The mount holding the directory of the mount point the folder lies through now: while nothing
  // is mounted at that point, the folder's path falls through to it.
  std::optional<std::string> beneath;
  const detail::MountEntry* under_point = nullptr;
  if (!path::equal(current, "/")) {
    const auto id = mount_id_of(detail::holder_of(current));
    under_point = id ? table->with_id(*id) : nullptr;
    if (under_point != nullptr) beneath = under_point->point;
  }
  // The point the folder's last passed check went through, unless the user chose the folder since.
  const auto last_seen = [&]() -> std::optional<Record::Learned> {
    const auto it = record_->folders.find(folder.native());
    if (it == record_->folders.end() || it->second.forgotten) return std::nullopt;
    return it->second;
  };
  std::optional<Record::Learned> seen;
  {
    std::lock_guard lock(record_->mutex);
    seen = last_seen();
  }
  if (seen && bypasses(seen->mount_point)) {
    // The folder bypasses its learned point: through the mount beneath that point, or one above it
    // (that one gone too), it lies underneath the drive. Through a mount between the two it lies on
    // a disk mounted above the point since (the disk laid out anew), which brings the folder along
    // and is another file system than the one beneath: a block device's own, not a bind of a
    // folder, an overlay or a FUSE mount without a device, which may show the system disk's own
    // folder. A bind of the one beneath, or a file system mounted between that lacks the folder,
    // does not hold the drive's folder. An entry that does not say what lay beneath refuses.
    if (!exists || !seen->beneath || path::starts_with(*seen->beneath, current)) return refused(Reason::DriveAway);
    const auto beneath_id = mount_id_of(*seen->beneath);
    const detail::MountEntry* beneath_mount = beneath_id ? table->with_id(*beneath_id) : nullptr;
    if (beneath_mount == nullptr || beneath_mount->device == listed->device || !listed->whole_volume()) {
      return refused(Reason::DriveAway);
    }
  }
  // Read once the folder is not refused for lying underneath: as root without udev, from the device.
  const std::optional<std::string> uuid = path::equal(current, "/") ? std::string() : uuid_of_mount(*listed);
  // Through the point learned, another file system than the one seen there: one without a block
  // device, another drive or card mounted in its place, or a folder of another disk bound there. A
  // block device whose UUID cannot be read here tells neither way, unless it holds the point itself
  // (a folder of the disk beneath bound there): the folder is checked by its mount point, as for an
  // entry without a UUID.
  const auto another = [&] {
    if (!uuid) return true;
    if (uuid->empty()) return under_point != nullptr && under_point->device == listed->device;
    return *uuid != seen->uuid;
  };
  if (seen && seen->mount_point == current && !seen->uuid.empty() && another()) {
    bool told = false;
    {
      std::lock_guard lock(record_->mutex);
      told = !record_->told_other.insert(folder.native()).second;
    }
    if (!told) {
      log::warn(detail::kTarget,
                "another drive is mounted where the download folder's drive was; the folder is unavailable until its drive is "
                "back there, and choosing the folder again takes the drive there now",
                {{"mount_point", current}, {"uuid_learned", seen->uuid}, {"uuid_found", !uuid ? "none" : uuid->empty() ? "unknown" : *uuid}});
      log::debug(detail::kTarget, "the download folder on the other drive", {{"path", folder}});
    }
    return refused(Reason::OtherDrive);
  }
  // Nothing tells its drive away, and its holder cannot be made here: nothing is learned of it.
  if (holder_missing) return refused(Reason::Unreadable);
  // A mount now nearer the folder than the point it was last seen through covers what the folder
  // received there (the drive back over a folder chosen while it was away); the choice stands.
  bool covered = false;
  {
    std::lock_guard lock(record_->mutex);
    if (const auto last = last_seen()) {
      covered = path::starts_with(current, last->mount_point) && !path::equal(current, last->mount_point);
    }
    record_->told_other.erase(folder.native());
    const bool learned = record_->learn(folder.native(), current, beneath, uuid.value_or(std::string()));
    if (!learned && record_->saved == record_->changes) return {};
  }
  if (covered) {
    log::warn(detail::kTarget,
              "a drive is mounted over the download folder; what the folder received before lies hidden beneath it and is not "
              "asked for again",
              {{"path", folder}, {"mount_point", current}});
  }
  log::debug(detail::kTarget, "keeping the mount point of a download folder", {{"path", folder}});
  save();
  return {};
}

bool LearnedMounts::parent_flushed(const fs::path& folder) const {
  std::lock_guard lock(record_->mutex);
  return record_->flushed.contains(folder.native());
}

void LearnedMounts::note_parent_flushed(const fs::path& folder) {
  std::lock_guard lock(record_->mutex);
  record_->flushed.insert(folder.native());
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
    if (entry.beneath && holvane_base::utf8::is_valid(*entry.beneath)) {
      out += ", \"beneath\": ";
      holvane_base::json::append_quoted(out, *entry.beneath);
    }
    if (!entry.uuid.empty() && holvane_base::utf8::is_valid(entry.uuid)) {
      out += ", \"uuid\": ";
      holvane_base::json::append_quoted(out, entry.uuid);
    }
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
    LearnedMount one{folder->get<std::string>(), point->get<std::string>(), std::nullopt, {}};
    if (!path::is_absolute(one.folder) || !path::is_absolute(one.mount_point)) return std::nullopt;
    if (const auto below = entry.find("beneath"); below != entry.end()) {
      if (!below->is_string() || !path::is_absolute(below->get_ref<const std::string&>())) return std::nullopt;
      one.beneath = below->get<std::string>();
    }
    if (const auto uuid = entry.find("uuid"); uuid != entry.end()) {
      if (!uuid->is_string() || uuid->get_ref<const std::string&>().empty()) return std::nullopt;
      one.uuid = uuid->get<std::string>();
    }
    learned.push_back(std::move(one));
  }
  if (learned.size() > kRecordFolders) learned.erase(learned.begin(), learned.end() - kRecordFolders);
  return learned;
}

}  // namespace detail
}  // namespace holvane_server::folder

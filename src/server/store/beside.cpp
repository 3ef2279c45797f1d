/*
 * Lists, makes and deletes the small files that stand next to the stored device list. place_of
 * splits the path and opens its folder; open_markers then opens the marker folder relative to it,
 * and the other functions work on the Place or Markers they are handed, so those two come first.
 * Listing goes through names_in and ids_in, which keep the names that parse as device ids. Changes
 * that a caller must be able to rely on end in a sync of the folder, and their failures come back
 * as a StoreError with the path, while optional work only logs its failure.
 */
#include "server/store/beside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "core/registry/device_id.hpp"
#include "server/fsutil.hpp"
#include "server/store/format.hpp"

namespace holvane_server::store::detail {

using holvane_base::IoError;
using holvane_base::IoErrorKind;
using holvane_core::ports::StoreError;

namespace {

namespace log = holvane_base::log;

// For a file named "devices.json" and an id X this gives "devices.json.removed-X";
// recorded_removals takes the same prefix off again to get X back.
std::string removal_name(const Place& place, std::string_view device_id) {
  return place.name + std::string(kRemovedInfix) + std::string(device_id);
}

// closedir also closes the descriptor that fdopendir took over, so names_in must not close it a
// second time.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every name in the folder `dir` stands for, but "." and "..".
std::expected<std::vector<std::string>, StoreError> names_in(int dir, const std::filesystem::path& dir_path) {
  // Opens the folder anew through "." because the listing takes over its descriptor and moves its
  // read position; `dir` stays open and usable for the caller.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> listing(fd < 0 ? nullptr : ::fdopendir(fd));
  if (!listing) {
    // Keep errno before close can overwrite it. The descriptor is closed by hand only here, where
    // no listing took it over.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(io_error(dir_path, IoError::from_errno(err)));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only a changed errno tells them
    // apart, so it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(last_error_at(dir_path));
  return names;
}

// The device ids that follow `prefix` in the names of a folder; other names are not ours and are
// passed over.
std::expected<IdSet, StoreError> ids_in(int dir, const std::filesystem::path& dir_path, std::string_view prefix = {}) {
  auto names = names_in(dir, dir_path);
  if (!names) return std::unexpected(std::move(names.error()));
  IdSet ids;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view id = std::string_view(name).substr(prefix.size());
    if (holvane_core::registry::DeviceId::parse(id)) ids.emplace(id);
  }
  return ids;
}

std::expected<void, StoreError> sync(int dir, const std::filesystem::path& dir_path) {
  if (auto synced = fsutil::sync_folder(dir); !synced) return std::unexpected(io_error(dir_path, synced.error()));
  return {};
}

// Before the markers of `ids` are deleted: where one of them that is there is not named by the
// record, the record is deleted first and the folder synced, so that a standing record names every
// device whose marker this version deleted.
std::expected<void, StoreError> forget_record_unless_named(const Markers& m, const IdSet& ids) {
  struct stat st;
  // No record means nothing to forget. Any other failure goes on as if the record were there.
  if (::fstatat(m.dir.get(), kRecord, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  const std::optional<IdSet> named = read_record(m);
  // An unreadable record names nobody, so one existing marker among `ids` is enough to have it
  // deleted. A marker that cannot be examined counts as there, which errs towards deleting the
  // record.
  const bool unnamed = std::ranges::any_of(ids, [&](const std::string& id) {
    if (named && named->contains(id)) return false;
    return ::fstatat(m.dir.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  });
  if (!unnamed) return {};
  if (::unlinkat(m.dir.get(), kRecord, 0) != 0 && errno != ENOENT) return std::unexpected(last_error_at(m.path / kRecord));
  // This sync has to come before the caller's unlinks: otherwise a crash could leave the record on
  // the disk while a marker it does not name is already gone.
  return sync(m.dir.get(), m.path);
}

}  // namespace

std::expected<Place, StoreError> place_of(const std::filesystem::path& path) {
  ParentAndName pn;
  if (!split_parent(path, pn)) return std::unexpected(io_error(path, IoError::from_errno(EINVAL)));
  UniqueFd dir = open_dir_path(pn.dir);
  if (!dir) return std::unexpected(last_error_at(pn.dir));
  return Place{std::move(dir), std::move(pn.dir), std::move(pn.name)};
}

// --- Removal links ---

std::expected<IdSet, StoreError> recorded_removals(const Place& place) {
  return ids_in(place.dir.get(), place.dir_path, place.name + std::string(kRemovedInfix));
}

// Done as far as it goes: a folder that cannot be listed ends it silently, and a link that cannot
// be deleted does not keep the next ones from being tried.
void clear_removals(const Place& place) {
  auto ids = recorded_removals(place);
  if (!ids) return;
  for (const std::string& id : *ids) {
    if (::unlinkat(place.dir.get(), removal_name(place, id).c_str(), 0) == 0 || errno == ENOENT) continue;
    const IoErrorKind kind = holvane_base::kind_from_errno(errno);
    log::debug(kTarget, "cannot delete a recorded removal", {{"device_id", id}, {"kind", holvane_base::kind_text(kind)}});
  }
}

std::expected<size_t, StoreError> link_removals(const Place& place, const IdSet& ids) {
  if (ids.empty()) return 0;
  size_t linked = 0;
  for (const std::string& id : ids) {
    const std::string name = removal_name(place, id);
    // A link that already exists is accepted but not counted: with two ids of which one is linked
    // already, the result is 1. Any other error returns at once, before the sync.
    if (::linkat(place.dir.get(), place.name.c_str(), place.dir.get(), name.c_str(), 0) == 0) {
      ++linked;
    } else if (errno != EEXIST) {
      return std::unexpected(last_error_at(place.dir_path / name));
    }
  }
  if (auto synced = sync(place.dir.get(), place.dir_path); !synced) return std::unexpected(std::move(synced.error()));
  return linked;
}


// --- Markers and the record ---

std::expected<Markers, StoreError> open_markers(const Place& place, const char* name) {
  // With O_NOFOLLOW a symbolic link at this name is an error, not a missing folder. Only ENOENT
  // gives a Markers without a descriptor, so callers check present() before they use `dir`.
  UniqueFd dir(retry_eintr([&] { return ::openat(place.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  const int err = errno;
  if (!dir && err != ENOENT) return std::unexpected(io_error(place.dir_path / name, IoError::from_errno(err)));
  return Markers{std::move(dir), place.dir_path / name};
}

std::expected<IdSet, StoreError> marked_in(const Markers& m) {
  auto ids = ids_in(m.dir.get(), m.path);
  // The record lies in the same folder and must not be taken for the marker of a device.
  if (ids) ids->erase(kRecord);
  return ids;
}

std::optional<IdSet> read_record(const Markers& m) {
  const std::filesystem::path path = m.path / kRecord;
  auto read = fsutil::read_capped(path, kDevicesFileCap);
  if (!read || read->is_too_large()) {
    const std::string text = read ? "too large" : read.error().display();
    log::debug(kTarget, "cannot use the record of the listed devices", {{"error", log::ErrorText{text}}});
    return std::nullopt;
  }
  if (read->is_missing()) return std::nullopt;
  const auto& data = *read->bytes();
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  IdSet ids;
  while (!text.empty()) {
    // Each id must end in a newline, so a record cut short is noticed: "A\nB" yields A, then finds
    // no newline after B and the whole record is unusable. An empty file is a usable record that
    // names nobody.
    const size_t end = text.find('\n');
    const std::string_view id = text.substr(0, end);
    if (end == std::string_view::npos || !holvane_core::registry::DeviceId::parse(id)) {
      log::debug(kTarget, "cannot use the record of the listed devices", {{"error", log::ErrorText{"damaged"}}});
      return std::nullopt;
    }
    ids.emplace(id);
    text.remove_prefix(end + 1);
  }
  return ids;
}

void add_to_record(const Markers& m, const IdSet& ids) {
  auto named = read_record(m);
  // includes walks both sets in step and needs them in the same sorted order. With {a, c}
  // recorded, {c} writes nothing, while {b, c} rewrites the record as a, b, c.
  if (named && std::ranges::includes(*named, ids)) return;
  IdSet all = named.value_or(IdSet{});
  all.insert(ids.begin(), ids.end());
  std::string bytes;
  for (const std::string& id : all) {
    bytes += id;
    bytes += '\n';
  }
  auto written = fsutil::write_atomically(m.path / kRecord, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
  if (!written) {
    const std::string text = written.error().display();
    log::debug(kTarget, "cannot write the record of the listed devices", {{"error", log::ErrorText{text}}});
  }
}

std::expected<void, StoreError> make_markers(const Markers& m, const IdSet& ids) {
  bool made = false;
  for (const std::string& id : ids) {
    // O_EXCL tells a marker made now from one that was there (EEXIST). Only a new name calls for a
    // sync, so a call that finds them all in place does not touch the disk's folder.
    UniqueFd marker(retry_eintr(
        [&] { return ::openat(m.dir.get(), id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (marker) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(last_error_at(m.path / id));
    }
  }
  if (made) return sync(m.dir.get(), m.path);
  return {};
}

std::expected<size_t, StoreError> drop_markers(const Markers& m, const IdSet& ids) {
  if (ids.empty()) return 0;
  // The record has to be dealt with before the first unlink; if that fails, no marker is deleted.
  if (auto forgotten = forget_record_unless_named(m, ids); !forgotten) return std::unexpected(std::move(forgotten.error()));
  size_t dropped = 0;
  for (const std::string& id : ids) {
    if (::unlinkat(m.dir.get(), id.c_str(), 0) == 0) {
      ++dropped;
    } else if (errno != ENOENT) {
      return std::unexpected(last_error_at(m.path / id));
    }
  }
  if (auto synced = sync(m.dir.get(), m.path); !synced) return std::unexpected(std::move(synced.error()));
  return dropped;
}

// Works in two stages: the lambda makes the markers, in place or through the staging folder, and
// what follows logs its failure and looks again at what stands on the disk. Only a failure to
// reopen the marker folder is returned as an error.
std::expected<bool, StoreError> put_markers_in_force(const Place& place, Markers& markers, const IdSet& ids) {
  const std::filesystem::path staging = place.dir_path / kMarkersStaging;
  auto made = [&]() -> std::expected<void, StoreError> {
    if (markers.present()) return make_markers(markers, ids);
    // A staging folder of an interrupted attempt holds markers only.
    auto stale = open_markers(place, kMarkersStaging);
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (stale->present()) {
      auto names = names_in(stale->dir.get(), staging);
      if (!names) return std::unexpected(std::move(names.error()));
      // The results are ignored because removing the folder just below fails if a name is still in
      // it.
      for (const std::string& name : *names) ::unlinkat(stale->dir.get(), name.c_str(), 0);
      if (::unlinkat(place.dir.get(), kMarkersStaging, AT_REMOVEDIR) != 0) return std::unexpected(last_error_at(staging));
    }
    if (::mkdirat(place.dir.get(), kMarkersStaging, 0700) != 0) return std::unexpected(last_error_at(staging));
    auto staged = open_markers(place, kMarkersStaging);
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (!staged->present()) return std::unexpected(last_error_at(staging));
    // make_markers syncs the staging folder when it makes a marker, and that has to happen before
    // the rename gives the folder the name that puts it in force.
    if (auto marked = make_markers(*staged, ids); !marked) return marked;
    // Nothing stands at the marker folder's name: it was looked for under the same writer.
    if (::renameat(place.dir.get(), kMarkersStaging, place.dir.get(), kMarkers) != 0) {
      return std::unexpected(last_error_at(place.dir_path / kMarkers));
    }
    return sync(place.dir.get(), place.dir_path);
  }();
  if (!made) {
    const std::string text = made.error().display();
    log::debug(kTarget, "cannot make the markers of the paired devices yet", {{"error", log::ErrorText{text}}});
  }
  // The rename may have taken even though the sync after it failed, so the folder is opened again
  // in either case. The caller then gets a present folder together with false.
  if (!markers.present()) {
    auto opened = open_markers(place);
    if (!opened) return std::unexpected(std::move(opened.error()));
    markers = std::move(*opened);
  }
  return made.has_value() && markers.present();
}

}  // namespace holvane_server::store::detail

#include "server/store.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/fsutil.hpp"
#include "server/store/beside.hpp"
#include "server/store/in_force.hpp"
#include "server/store/internal.hpp"

namespace holvane_server::store {

using holvane_core::ports::StoreError;
using holvane_core::registry::DeviceRecord;
using holvane_core::registry::RegistrySnapshot;
using namespace detail;

namespace {

namespace log = holvane_base::log;

using holvane_base::IoError;
using holvane_base::IoErrorKind;

// What a save and a removal ask of the rule: whether the markers alone decide.
bool markers_decide(const Markers& markers, const std::optional<StoredList>& stored) {
  return in_force(OnDisk{.list = stored.has_value(),
                         .list_keeps_markers = stored && stored->markers,
                         .marker_folder = markers.present()})
      .by_markers;
}

// Writes the list of `listed` devices, then brings the markers in line with it: a device gets its
// marker only once the list that holds it is in place, so that one whose save failed, or may have
// failed, is never loaded. `in_force` (the ids the next load would give, when known) follows.
std::optional<StoreError> write_list(const std::filesystem::path& path, const RegistrySnapshot& snapshot,
                                     const IdSet& listed, std::optional<IdSet>& in_force) {
  auto place = place_of(path);
  if (!place) return std::move(place.error());
  auto markers = open_markers(*place);
  if (!markers) return std::move(markers.error());
  auto stored = read_list_file(path);
  if (!stored && !std::holds_alternative<StoreError::Damaged>(stored.error().value)) return std::move(stored.error());
  // Without a list nothing is in force; a damaged one cannot tell its rule.
  bool decided = stored && markers_decide(*markers, *stored);
  const std::optional<IdSet> before = stored && !*stored ? std::optional<IdSet>(IdSet{}) : in_force;
  // Where the markers do not decide yet, the devices in force before this save get theirs first,
  // while there is room for them; the list says it keeps the markers only once they all have one.
  bool keeps = decided;
  if (!decided && before) {
    auto put = put_markers_in_force(*place, *markers, *before);
    if (!put) return std::move(put.error());
    keeps = *put;
    decided = keeps && stored && markers_decide(*markers, *stored);
  }

  const std::string bytes = write_snapshot(snapshot, keeps);
  auto written = fsutil::write_atomically(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
  // The record gains the devices of both lists, and any marked, once the new list may be in place.
  const auto record = [&](const IdSet& marked) {
    IdSet ids = listed;
    if (stored && *stored) ids.merge(ids_of((*stored)->snapshot));
    ids.insert(marked.begin(), marked.end());
    add_to_record(*markers, ids);
  };
  if (!written) {
    if (written.error().may_be_in_place) {
      if (keeps) {
        if (auto marked = marked_in(*markers); marked) record(*marked);
      }
      // Either list may be the one on disk. Whichever it is, the next load gives only the devices
      // both hold: one that only the new list holds has no marker, and one that only the old list
      // holds loses its marker, or, where the old list's markers do not decide, either gets a
      // removal link.
      if (decided) {
        if (auto marked = marked_in(*markers); marked) {
          if (auto dropped = drop_markers(*markers, minus(*marked, listed)); dropped) in_force = both(*marked, listed);
        }
      } else if (before) {
        IdSet differ = minus(*before, listed);
        differ.merge(minus(listed, *before));
        if (auto linked = link_removals(*place, differ); linked) in_force = both(*before, listed);
      }
    }
    return io_error(std::move(written.error().path), std::move(written.error().source));
  }

  clear_removals(*place);
  in_force = listed;
  if (!markers->present()) {
    auto put = put_markers_in_force(*place, *markers, listed);
    if (!put || !markers->present()) return std::nullopt;  // the list alone is in force
  }
  auto marked = marked_in(*markers);
  if (!marked) {
    in_force.reset();
    return std::move(marked.error());
  }
  auto made = make_markers(*markers, minus(listed, *marked));
  if (keeps) record(*marked);
  if (!made) {
    // The devices the list gained are not in force without their markers.
    if (keeps) in_force = both(listed, *marked);
    return std::move(made.error());
  }
  // Markers of devices the list no longer holds name ids that are never given out again.
  if (auto dropped = drop_markers(*markers, minus(*marked, listed)); !dropped) {
    const std::string text = dropped.error().display();
    log::debug(kTarget, "cannot delete the marker of a device that is no longer paired", {{"error", log::ErrorText{text}}});
  }
  return std::nullopt;
}

}  // namespace

// At most one write at a time, and at most one batch waiting: the newest snapshot handed in since
// the current write began, whose savers all share its outcome.
struct JsonFileStore::Writer {
  struct Batch {
    RegistrySnapshot snapshot;
    IdSet ids;
    bool done = false;
    std::optional<StoreError> error;
  };

  std::mutex mutex;
  std::condition_variable settled;
  bool writing = false;
  std::shared_ptr<Batch> pending;
  // The ids of the devices that the next load would give, as far as this store knows: those it
  // loaded or last saved, less the removals recorded since. Nothing until it loaded or saved.
  std::optional<IdSet> in_force;
};

JsonFileStore::JsonFileStore(std::filesystem::path path)
    : path_(std::move(path)), writer_(std::make_shared<Writer>()) {}

std::expected<std::optional<RegistrySnapshot>, StoreError> JsonFileStore::load() const {
  auto stored = read_list_file(path_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<RegistrySnapshot> snapshot;
  if (*stored) snapshot = std::move((*stored)->snapshot);
  const auto remember = [&] {
    std::lock_guard lock(writer_->mutex);
    writer_->in_force = snapshot ? ids_of(*snapshot) : IdSet{};
  };
  if (!snapshot) {
    remember();
    return snapshot;
  }
  if (auto checked = holvane_core::registry::DeviceRegistry::from_snapshot(*snapshot); !checked) {
    return std::unexpected(StoreError{StoreError::Damaged{path_, checked.error().display()}});
  }
  auto place = place_of(path_);
  if (!place) return std::unexpected(std::move(place.error()));
  auto removed = recorded_removals(*place);
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto markers = open_markers(*place);
  if (!markers) return std::unexpected(std::move(markers.error()));
  OnDisk disk{.list = true, .list_keeps_markers = (*stored)->markers, .marker_folder = markers->present()};
  if (disk.marker_folder) {
    auto ids = marked_in(*markers);
    if (!ids) return std::unexpected(std::move(ids.error()));
    disk.marked = std::move(*ids);
  }
  for (const DeviceRecord& d : snapshot->devices) disk.listed.push_back(d.id);
  disk.linked = std::move(*removed);
  disk.record = [&] { return read_record(*markers); };
  const InForce verdict = in_force(disk);
  std::erase_if(snapshot->devices, [&](const DeviceRecord& d) {
    if (verdict.linked.contains(d.id)) {
      log::info(kTarget, "left out a device whose removal is recorded beside the stored devices", {{"device_id", d.id}});
      return true;
    }
    return !verdict.devices.contains(d.id);
  });
  if (!verdict.unmarked.empty()) {
    const std::string ids = fmt::format("{}", fmt::join(verdict.unmarked, ", "));
    log::warn(kTarget, "left out stored devices that have no marker of a paired device",
              {{"count", verdict.unmarked.size()}, {"device_ids", log::DisplayText{ids}}});
  }
  if (!verdict.paired_since.empty()) {
    const std::string ids = fmt::format("{}", fmt::join(verdict.paired_since, ", "));
    log::info(kTarget, "loaded stored devices without a marker from a list that an older version wrote",
              {{"count", verdict.paired_since.size()}, {"device_ids", log::DisplayText{ids}}});
  }
  remember();
  return snapshot;
}

std::expected<void, StoreError> JsonFileStore::save(const RegistrySnapshot& snapshot) const {
  RegistrySnapshot copy = snapshot;
  IdSet ids = ids_of(snapshot);
  Writer& w = *writer_;
  std::unique_lock lock(w.mutex);
  if (!w.pending) w.pending = std::make_shared<Writer::Batch>();
  w.pending->snapshot = std::move(copy);
  w.pending->ids = std::move(ids);
  const std::shared_ptr<Writer::Batch> mine = w.pending;
  while (!mine->done) {
    if (w.writing) {
      w.settled.wait(lock);
      continue;
    }
    // Nobody has taken this batch, so this thread writes it, holding the latest snapshot handed in.
    w.writing = true;
    const std::shared_ptr<Writer::Batch> batch = std::move(w.pending);
    std::optional<IdSet> in_force = w.in_force;
    lock.unlock();
    std::optional<StoreError> error;
    std::exception_ptr panic;
    try {
      error = write_list(path_, batch->snapshot, batch->ids, in_force);
    } catch (...) {
      // The others waiting on this batch learn of a failure; the panic goes on in this thread.
      panic = std::current_exception();
      error = io_error(path_, IoError::of_kind(IoErrorKind::Other));
      in_force.reset();
    }
    lock.lock();
    w.writing = false;
    w.in_force = std::move(in_force);
    batch->done = true;
    batch->error = std::move(error);
    w.settled.notify_all();
    if (panic) std::rethrow_exception(panic);
  }
  if (mine->error) return std::unexpected(*mine->error);
  return {};
}

std::expected<size_t, StoreError> JsonFileStore::record_removals(const RegistrySnapshot& kept) const {
  Writer& w = *writer_;
  std::unique_lock lock(w.mutex);
  w.settled.wait(lock, [&] { return !w.writing; });

  auto place = place_of(path_);
  if (!place) return std::unexpected(std::move(place.error()));
  auto markers = open_markers(*place);
  if (!markers) return std::unexpected(std::move(markers.error()));
  auto stored = read_list_file(path_);
  // The removed devices: those in force, those the stored list holds, and with markers those
  // that have one, less the kept ones.
  IdSet removed = w.in_force.value_or(IdSet{});
  if (stored && *stored) removed.merge(ids_of((*stored)->snapshot));
  const IdSet kept_ids = ids_of(kept);
  const auto settle = [&](std::expected<size_t, StoreError> recorded) {
    if (recorded && w.in_force) w.in_force = both(*w.in_force, kept_ids);
    return recorded;
  };
  if (markers->present()) {
    auto marked = marked_in(*markers);
    if (!marked) return std::unexpected(std::move(marked.error()));
    removed.merge(std::move(*marked));
    auto dropped = drop_markers(*markers, minus(removed, kept_ids));
    if (!dropped || !stored || markers_decide(*markers, *stored)) return settle(std::move(dropped));
  } else if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Without a stored list nothing is loaded, so nothing needs recording.
  if (!*stored) return 0;
  // The list's own markers do not decide: a link records the removal.
  return settle(link_removals(*place, minus(removed, kept_ids)));
}

}  // namespace holvane_server::store

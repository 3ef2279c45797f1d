// The file index: one SQLite database, index.sqlite in the data folder, recording each device's
// received files, its partial uploads, the contents packed into archives and the refused long
// paths. One lock serialises every use of the connection: taken at once when free, and claimed
// by a caller that has waited about a millisecond (server/index/index_lock.hpp). Damage is
// never repaired: the files are set aside and an empty database takes their place. Values are
// always bound, never pasted.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/protocol.hpp"
#include "core/registry/device_id.hpp"
#include "server/index/index_lock.hpp"
#include "server/index_error.hpp"
#include "server/sqlite.hpp"

#include "core/protocol/sync.hpp"

namespace holvane_server::index {

using holvane_core::protocol::Fingerprint;
using holvane_core::protocol::sync::IndexedFile;
using holvane_core::protocol::sync::PartRecord;
using holvane_core::registry::DeviceId;

// A file content as the archive tables know it.
struct Content {
  uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Content&, const Content&) = default;
};

// An archived content that a file kept in the folder still needs, with the archive holding it.
// Ordered by size, then sha256 byte by byte, then the archive name component by component.
struct Undeletable {
  uint64_t size = 0;
  std::string sha256;
  std::filesystem::path archive;

  friend bool operator==(const Undeletable& a, const Undeletable& b) { return !(a < b) && !(b < a); }
  friend bool operator<(const Undeletable& a, const Undeletable& b);
};

// A device's too_long rows above an id: how many there are, the newest id (0 when there is
// none), and the first of their paths in byte order.
struct TooLongSample {
  uint64_t count = 0;
  int64_t newest_id = 0;
  std::vector<std::string> paths;
};

// Creates, when missing, the table of the files' lowercased mapped paths that name lookups use
// and the triggers that keep it in step with `files`; fills it anew when it is new or was made
// with another Unicode version's case mappings. Called at open, after the schema check. Names
// that could not be made anew are not used: the lookups read the rows instead.
sqlite::Result<void> prepare_names(sqlite::Connection& conn);

// How many rows one transaction of Index::name_rows names, and what runs after each one that
// leaves rows to name, outside the lock. Set only by tests; 0 restores the default size.
void set_naming_for_tests(size_t rows_at_once, std::function<void()> between);

// Converts a row of four columns (path, mapped, size, sha256) into a PartRecord.
sqlite::Result<PartRecord> part_from_row(const sqlite::Statement& row);

class Index {
  struct Private {};

 public:
  // Opens index.sqlite in the data folder, creating it when missing and replacing it when
  // damaged. Blocking; called once at start.
  static std::expected<std::shared_ptr<Index>, IndexError> open(const std::filesystem::path& data_dir);

  Index(Private, std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> connection);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Sets `closing`, then drops the connection under the lock: every later call is Closed.
  void close();
  // Read without the lock by long runs between their steps.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Records a received file and drops the partial upload of its path, in one transaction.
  std::expected<void, IndexError> record_file(const DeviceId& device, const IndexedFile& file);
  std::expected<void, IndexError> remove_part(const DeviceId& device, std::string_view path);
  // Deletes the rows that still match all five columns; returns how many were deleted.
  std::expected<uint64_t, IndexError> forget_files(const DeviceId& device, std::span<const IndexedFile> files);
  // One flag per content: whether the fingerprint's device has it in an archive.
  std::expected<std::vector<bool>, IndexError> archived_among(const Fingerprint& fingerprint,
                                                              std::span<const Content> contents);
  // Deletes the files, parts and too_long rows of every device not listed.
  std::expected<void, IndexError> retain_devices(std::span<const DeviceId> keep);
  // The device's too_long rows with ids above `after`, at most `listed` of their paths; both
  // queries under one hold of the lock.
  std::expected<TooLongSample, IndexError> too_long_rows(const DeviceId& device, int64_t after, int64_t listed);
  // Deletes the device's too_long rows with ids up to `id`; returns how many were deleted.
  std::expected<uint64_t, IndexError> forget_too_long(const DeviceId& device, int64_t id);
  // Every fingerprint receives every content; existing rows stay as they are.
  std::expected<void, IndexError> record_archived(std::span<const Fingerprint> fingerprints,
                                                  std::span<const Content> contents);
  // One page of the device's files whose content is archived for the fingerprint, in path order,
  // starting after `after` (empty for the first page).
  std::expected<std::vector<IndexedFile>, IndexError> archived_entries(const DeviceId& device,
                                                                       const Fingerprint& fingerprint,
                                                                       std::string_view after, uint64_t page_size);
  std::expected<std::set<Undeletable>, IndexError> undeletable(std::span<const Fingerprint> fingerprints);
  std::expected<std::vector<PartRecord>, IndexError> parts(const DeviceId& device);

  // Names the device's rows written since its last lookup (every row after the names were made
  // anew), a bounded number per transaction, stepping aside between two: the calls waiting for
  // the lock when a batch ends go first, with the calls they make right after, and the next
  // batch comes after them, before any call that queued later. It stops between two once the
  // index is closing (Closed). A write that fails (a full disk) ends it without an error: the
  // lookups then read the rows left unnamed.
  std::expected<void, IndexError> name_rows(const DeviceId& device);

  // The device's rows of those of `paths` it has, in no set order.
  std::expected<std::vector<IndexedFile>, IndexError> files_at(const DeviceId& device,
                                                               std::span<const std::string_view> paths);
  // One flag per lowercased name (its ASCII letters in either case): whether a file of the
  // device, or a folder above one, takes it.
  std::expected<std::vector<bool>, IndexError> names_taken(const DeviceId& device,
                                                           std::span<const std::string_view> lowered);
  // The lowercased mapped paths of the device's files that begin with one of `prefixes`.
  std::expected<std::vector<std::string>, IndexError> names_beginning(const DeviceId& device,
                                                                      std::span<const std::string> prefixes);

  // Runs `op` on the connection as one guarded call: under the lock, Closed without a
  // connection, Failed for an ordinary failure, and for damage the database is replaced and the
  // call returns Replaced. For callers that run SQL of their own; `op` returns
  // sqlite::Result<T> and must not keep statements beyond the call.
  template <typename F>
    requires std::invocable<F&, sqlite::Connection&>
  auto guarded(F&& op) -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type, IndexError>;

 private:
  // A non-owning reference to a callable, so the guarded call's body can live out of line.
  class OpRef {
   public:
    template <typename F>
    explicit OpRef(F& f)
        : object_(&f), call_([](void* o, sqlite::Connection& c) -> sqlite::Result<void> { return (*static_cast<F*>(o))(c); }) {}
    sqlite::Result<void> operator()(sqlite::Connection& c) const { return call_(object_, c); }

   private:
    void* object_;
    sqlite::Result<void> (*call_)(void*, sqlite::Connection&);
  };

  using Runner = std::expected<void, IndexError> (Index::*)(OpRef);
  // The body of a guarded call, run by `run`: run_guarded takes the lock, run_held is for a
  // caller that holds it.
  template <typename F>
  auto call(F& op, Runner run) -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type, IndexError>;
  std::expected<void, IndexError> run_guarded(OpRef op);
  std::expected<void, IndexError> run_held(OpRef op);

  std::filesystem::path data_dir_;
  IndexLock lock_;
  std::unique_ptr<sqlite::Connection> connection_;  // absent once closed
  std::atomic<bool> closing_{false};
};

template <typename F>
  requires std::invocable<F&, sqlite::Connection&>
auto Index::guarded(F&& op)
    -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type, IndexError> {
  return call(op, &Index::run_guarded);
}

template <typename F>
auto Index::call(F& op, Runner run)
    -> std::expected<typename std::invoke_result_t<F&, sqlite::Connection&>::value_type, IndexError> {
  using T = typename std::invoke_result_t<F&, sqlite::Connection&>::value_type;
  if constexpr (std::is_void_v<T>) {
    auto body = [&](sqlite::Connection& c) -> sqlite::Result<void> { return op(c); };
    return (this->*run)(OpRef(body));
  } else {
    std::optional<T> out;
    auto body = [&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto result = op(c);
      if (!result) return std::unexpected(std::move(result.error()));
      out.emplace(std::move(*result));
      return {};
    };
    auto status = (this->*run)(OpRef(body));
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*out);
  }
}

}  // namespace holvane_server::index

/*
 * Keeps one SQLite connection usable through damage. Opening reads the file's first bytes, then
 * tries `open_database`, and falls to `replace_database` when either step finds damage; other
 * failures go back to the caller. Later operations pass through `run_guarded`, which takes
 * `lock_`, or `run_held`, whose caller holds it already, and damage reported by an operation swaps
 * in an empty database the same way. `connection_` is shared under `lock_`, and a null one means
 * closed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/io_error.hpp"
#include "base/path.hpp"
#include "server/index.hpp"
#include "server/index/database.hpp"
#include "server/index/rows.hpp"
#include "server/unique_fd.hpp"

namespace holvane_server::index {
namespace {

// The closing NUL is part of the header, so all 16 bytes take part in the comparison.
constexpr std::array<char, 16> kHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

enum class Head { Missing, Usable, Damaged };

// Reads at most the 16 header bytes: an empty file or the SQLite header is usable.
std::expected<Head, holvane_base::IoError> inspect_head(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the path an error, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) return Head::Missing;
    return std::unexpected(holvane_base::IoError::last_os_error());
  }
  std::array<char, kHeader.size()> head{};
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the header is full or the
  // file ends.
  while (got < head.size()) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), head.data() + got, head.size() - got); });
    if (n < 0) return std::unexpected(holvane_base::IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // SQLite takes an empty file as a new database, but a file of 1 to 15 bytes falls through to
  // Damaged.
  if (got == 0) return Head::Usable;
  if (got == head.size() && head == kHeader) return Head::Usable;
  return Head::Damaged;
}

}  // namespace

// `std::set<Undeletable>` relies on this order: two entries are one when size, hash and each path
// component match.
bool operator<(const Undeletable& a, const Undeletable& b) {
  if (a.size != b.size) return a.size < b.size;
  if (a.sha256 != b.sha256) return a.sha256 < b.sha256;
  const auto ca = holvane_base::path::components(a.archive.native());
  const auto cb = holvane_base::path::components(b.archive.native());
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(), [](const auto& x, const auto& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    return x.text < y.text;
  });
}

sqlite::Result<PartRecord> part_from_row(const sqlite::Statement& row) { return content_row<PartRecord>(row); }

std::expected<std::shared_ptr<Index>, IndexError> Index::open(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDatabaseName;
  auto head = inspect_head(path);
  if (!head) return std::unexpected(IndexError::failed(head.error().display()));

  std::optional<Connection> conn;
  if (*head != Head::Damaged) {
    auto opened = open_database(path);
    if (opened) {
      conn = std::move(*opened);
    } else if (!opened.error().is_damaged()) {
      return std::unexpected(IndexError::failed(opened.error().text()));
    }
  }
  // Reached without a connection for a bad header as well as for damage found while opening.
  if (!conn) {
    auto fresh = replace_database(data_dir);
    if (!fresh) return std::unexpected(IndexError::failed(fresh.error().text()));
    conn = std::move(*fresh);
  }
  return std::make_shared<Index>(Private{}, data_dir, std::move(*conn));
}

Index::Index(Private, std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> connection)
    : data_dir_(std::move(data_dir)), connection_(std::move(connection)) {}

Index::~Index() = default;

void Index::close() {
  // Set before waiting for the lock, so that work which lets go of it between steps can notice and
  // stop.
  closing_.store(true, std::memory_order_release);
  std::lock_guard lock(lock_);
  connection_.reset();
}

std::expected<void, IndexError> Index::run_guarded(OpRef op) {
  std::lock_guard lock(lock_);
  return run_held(op);
}

std::expected<void, IndexError> Index::run_held(OpRef op) {
  if (!connection_) return std::unexpected(IndexError::closed());
  auto result = op(*connection_);
  if (result) return {};
  if (!result.error().is_damage()) return std::unexpected(IndexError::failed(result.error().display()));

  // The old connection is closed before its files are set aside. If the replacement fails, it
  // stays null and later calls report closed.
  connection_.reset();
  auto fresh = replace_database(data_dir_);
  if (!fresh) return std::unexpected(IndexError::failed(fresh.error().text()));
  connection_ = std::move(*fresh);
  // The new database is ready, but the operation is not run again; the caller learns that its rows
  // are gone.
  return std::unexpected(IndexError::replaced());
}

}  // namespace holvane_server::index

/*
 * Turns SQLite calls into results that carry either a value or an Error, and ties statements,
 * connections and transactions to object lifetimes. A caller opens a Connection, prepares or
 * borrows a statement, binds parameters, steps it, and reads columns while a row is current.
 * Borrowed statements leave the connection's cache and return through give_back when their handle
 * ends, so a Connection must outlive its handles and transactions. Failures pass through error_of,
 * which reads state that the next SQLite call on the same connection may overwrite, so errors are
 * captured before any cleanup.
 */
#include "server/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvane_server::sqlite {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// Without a connection, as when opening could not allocate one, only the generic text for `rc` is
// available.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  // The connection's own code is the extended one that matches its message.
  int code = sqlite3_extended_errcode(db);
  // The connection's code counts only if its primary code agrees with `rc`: with rc 5, a
  // connection code of 261 (5 + 256) is kept, while 0 gives way to 5.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  const char* message = sqlite3_errmsg(db);
  return Error{code, message != nullptr ? message : sqlite3_errstr(rc)};
}

}  // namespace

// --- Statement -------------------------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak.
    // `db_` is only borrowed, for error messages.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Error Statement::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLite takes the length as an int, so a longer text is refused before the cast below could
  // change its size.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // A null pointer would bind NULL, not the empty text: an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's buffer may go away
  // before the statement steps.
  int rc = sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, which can change the connection's error state. The reset ends the
  // failed run but keeps the bindings.
  Error error = last_error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The result of sqlite3_reset is ignored because it repeats the failure of the last step, which
// step() has already reported. Cleared parameters read as NULL until bound again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<int64_t> Statement::integer(int column) const {
  // The type is checked before the value is read, since SQLite would otherwise convert silently,
  // turning the text "12" into 12 or NULL into 0.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(Error::conversion(fmt::format("column {} holds {}, not an integer", column, type_name(type))));
  }
  return sqlite3_column_int64(stmt_, column);
}

Result<std::string> Statement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(Error::conversion(fmt::format("column {} holds {}, not text", column, type_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after sqlite3_column_text, so it is the byte length of that UTF-8 form. Using it
  // rather than a terminator keeps embedded NUL bytes.
  const int length = sqlite3_column_bytes(stmt_, column);
  std::string value(data != nullptr ? data : "", data != nullptr ? static_cast<size_t>(length) : 0);
  if (!holvane_base::utf8::is_valid(value)) {
    return std::unexpected(Error::conversion(fmt::format("column {} holds text that is not valid UTF-8", column)));
  }
  return value;
}

std::optional<std::string_view> Statement::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // An empty view still means the column is TEXT; nullopt is kept for other types.
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<uint64_t> Statement::size(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < 0) {
    return std::unexpected(Error::conversion(fmt::format("column {} holds the negative size {}", column, *value)));
  }
  return static_cast<uint64_t>(*value);
}

// --- CachedStatement -------------------------------------------------------------------------

CachedStatement::~CachedStatement() {
  // A moved-from handle has no owner, so a statement is given back once, by the last handle to
  // hold it.
  if (owner_ != nullptr) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// --- Connection ------------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int flags) {
  std::string name = path.native();
  // For example, "file:a.db" becomes "./file:a.db". Absolute and empty names pass unchanged.
  if (!name.empty() && name.front() != '/') name.insert(0, "./");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed, so
    // the error is copied out first.
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Cached statements are finalized first; otherwise sqlite3_close_v2 would leave the connection
  // lingering until the last of them was gone.
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Connection::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(stmt, db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // The entry moves out of the cache while lent, so a second request for the same SQL
      // meanwhile prepares its own statement and two borrowers never share one.
      CachedStatement lent(this, std::move(it->first), std::move(it->second));
      cache_.erase(it);
      return lent;
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return CachedStatement(this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  // A second copy of a statement lent twice at once is simply finalized.
  for (const auto& entry : cache_) {
    if (entry.first == sql) return;
  }
  // Ends any unfinished run, so that an idle cached statement holds no read lock, and drops
  // bindings the next borrower could inherit.
  stmt.reset();
  // The order follows when statements come back, not when they were lent. With 16 cached, a 17th
  // pushes out the one returned longest ago.
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > kStatementCacheSize) cache_.pop_back();
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

uint64_t Connection::changes() const { return static_cast<uint64_t>(sqlite3_changes64(db_)); }

// SQLite turns autocommit off between BEGIN and the end of the transaction, so 0 means one is
// open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  // A deferred BEGIN takes no database lock yet, so a busy database shows up at the first read or
  // write rather than here.
  auto begun = conn.exec("BEGIN DEFERRED");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(conn);
}

// `conn_` is null after a move or commit(). The open check matters because SQLite rolls back by
// itself on some errors, after which ROLLBACK would fail.
Transaction::~Transaction() {
  // A failed rollback leaves nothing to do: the caller reports the failure that led here.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Letting go of the connection first leaves the destructor nothing to do. It also means commit()
  // may be called only once, and not on a moved-from transaction.
  Connection* conn = std::exchange(conn_, nullptr);
  auto done = conn->exec("COMMIT");
  if (!done) {
    // A COMMIT that fails, for instance as busy, can leave the transaction open, and the
    // destructor no longer ends it. `done` already holds its own copy of the error, so the
    // rollback cannot alter what is returned.
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

// The largest size accepted is 9223372036854775807; one more fails. Statement::size is the
// reverse, refusing negative values.
Result<int64_t> sql_size(uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(Error::conversion(fmt::format("the size {} does not fit a signed 64-bit integer", size)));
  }
  return static_cast<int64_t>(size);
}

}  // namespace holvane_server::sqlite

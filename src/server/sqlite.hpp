// A small owning wrapper over the SQLite C API: connections, prepared statements with bound
// parameters, a per-connection statement cache and a rollback-on-scope-exit transaction.
// No policy and no logging; SQL text is always a constant of the caller, values are bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

// Propagates the failure of an expression that yields a std::expected (such as a Result).
#define HOLVANE_TRY(expr)                                      \
  do {                                                         \
    if (auto holvane_try_ = (expr); !holvane_try_) {           \
      return std::unexpected(std::move(holvane_try_.error())); \
    }                                                          \
  } while (false)

namespace holvane_server::sqlite {

struct Error {
  // SQLite's extended result code, or 0 for a value that could not be converted.
  int code = 0;
  std::string message;

  static Error conversion(std::string message) { return Error{0, std::move(message)}; }

  // The primary result code: the extended code's low eight bits.
  int primary() const { return code & 0xff; }
  // SQLITE_CORRUPT or SQLITE_NOTADB.
  bool is_damage() const { return primary() == 11 || primary() == 26; }
  const std::string& display() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

class Connection;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Column values of the current row, type-checked.
  Result<int64_t> integer(int column) const;
  // A TEXT value that must be valid UTF-8.
  Result<std::string> text(int column) const;
  // A non-negative INTEGER value.
  Result<uint64_t> size(int column) const;
  // The bytes of a TEXT value as stored, unchecked, valid until the statement steps or resets;
  // nothing for a value of another type.
  std::optional<std::string_view> text_view(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement lent from a connection's cache; it goes back, reset, when this handle ends.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* owner, std::string sql, Statement stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  Connection* owner_;
  std::string sql_;
  Statement stmt_;
};

class Connection {
 public:
  static constexpr size_t kStatementCacheSize = 16;

  // sqlite3_open_v2 with these flags and extended result codes on. The path goes to SQLite as
  // a plain file name: a relative path is given a leading "./" so it is never read as a URI.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements without parameters.
  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // A prepared statement from the cache of up to kStatementCacheSize statements, most recently
  // used first; prepared and later kept when not cached yet.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  Result<void> set_busy_timeout(int milliseconds);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  uint64_t changes() const;
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  friend class CachedStatement;
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int rc) const;
  void give_back(std::string sql, Statement stmt);

  sqlite3* db_;
  std::list<std::pair<std::string, Statement>> cache_;
};

// A deferred transaction that is rolled back when it ends without commit(), if still open.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// Sizes are stored as signed 64-bit integers; a larger one fails rather than wrapping.
Result<int64_t> sql_size(uint64_t size);

}  // namespace holvane_server::sqlite

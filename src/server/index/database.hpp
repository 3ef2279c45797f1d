// Opening, verifying and replacing the index database. The Index handle builds on these; they
// are separate so that opening and recovery can be driven on their own.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "server/sqlite.hpp"

namespace holvane_server::index {

inline constexpr std::string_view kDatabaseName = "index.sqlite";
inline constexpr std::string_view kSchemaVersion = "5";

// Why a database could not be opened: damage (set it aside and start anew) or anything else.
struct Failure {
  struct Damaged {};
  struct Other {
    std::string text;  // the display text of the underlying error
  };

  std::variant<Damaged, Other> value;

  static Failure damaged() { return Failure{Damaged{}}; }
  static Failure other(std::string text) { return Failure{Other{std::move(text)}}; }
  // SQLITE_CORRUPT and SQLITE_NOTADB are damage; every other failure is not.
  static Failure of(const sqlite::Error& error) {
    return error.is_damage() ? damaged() : other(error.display());
  }
  bool is_damaged() const { return std::holds_alternative<Damaged>(value); }
  // The text of Other; empty for Damaged.
  std::string text() const;
};

using Connection = std::unique_ptr<sqlite::Connection>;

// Opens (creating it with mode 0600 when missing) the database at `path`, sets it up and checks
// its schema. The connection locks the database exclusively when that can be had at once; while
// another program has it open, it shares the file instead, with a WARN naming it.
std::expected<Connection, Failure> open_database(const std::filesystem::path& path);

// Creates the schema in an empty database; otherwise checks that it is the current one.
std::expected<void, Failure> ensure_schema(sqlite::Connection& conn);

// Sets the database files of the data folder aside and opens a new, empty database.
// A failure is always Other.
std::expected<Connection, Failure> replace_database(const std::filesystem::path& data_dir);

}  // namespace holvane_server::index

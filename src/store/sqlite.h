// A thin RAII layer over libsqlite3 for the store: one connection, prepared statements with
// bound parameters, errors as values. Not thread-safe on its own: the Store's mutex guards it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace murmel::store::sql {

// An error from the connection's last failure: "<sqlite message>" with the result code kept
// in Error::Code() (SQLITE_BUSY, SQLITE_NOTADB, ...).
Error LastError(sqlite3* db, int rc);

// A prepared statement; finalised when it goes away.
class Stmt {
 public:
  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Error Bind(int index, int64_t v);
  Error Bind(int index, std::string_view v);
  Error BindOptional(int index, const std::optional<std::string>& v);

  // One step: true with a row, false when done; an error otherwise.
  Result<bool> Step();
  // Runs a statement that returns no rows (or whose rows are ignored) to the end.
  Error Run();

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string Text(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_;
  sqlite3_stmt* s_;
};

// Runs one statement without parameters to the end.
Error Exec(sqlite3* db, std::string_view sql);

}  // namespace murmel::store::sql

/*
 * Turns SQLite's prepare, bind, step and finalise calls into a move-only statement class whose
 * failures come back as Error values. A Stmt is prepared, bound, then stepped by the caller or by
 * Run, and column values are read while a row is current. It keeps the connection beside the
 * statement because LastError reads the message from there.
 */
#include "store/sqlite.h"

#include "base/try.h"

namespace murmel::store::sql {

Error LastError(sqlite3* db, int rc) {
  std::string msg;
  // The connection's message describes the last failure; fall back to the code's text.
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    msg = sqlite3_errmsg(db);
  } else {
    msg = sqlite3_errstr(rc);
  }
  return Error::WithCode(msg, rc);
}

Result<Stmt> Stmt::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // With no tail pointer requested, just the first statement in sql is compiled and anything after
  // it is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    // Read before sqlite3_finalize, another call that may change the connection's error state.
    Error err = LastError(db, rc);
    sqlite3_finalize(s);
    return err;
  }
  return Stmt(db, s);
}

Stmt::~Stmt() {
  // Null after a move, when another Stmt owns the handle.
  if (s_ != nullptr) sqlite3_finalize(s_);
}

Error Stmt::Bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(s_, index, v);
  return rc == SQLITE_OK ? Error() : LastError(db_, rc);
}

Error Stmt::Bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may view a temporary, as List's pattern
  // does.
  int rc = sqlite3_bind_text64(s_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : LastError(db_, rc);
}

Error Stmt::BindOptional(int index, const std::optional<std::string>& v) {
  if (!v) {
    int rc = sqlite3_bind_null(s_, index);
    return rc == SQLITE_OK ? Error() : LastError(db_, rc);
  }
  return Bind(index, std::string_view(*v));
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return LastError(db_, rc);
}

Error Stmt::Run() {
  for (;;) {
    auto r = TRY(Step());
    if (!r) return {};
  }
}

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // Asked for after sqlite3_column_text, which may convert the value, so the count matches the
  // UTF-8 form. SQL NULL becomes an empty string; use IsNull to tell them apart.
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Error Exec(sqlite3* db, std::string_view sql) {
  auto st = TRY(Stmt::Prepare(db, sql));
  return st.Run();
}

}  // namespace murmel::store::sql

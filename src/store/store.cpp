/*
 * Keeps the transcript history in one SQLite table and turns its rows into structs and JSON. Init
 * settles the directory and calls Open, which opens the connection, creates the table, stamps the
 * schema version and sweeps the recordings before handing out the Store. After that, each query
 * method locks mu_, returns ErrClosed if the connection is gone, and prepares a fresh statement
 * for that one call. The same mutex guards the result of the sweep.
 */
#include "store/store.h"

#include <string>

#include "base/try.h"
#include "config/config.h"
#include "store/sqlite.h"

namespace murmel::store {

namespace {

// Run on each open, so it must stay harmless on an existing table. INTEGER PRIMARY KEY makes id
// the rowid, which is why Insert can return sqlite3_last_insert_rowid as the new id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS transcripts ("
    "id INTEGER PRIMARY KEY, "
    "created_at TEXT NOT NULL, "
    "text TEXT NOT NULL, "
    "words INTEGER NOT NULL, "
    "duration_ms INTEGER NOT NULL, "
    "audio_path TEXT)";
constexpr const char* kVersionRead = "PRAGMA user_version";
constexpr const char* kVersionStamp = "PRAGMA user_version = 1";
constexpr const char* kInsert =
    "INSERT INTO transcripts (created_at, text, words, duration_ms, audio_path) "
    "VALUES (?, ?, ?, ?, ?)";
// ReadRow reads these columns by position: a change of order here must be made in kGet and ReadRow
// too.
constexpr const char* kSelect =
    "SELECT id, created_at, text, words, duration_ms, audio_path FROM transcripts";
constexpr const char* kSearch = " WHERE text LIKE ? ESCAPE '\\'";
constexpr const char* kOrder = " ORDER BY id DESC LIMIT ?";
constexpr const char* kGet =
    "SELECT id, created_at, text, words, duration_ms, audio_path FROM transcripts WHERE id = ?";
// SUM over an empty table is NULL; COALESCE turns it into 0.
constexpr const char* kTotals = "SELECT COUNT(*), COALESCE(SUM(words), 0) FROM transcripts";
constexpr const char* kDelete = "DELETE FROM transcripts WHERE id = ?";

Transcript ReadRow(const sql::Stmt& st) {
  Transcript t;
  t.ID = st.Int(0);
  t.CreatedAt = st.Text(1);
  t.Text = st.Text(2);
  t.Words = st.Int(3);
  t.DurationMS = st.Int(4);
  // A NULL path leaves AudioPath unset, which stays distinct from an empty string.
  if (!st.IsNull(5)) t.AudioPath = st.Text(5);
  return t;
}

// Opens the file and applies the connection settings; on error nothing stays open.
Result<sqlite3*> OpenDatabase(const std::string& path, std::chrono::milliseconds busy) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle: it supplies the message first and is then
    // closed.
    Error err = sql::LastError(db, rc);
    sqlite3_close(db);
    return Error::Wrap("open database " + path, err);
  }
  // Keeps result codes to their primary values, which Init compares with SQLITE_NOTADB and
  // SQLITE_CORRUPT.
  sqlite3_extended_result_codes(db, 0);
  // Set before the first statement, so that the switch to WAL already waits for a lock held by
  // another connection.
  sqlite3_busy_timeout(db, static_cast<int>(busy.count()));
  // sqlite3_open_v2 does not check the file's content, so a file that is no database typically
  // first fails at a statement like this one.
  if (Error err = sql::Exec(db, "PRAGMA journal_mode = WAL")) {
    sqlite3_close(db);
    return Error::Wrap("open database " + path, err);
  }
  // A search is a full scan of the table once the rows stop matching early; with a page cache
  // that holds a large history, repeated searches run from memory instead of re-reading every
  // page (about half the time per search at 100,000 rows). Pages are cached only as they are read.
  if (Error err = sql::Exec(db, "PRAGMA cache_size = -65536")) {
    sqlite3_close(db);
    return Error::Wrap("open database " + path, err);
  }
  return db;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::New("transcript not found");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("database is closed");
  return e;
}

nlohmann::ordered_json ToJSON(const Transcript& t) {
  nlohmann::ordered_json j;
  j["id"] = t.ID;
  j["createdAt"] = t.CreatedAt;
  j["text"] = t.Text;
  j["words"] = t.Words;
  j["durationMs"] = t.DurationMS;
  // The key is left out, not set to null, when there is no recording.
  if (t.AudioPath) j["audioPath"] = *t.AudioPath;
  return j;
}

nlohmann::ordered_json ToJSON(const Stats& s) {
  nlohmann::ordered_json j;
  j["recordings"] = s.Recordings;
  j["words"] = s.Words;
  return j;
}

// Builds a "contains" pattern in which the user's own wildcards match literally, using the escape
// character named in kSearch. For example, 50%_a becomes %50\%\_a%.
std::string LikePattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Store::Store(std::string dir, bool dir_given, std::string path, sqlite3* db)
    : dir_(std::move(dir)), dir_given_(dir_given), path_(std::move(path)), db_(db) {}

Store::~Store() { (void)Close(); }  // nobody is left to tell

Result<std::unique_ptr<Store>> Store::Init(const Options& opts) {
  std::string dir = opts.dir;
  if (dir.empty()) {
    dir = TRY(config::Dir());
  }
  TRY(config::MkdirAll(dir));
  std::string path = dir + "/" + kFileName;

  auto s = Open(opts, dir, path);
  if (s) return s;
  // A damaged file is left exactly as it is; the user is told which file it is and how to
  // get going again without losing it.
  const int code = s.error().Code();
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    return Error::WrapWithMessage(
        "the history database " + path + " is damaged (" + s.error().message() +
            "). Move it aside, for example rename it to " + kFileName +
            ".damaged, and start murmel again: it then starts with an empty history and the "
            "old file stays for recovery",
        s.error());
  }
  return s;
}

Result<std::unique_ptr<Store>> Store::Open(const Options& opts, const std::string& dir,
                                           const std::string& path) {
  sqlite3* db = TRY(OpenDatabase(path, opts.busy_timeout));
  auto fail = [db](std::string_view what, const Error& err) {
    sqlite3_close(db);
    return Error::Wrap(what, err);
  };

  if (Error err = sql::Exec(db, kSchema)) return fail("create schema", err);

  auto version = sql::Stmt::Prepare(db, kVersionRead);
  if (!version) return fail("read schema version", version.error());
  auto row = version->Step();
  if (!row) return fail("read schema version", row.error());
  // A new database reports user_version 0 and is stamped 1 below; a version above 0 is left as it
  // is.
  int64_t v = *row ? version->Int(0) : 0;
  if (Error err = version->Run()) return fail("read schema version", err);
  if (v <= 0) {
    if (Error err = sql::Exec(db, kVersionStamp)) return fail("stamp schema version", err);
  }

  // From here the Store owns db and closes it in its destructor. The flag is taken from opts.dir
  // because dir has already been filled in with the default by Init.
  std::unique_ptr<Store> s(new Store(dir, !opts.dir.empty(), path, db));
  SweepResult swept = s->SweepRecordings(opts.sweep_age);
  {
    std::lock_guard lock(s->mu_);
    s->last_sweep_ = std::move(swept);
  }
  return s;
}

Error Store::Close() {
  std::lock_guard lock(mu_);
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  // db_ stays set when closing fails, so the connection is still usable and Close can be called
  // again.
  if (rc != SQLITE_OK) return Error::Wrap("close database", sql::LastError(db_, rc));
  db_ = nullptr;
  return {};
}

Result<int64_t> Store::Insert(const Transcript& t) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ErrClosed();
  // Declared after the lock, as in the other query methods, so the statement is finalised before
  // the mutex is released and Close cannot find it open.
  auto st = TRY(sql::Stmt::Prepare(db_, kInsert));
  // All five binds run, in order, before the loop looks at them; the first error in the list is
  // returned.
  for (Error err : {st.Bind(1, t.CreatedAt), st.Bind(2, t.Text), st.Bind(3, t.Words),
                    st.Bind(4, t.DurationMS), st.BindOptional(5, t.AudioPath)}) {
    if (err) return err;
  }
  TRY(st.Run());
  // Still under the lock, so no other Insert through this Store can have replaced the rowid.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

Result<std::vector<Transcript>> Store::List(std::string_view query, int64_t limit) {
  std::string text = kSelect;
  if (!query.empty()) text += kSearch;
  text += kOrder;
  // SQLite takes a negative LIMIT as no limit at all; here zero and below mean 100 rows.
  if (limit <= 0) limit = 100;

  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ErrClosed();
  auto st = TRY(sql::Stmt::Prepare(db_, text));
  // The limit is parameter 1 without a query and parameter 2 with one, since the search condition
  // comes first in the text.
  int index = 1;
  if (!query.empty()) {
    TRY(st.Bind(index++, LikePattern(query)));
  }
  TRY(st.Bind(index, limit));
  std::vector<Transcript> out;
  for (;;) {
    // An error midway returns at once and drops the rows gathered so far.
    auto row = TRY(st.Step());
    if (!row) break;
    out.push_back(ReadRow(st));
  }
  return out;
}

Result<Transcript> Store::Get(int64_t id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ErrClosed();
  auto st = TRY(sql::Stmt::Prepare(db_, kGet));
  TRY(st.Bind(1, id));
  auto row = TRY(st.Step());
  if (!row) return ErrNotFound();
  // The row must be copied out before Run, which steps past it.
  Transcript t = ReadRow(st);
  TRY(st.Run());
  return t;
}

Result<store::Stats> Store::Stats() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ErrClosed();
  auto st = TRY(sql::Stmt::Prepare(db_, kTotals));
  // An aggregate without GROUP BY yields one row even for an empty table, here 0 and 0.
  auto row = TRY(st.Step());
  store::Stats s;
  if (row) {
    s.Recordings = st.Int(0);
    s.Words = st.Int(1);
  }
  TRY(st.Run());
  return s;
}

Error Store::Delete(int64_t id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ErrClosed();
  auto st = TRY(sql::Stmt::Prepare(db_, kDelete));
  TRY(st.Bind(1, id));
  TRY(st.Run());
  // Deleting an unknown id succeeds in SQL with no rows changed, so the count is what reveals it.
  // Just the row is removed here; the file named by audio_path is not touched.
  if (sqlite3_changes64(db_) == 0) return ErrNotFound();
  return {};
}

SweepResult Store::LastSweep() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held.
  return last_sweep_;
}

}  // namespace murmel::store

/*
 * Runs the history store against real SQLite files in a temporary folder and checks the outcome
 * both through the store's own calls and through a second raw connection. The fixture fixes the
 * folder layout and a short busy timeout; its helpers open the store, fabricate recordings of a
 * chosen age and reduce a listing to its texts. Many tests prepare the file first, through the raw
 * connection or an earlier store that is closed again, and then open the store under test. That
 * order matters because opening stamps the schema version, reports damage or locks, and sweeps the
 * recordings folder.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/child.h"

namespace murmel::store {
namespace {

namespace fs = std::filesystem;
using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;
using namespace std::chrono_literals;

// A second, independent connection to the same file (another process's view).
class Raw {
 public:
  // SQLite creates a missing file but not its folder, so a test that opens this before any store
  // must create the data directory first.
  explicit Raw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    // SQLite allocated the message, so it must free it; with no error the pointer is null and this
    // does nothing.
    sqlite3_free(err);
  }
  // Gives the first column of the first row. Numbers arrive as text, a NULL value becomes "NULL",
  // and a query without rows gives an empty string.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(st, 0);
      // The copy has to be made before the finalize, which invalidates the pointer.
      out = p ? reinterpret_cast<const char*>(p) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
  // Inserts n rows in one transaction (fast setup for large tables).
  void Fill(int n, const std::string& text) {
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO transcripts (created_at, text, words, duration_ms) "
                       "VALUES ('2025-01-01T00:00:00Z', ?, 1, 10)",
                       -1, &st, nullptr);
    for (int i = 0; i < n; i++) {
      sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A statement must be reset before it can run again for the next row.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

// The fixed time and duration let tests compare whole rows and exact JSON. Insert assigns the ID,
// so none is set here.
Transcript Row(std::string text, int64_t words = 1, std::optional<std::string> audio = {}) {
  Transcript t;
  t.CreatedAt = "2025-03-14T08:05:09Z";
  t.Text = std::move(text);
  t.Words = words;
  t.DurationMS = 1234;
  t.AudioPath = std::move(audio);
  return t;
}

// googletest builds a new fixture for each test, so each starts with an empty temporary folder.
// Stores opened one after another within a test share the same database file and recordings
// folder.
class StoreTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.dir = tmp_ / "data";
    // Short, so that the locked-database test ends quickly; its lower bound of 150 ms depends on
    // this value.
    o.busy_timeout = 200ms;
    return o;
  }
  // A failed Init is recorded as a test failure and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<Store> Open() {
    auto s = Store::Init(Opts());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string DbPath() { return tmp_ / "data/murmel.db"; }
  std::string Rec(const std::string& name) { return tmp_ / ("data/recordings/" + name); }
  // Ages a file by moving its last write time back, so a 25 hour old recording needs no waiting.
  // The content is only a stub, not a playable WAV.
  std::string MakeRecording(const std::string& name, std::chrono::hours age) {
    fs::create_directories(tmp_ / "data/recordings");
    WriteFile(Rec(name), "RIFF");
    fs::last_write_time(Rec(name), fs::file_time_type::clock::now() - age);
    return Rec(name);
  }
  // Keeps the order in which List returns the rows. A failed List is recorded and gives an empty
  // vector.
  std::vector<std::string> Texts(Store& s, std::string_view q, int64_t limit = 0) {
    auto rows = s.List(q, limit);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.Text);
    }
    return out;
  }

  // As a fixture member it outlives the stores and raw connections that are local to a test body.
  TempDir tmp_;
};

TEST_F(StoreTest, InitCreatesTheSchemaInWalModeAndStampsVersion1) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path(), DbPath());
  Raw raw(DbPath());
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
  // WAL mode is recorded in the database file, which is why a separate connection sees it too.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // SQLite keeps the statement's text as it was written, so even a change of spacing in the schema
  // fails here.
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name = 'transcripts'"),
            "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, text TEXT "
            "NOT NULL, words INTEGER NOT NULL, duration_ms INTEGER NOT NULL, audio_path TEXT)");
  // An INTEGER PRIMARY KEY is the table's own row id and needs no separate index.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "0");
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close()) << "second close";
  EXPECT_TRUE(Is(s->Insert(Row("x")).error(), ErrClosed()));
  EXPECT_TRUE(Is(s->List("", 0).error(), ErrClosed()));
}

// Versions below 1 are raised to 1, and 0 is what SQLite reports for a file never stamped. A
// higher version such as 7 stays, so opening a newer file does not mark it as older.
TEST_F(StoreTest, ExistingVersionsAreStampedOrKept) {
  for (auto [before, after] : {std::pair{"0", "1"}, std::pair{"-3", "1"}, std::pair{"7", "7"}}) {
    fs::remove_all(tmp_ / "data");
    fs::create_directories(tmp_ / "data");
    {
      Raw raw(DbPath());
      raw.Exec(std::string("PRAGMA user_version = ") + before);
    }
    auto s = Open();
    ASSERT_TRUE(s);
    // Closes the store before the version is read back through a fresh connection.
    s.reset();
    EXPECT_EQ(Raw(DbPath()).Text("PRAGMA user_version"), after) << before;
  }
}

TEST_F(StoreTest, InsertGetDeleteStats) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto empty = s->Stats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Stats{0, 0}));

  Transcript a = Row("first words here", 3, "/r/a.wav");
  a.ID = 999;  // ignored
  auto id1 = s->Insert(a);
  auto id2 = s->Insert(Row("second", 1));
  ASSERT_TRUE(id1.ok() && id2.ok());
  EXPECT_EQ(*id1, 1);
  EXPECT_EQ(*id2, 2);

  auto got = s->Get(*id1);
  ASSERT_TRUE(got.ok());
  a.ID = 1;
  EXPECT_EQ(*got, a);
  EXPECT_EQ(ToJSON(*got).dump(),
            R"({"id":1,"createdAt":"2025-03-14T08:05:09Z","text":"first words here","words":3,)"
            R"("durationMs":1234,"audioPath":"/r/a.wav"})");
  // A row without audio leaves the audioPath key out altogether instead of writing null.
  EXPECT_EQ(
      ToJSON(*s->Get(*id2)).dump(),
      R"({"id":2,"createdAt":"2025-03-14T08:05:09Z","text":"second","words":1,"durationMs":1234})");
  EXPECT_EQ(ToJSON(*s->Stats()).dump(), R"({"recordings":2,"words":4})");

  EXPECT_FALSE(s->Delete(*id1));
  EXPECT_TRUE(Is(s->Delete(*id1), ErrNotFound()));
  EXPECT_EQ(s->Delete(*id1).message(), "transcript not found");
  EXPECT_TRUE(Is(s->Get(*id1).error(), ErrNotFound()));
  EXPECT_TRUE(Is(s->Get(-5).error(), ErrNotFound()));
  // Of 2 rows with 3 + 1 words, the second remains: 1 recording, 1 word.
  EXPECT_EQ(*s->Stats(), (Stats{1, 1}));
}

TEST_F(StoreTest, SearchFollowsLikeWithLiteralWildcards) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (const char* t : {"Hello world", "we paid 50% upfront", "50 dollars", "a_b test", "axb test",
                        "back\\slash", "\xc3\x84rger", "\xc3\xa4rger", "two  spaces", "100%"}) {
    ASSERT_TRUE(s->Insert(Row(t)).ok());
  }
  using V = std::vector<std::string>;
  struct Case {
    std::string q;
    V want;  // newest first
  };
  // With its wildcard left unescaped, "50%" would also find "50 dollars", and "a_b" would also
  // find "axb test".
  const Case cases[] = {
      {"50%", {"we paid 50% upfront"}},
      {"%", {"100%", "we paid 50% upfront"}},
      {"a_b", {"a_b test"}},
      {"_", {"a_b test"}},
      {"hello", {"Hello world"}},
      {"WORLD", {"Hello world"}},
      {"\xc3\xa4rger", {"\xc3\xa4rger"}},  // outside A-Z only the same case matches
      {"back\\slash", {"back\\slash"}},
      {"\\", {"back\\slash"}},
      {"two  spaces", {"two  spaces"}},
      {" spaces", {"two  spaces"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(*s, c.q), c.want) << c.q;
  EXPECT_EQ(Texts(*s, "").size(), 10u);
  EXPECT_EQ(Texts(*s, "").front(), "100%") << "newest first";
  // The backslash is doubled, % and _ each get a backslash in front, and the whole is wrapped in
  // bare % signs so that it matches anywhere in the text.
  EXPECT_EQ(LikePattern("a\\%_b"), "%a\\\\\\%\\_b%");
  auto none = s->List("nothing like it", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, Limits) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
  }
  // One row more than 5000, so that a limit of 5000 visibly cuts the list. The temporary
  // connection closes at the end of this statement.
  Raw(DbPath()).Fill(5001, "row");
  auto s = Open();
  ASSERT_TRUE(s);
  // Zero and negative limits both fall back to 100 rows, while a limit above the table's size
  // returns all 5001.
  EXPECT_EQ(Texts(*s, "", 0).size(), 100u);
  EXPECT_EQ(Texts(*s, "", -1).size(), 100u);
  EXPECT_EQ(Texts(*s, "row", 3).size(), 3u);
  EXPECT_EQ(Texts(*s, "", 5000).size(), 5000u);
  EXPECT_EQ(Texts(*s, "", 100000).size(), 5001u);
  EXPECT_EQ(*s->Stats(), (Stats{5001, 5001}));
}

TEST_F(StoreTest, AwkwardTextsRoundTrip) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string planes;
  for (char32_t plane = 0; plane <= 16; plane++) {
    for (char32_t cp : {plane << 16 | 0x41, plane << 16 | 0xFFFD}) {
      if (cp >= 0xD800 && cp < 0xE000) continue;
      AppendUTF8(planes, cp);
    }
  }
  AppendUTF8(planes, 0x10FFFD);
  std::string controls;
  // Starts at 1, which leaves the NUL character out.
  for (int c = 1; c < 0x20; c++) controls += static_cast<char>(c);
  controls += '\x7f';
  std::string big;
  while (big.size() < (1u << 20)) big += "ein langer Satz \xe2\x80\x94 with words, ";
  const std::string texts[] = {planes, controls, big, "", "'); DROP TABLE transcripts; --"};
  for (const auto& t : texts) {
    // The text doubles as audio path, so both columns are tested; the empty string must come back
    // as a present, empty path, not as none.
    auto id = s->Insert(Row(t, 7, t));
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto got = s->Get(*id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Text, t);
    EXPECT_EQ(got->AudioPath, t);
  }
  // Characters 0x06 to 0x0F, tab and newline among them, occur in this order only in the controls
  // text.
  auto rows = s->List(controls.substr(5, 10), 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).Text, controls);
  EXPECT_EQ(*s->Stats(), (Stats{5, 35}));
}

TEST_F(StoreTest, DamagedFileFailsWithWhatToDoAndIsLeftAlone) {
  // A real history, its pages truncated after the first two.
  {
    auto s = Open();
    ASSERT_TRUE(s);
    Raw(DbPath()).Fill(2000, std::string(200, 'x'));
    // When the last connection closes, SQLite moves the WAL's content into the main file; only
    // then does reading that file alone give the whole database.
    ASSERT_FALSE(s->Close());
  }
  const std::string whole = ReadFile(DbPath());
  ASSERT_GT(whole.size(), 8192u);
  std::string junk;
  for (int i = 0; i < 500; i++) junk += "this is not a database, it is a shopping list. ";
  const std::pair<std::string, const char*> cases[] = {
      {junk, "file is not a database"},
      {whole.substr(0, 8192), "malformed"},
  };
  for (const auto& [bytes, cause] : cases) {
    SCOPED_TRACE(cause);
    // A leftover WAL could supply pages of the earlier database and hide the damage. Removing a
    // file that is not there is no error.
    fs::remove(DbPath() + "-wal");
    fs::remove(DbPath() + "-shm");
    WriteFile(DbPath(), bytes);
    auto s = Store::Init(Opts());
    ASSERT_FALSE(s.ok());
    const std::string text = s.error().message();
    EXPECT_NE(text.find("the history database " + DbPath() + " is damaged ("), std::string::npos)
        << text;
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_NE(text.find("Move it aside, for example rename it to murmel.db.damaged, and start "
                        "murmel again: it then starts with an empty history and the old file "
                        "stays for recovery"),
              std::string::npos)
        << text;
    EXPECT_EQ(ReadFile(DbPath()), bytes);
  }
}

TEST_F(StoreTest, FolderThatCannotBeMadeFailsInit) {
  WriteFile(tmp_ / "data", "a file where the folder should be");
  auto s = Store::Init(Opts());
  ASSERT_FALSE(s.ok());
#ifdef _WIN32
  // The system's text differs between Windows versions (and wine): the folder is named.
  EXPECT_NE(s.error().message().find("mkdir " + (tmp_ / "data")), std::string::npos)
      << s.error().message();
#else
  EXPECT_NE(s.error().message().find("Not a directory"), std::string::npos) << s.error().message();
#endif
}

TEST_F(StoreTest, LockedDatabaseFailsAfterTheBusyTimeoutAndLosesNothing) {
  fs::create_directories(tmp_ / "data");
  Raw other(DbPath());
  other.Exec(
      "CREATE TABLE transcripts (id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, text TEXT NOT "
      "NULL, words INTEGER NOT NULL, duration_ms INTEGER NOT NULL, audio_path TEXT)");
  other.Fill(3, "kept");
  // The file is still in rollback-journal mode, where an exclusive transaction shuts out readers
  // as well, so Init cannot even read it.
  other.Exec("BEGIN EXCLUSIVE");
  auto start = std::chrono::steady_clock::now();
  auto s = Store::Init(Opts());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("database is locked"), std::string::npos)
      << s.error().message();
  // Less than the configured 200 ms, to leave some slack in the timing.
  EXPECT_GE(waited, 150ms) << "waited for the busy timeout";
  other.Exec("COMMIT");
  EXPECT_EQ(other.Text("SELECT count(*) FROM transcripts WHERE text = 'kept'"), "3");

  // Once the lock is gone the same file opens; a writer holding it later makes only that
  // statement fail.
  auto ok = Store::Init(Opts());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Takes the write lock only. The successful Init has switched the file to WAL, so List still
  // reads while Insert runs into the timeout.
  other.Exec("BEGIN IMMEDIATE");
  auto id = (*ok)->Insert(Row("blocked"));
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("database is locked"), std::string::npos);
  EXPECT_EQ(Texts(**ok, "").size(), 3u) << "readers still work in WAL mode";
  other.Exec("COMMIT");
  EXPECT_TRUE((*ok)->Insert(Row("later")).ok());
  // The 3 kept rows and "later", one word each; the blocked insert left nothing behind.
  EXPECT_EQ(*(*ok)->Stats(), (Stats{4, 4}));
}

TEST_F(StoreTest, ConcurrentCallersShareTheOneConnection) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        if (!s->Insert(Row("thread " + std::to_string(t), 2)).ok()) failures++;
        if (!s->List("thread", 10).ok()) failures++;
        if (!s->Stats().ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 50 inserts each make 200 rows, and at 2 words a row 400 words.
  EXPECT_EQ(*s->Stats(), (Stats{200, 400}));
}

TEST_F(StoreTest, SweepClearsDanglingPathsAndDeletesOldOrphans) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    // No recordings folder exists yet, which counts as nothing to check and not as a problem.
    EXPECT_EQ(s->LastSweep().FilesChecked, 0);
    EXPECT_TRUE(s->LastSweep().Warnings.empty());
    ASSERT_TRUE(s->Insert(Row("kept audio", 2, MakeRecording("kept.wav", 48h))).ok());
    ASSERT_TRUE(s->Insert(Row("deleted by hand", 3, Rec("gone.wav"))).ok());
    // The path names odd.wav with a doubled slash and a "." step. The file, 48 hours old, survives
    // only if paths are normalized before they are compared.
    ASSERT_TRUE(s->Insert(Row("odd spelling", 2, tmp_ / "data//recordings/./odd.wav")).ok());
    ASSERT_TRUE(s->Insert(Row("case", 1, MakeRecording("Case.WAV", 48h))).ok());
  }
  MakeRecording("odd.wav", 48h);
  // No row names this exact spelling, so it is kept only because the comparison with "Case.WAV"
  // ignores case.
  MakeRecording("case.wav", 48h);  // a different file on Linux, protected by the row's path
  // This file and the next lie an hour to either side of the 24 hour limit: the older is deleted,
  // the younger kept.
  MakeRecording("orphan-old.wav", 25h);
  MakeRecording("orphan-young.wav", 23h);
  MakeRecording("SHOUTING.WAV", 25h);
  MakeRecording("notes.txt", 100h);
  MakeRecording("noext", 100h);
  // A folder is neither counted nor deleted, even with a .wav name.
  fs::create_directories(Rec("folder.wav"));

  // Init itself runs the sweep, and LastSweep returns what it found.
  auto s = Open();
  ASSERT_TRUE(s);
  SweepResult r = s->LastSweep();
  EXPECT_TRUE(r.Warnings.empty()) << ::testing::PrintToString(r.Warnings);
  EXPECT_EQ(r.DanglingPathsCleared, 1);
#ifdef _WIN32
  EXPECT_EQ(r.FilesChecked, 6);  // "Case.WAV" and "case.wav" name one file on Windows
#else
  EXPECT_EQ(r.FilesChecked, 7);  // kept, odd, Case, case, orphan-old, orphan-young, SHOUTING
#endif
  EXPECT_EQ(r.OrphansDeleted, 2);
  for (const char* gone : {"orphan-old.wav", "SHOUTING.WAV"})
    EXPECT_FALSE(fs::exists(Rec(gone))) << gone;
  for (const char* kept : {"kept.wav", "odd.wav", "Case.WAV", "case.wav", "orphan-young.wav",
                           "notes.txt", "noext", "folder.wav"}) {
    EXPECT_TRUE(fs::exists(Rec(kept))) << kept;
  }
  auto rows = s->List("deleted by hand", 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Only the path is cleared; the transcript row stays.
  EXPECT_EQ(rows->at(0).AudioPath, std::nullopt);
  EXPECT_EQ(ToJSON(rows->at(0)).count("audioPath"), 0u);
  EXPECT_EQ(s->Get(1)->AudioPath, Rec("kept.wav"));
}

TEST_F(StoreTest, SweepTurnsProblemsIntoWarnings) {
  auto s = Open();
  ASSERT_TRUE(s);
  WriteFile(tmp_ / "plain", "x");
  std::string under_file = tmp_ / "plain/a.wav";
  ASSERT_TRUE(s->Insert(Row("bad path", 2, under_file)).ok());

  // The recordings "folder" is a file.
  WriteFile(tmp_ / "data/recordings", "not a folder");
  SweepResult r = s->SweepRecordings(24h);
#ifdef _WIN32
  // Windows reports a path under a file as missing, not as an error: the row's path is
  // dangling there and cleared like any other.
  ASSERT_EQ(r.Warnings.size(), 1u) << ::testing::PrintToString(r.Warnings);
  EXPECT_EQ(r.Warnings[0].rfind("read recordings directory: ", 0), 0u) << r.Warnings[0];
#else
  // Row paths are inspected before the folder is read, which fixes the order of the two warnings.
  ASSERT_EQ(r.Warnings.size(), 2u) << ::testing::PrintToString(r.Warnings);
  EXPECT_EQ(r.Warnings[0], "inspect audio path " + Quote(under_file) + ": stat " + under_file +
                               ": Not a directory");
  EXPECT_EQ(r.Warnings[1].rfind("read recordings directory: ", 0), 0u) << r.Warnings[1];
  EXPECT_NE(r.Warnings[1].find("Not a directory"), std::string::npos) << r.Warnings[1];
  EXPECT_EQ(s->Get(1)->AudioPath, under_file) << "a path that cannot be inspected is kept";
#endif

  // Without a data folder.
  auto env_store = [&]() {
    const char* old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (tmp_ / "env").c_str(), 1);
    auto st = Store::Init(Options{});
    const char* home = getenv("HOME");
    // Copied, because changing the environment may invalidate the pointer getenv returned.
    std::string saved_home = home ? home : "";
    // Unset only after Init has succeeded, so the sweep has to work out the folder again and fails
    // at that.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    SweepResult res;
    if (st.ok()) res = (*st)->SweepRecordings(24h);
    // Put back before the check below. A variable that was not set at the start simply stays
    // unset.
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    if (home) setenv("HOME", saved_home.c_str(), 1);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return res;
  }();
#ifdef _WIN32
  EXPECT_EQ(env_store.Warnings,
            std::vector<std::string>{"resolve recordings directory: LOCALAPPDATA is not set"});
#else
  EXPECT_EQ(env_store.Warnings,
            std::vector<std::string>{
                "resolve recordings directory: neither XDG_DATA_HOME nor HOME is set"});
#endif

  ASSERT_FALSE(s->Close());
  // The recordings folder is still a plain file, yet there is a single warning: the sweep ends as
  // soon as the audio paths cannot be read.
  EXPECT_EQ(s->SweepRecordings(24h).Warnings,
            std::vector<std::string>{"read audio paths: database is closed"});
}

}  // namespace
}  // namespace murmel::store

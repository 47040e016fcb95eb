// murmel-history-fill: a history of many rows for the end-to-end suite and the page benchmarks.
//
//   murmel-history-fill <data folder> <rows>
//
// The database is created by the history store itself (schema, version stamp, connection
// settings), then the rows are added with the store's own insert statement in one transaction
// (the store commits each insert on its own, which would take minutes for 100,000 rows).
//
// The rows are the same on every run: sentences drawn from a small vocabulary, ids in order,
// one row every 17 minutes from 2025-06-01T08:00:00Z on, so the newest row has the highest id.
// Row i (1-based) also carries, for searches whose answers differ letter by letter:
// - "harbour lights" when i is a multiple of 37,
// - "harbor" when i is a multiple of 11 (so "harbo" matches both, "harbou" only the first),
// - an Arabic sentence instead of English when i is a multiple of 97.
// Prints nothing; exit status 1 with a message on failure.
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <random>
#include <string>

#include "store/store.h"

namespace {

constexpr const char* kInsert =
    "INSERT INTO transcripts (created_at, text, words, duration_ms, audio_path) "
    "VALUES (?, ?, ?, ?, NULL)";

constexpr const char* kWords[] = {
    "the",     "meeting", "notes",    "we",        "should",   "send",      "a",       "quick",
    "reply",   "to",      "everyone", "about",     "tomorrow", "morning",   "and",     "then",
    "review",  "budget",  "for",      "next",      "quarter",  "please",    "remind",  "me",
    "call",    "Sara",    "after",    "lunch",     "draft",    "proposal",  "looks",   "good",
    "but",     "numbers", "need",     "work",      "ship",     "release",   "on",      "Friday",
    "invoice", "client",  "is",       "late",      "again",    "schedule",  "dentist", "at",
    "three",   "pick",    "up",       "groceries", "milk",     "bread",     "coffee",  "beans",
    "project", "update",  "went",     "well",      "thanks",   "everybody", "for",     "help"};

constexpr const char* kArabic = "مرحبا بكم في الميناء، نلتقي صباح الغد لمراجعة الملاحظات";

int Fail(const std::string& text) {
  std::fprintf(stderr, "murmel-history-fill: %s\n", text.c_str());
  return 1;
}

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Sentence(std::mt19937& rng, int64_t i) {
  if (i % 97 == 0) return kArabic;
  const int n = static_cast<int>(std::size(kWords));
  std::uniform_int_distribution<int> len(6, 40);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::string text;
  const int words = len(rng);
  for (int w = 0; w < words; w++) {
    if (!text.empty()) text += ' ';
    text += kWords[pick(rng)];
  }
  if (i % 37 == 0) text += " by the harbour lights";
  if (i % 11 == 0) text += " near the harbor";
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + '.';
}

int64_t WordCount(const std::string& text) {
  int64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ';
    if (!space && !in_word) n++;
    in_word = !space;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: murmel-history-fill <data folder> <rows>");
  const std::string dir = argv[1];
  const long long rows = std::atoll(argv[2]);
  if (rows < 0) return Fail("rows must be 0 or more");

  {
    murmel::store::Options opts;
    opts.dir = dir;
    auto s = murmel::store::Store::Init(opts);
    if (!s.ok()) return Fail(s.error().message());
    if (auto err = (*s)->Close()) return Fail(err.message());
  }

  sqlite3* db = nullptr;
  const std::string path = dir + "/" + murmel::store::kFileName;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Fail("open " + path + ": " + msg);
  }
  sqlite3_stmt* st = nullptr;
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return Fail(msg);
  };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("begin");
  if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");

  std::mt19937 rng(20251214);
  const std::time_t start = 1748764800;  // 2025-06-01T08:00:00Z
  for (int64_t i = 1; i <= rows; i++) {
    const std::string created = Rfc3339(start + i * 17 * 60);
    const std::string text = Sentence(rng, i);
    // 0.4 to 60 s, so both duration forms show ("950 ms", "12.3 sec").
    const int64_t duration = 400 + (i * 7919) % 59600;
    sqlite3_bind_text(st, 1, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, WordCount(text));
    sqlite3_bind_int64(st, 4, duration);
    if (sqlite3_step(st) != SQLITE_DONE) return fail("insert row " + std::to_string(i));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  st = nullptr;
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  if (sqlite3_close(db) != SQLITE_OK) return Fail("close " + path);
  return 0;
}

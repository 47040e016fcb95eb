// History store with 100,000 rows of dictation-like text (20-80 words from a fixed word list,
// fixed seed). Each benchmark times every call and reports the median and the 95th percentile
// per call as counters (median_ms, p95_ms); nothing is asserted.
//
// The "fts_prefilter" variants measure an experiment, not the shipped query: a trigram FTS5
// index used only to narrow the rows before the very same LIKE runs on them, so the results
// stay exactly those of the plain LIKE (checked once at set-up).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/report.h"

namespace {

using Clock = std::chrono::steady_clock;
using murmel::store::Store;
using murmel::store::Transcript;

constexpr int kRows = 100000;
constexpr const char* kCommonWord = "the";
constexpr const char* kRareWord = "quetzal";  // in about 0.05% of the rows

const char* const kWords[] = {
    "the",          "and",       "to",       "of",          "a",        "in",       "that",
    "is",           "it",        "for",      "we",          "you",      "this",     "on",
    "with",         "be",        "have",     "are",         "not",      "as",       "at",
    "so",           "but",       "they",     "can",         "will",     "just",     "meeting",
    "project",      "tomorrow",  "email",    "send",        "please",   "thanks",   "report",
    "draft",        "review",    "team",     "client",      "budget",   "deadline", "schedule",
    "update",       "call",      "notes",    "Monday",      "Friday",   "morning",  "afternoon",
    "question",     "answer",    "idea",     "plan",        "next",     "week",     "last",
    "first",        "second",    "also",     "maybe",       "probably", "think",    "know",
    "need",         "want",      "make",     "sure",        "remember", "buy",      "milk",
    "bread",        "coffee",    "doctor",   "appointment", "kids",     "school",   "pick",
    "up",           "around",    "five",     "o'clock",     "okay",     "right",    "yes",
    "no",           "well",      "actually", "really",      "quite",    "about",    "from",
    "there",        "their",     "would",    "could",       "should",   "because",  "before",
    "after",        "while",     "during",   "until",       "invoice",  "numbers",  "quarter",
    "sales",        "marketing", "design",   "code",        "bug",      "fix",      "release",
    "version",      "server",    "database", "backup",      "password", "document", "slide",
    "presentation", "feedback",  "summary",  "decision",    "priority", "risk",     "issue",
    "ticket",       "customer",  "support",
};

std::string MakeText(std::mt19937& rng) {
  // A rough Zipf shape: early words are far more common.
  std::uniform_int_distribution<int> len(20, 80);
  std::uniform_real_distribution<double> u(0, 1);
  const int n = static_cast<int>(std::size(kWords));
  std::string text;
  int words = len(rng);
  for (int i = 0; i < words; i++) {
    int idx = static_cast<int>(std::pow(u(rng), 2.2) * n);
    if (!text.empty()) text += ' ';
    text += kWords[std::min(idx, n - 1)];
  }
  if (u(rng) < 0.0005) text += std::string(" ") + kRareWord;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  text += '.';
  return text;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  sqlite3* fts = nullptr;  // a second connection for the prefilter experiment

  Fixture() {
    char tmpl[] = "/tmp/murmel-store-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    {
      murmel::store::Options o;
      o.dir = dir;
      auto s = Store::Init(o);
      if (!s.ok()) Die(s.error().message());
      if (murmel::Error e = (*s)->Close()) Die(e.message());
    }
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/murmel.db").c_str(), &db);
    Exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO transcripts (created_at, text, words, duration_ms) "
                       "VALUES ('2025-03-14T08:05:09Z', ?, ?, ?)",
                       -1, &st, nullptr);
    std::mt19937 rng(1234);
    for (int i = 0; i < kRows; i++) {
      std::string text = MakeText(rng);
      sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, std::count(text.begin(), text.end(), ' ') + 1);
      sqlite3_bind_int64(st, 3, 1000 + i % 60000);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
    // The experiment's index lives in the same file but is unknown to the store's statements.
    Exec(db,
         "CREATE VIRTUAL TABLE fts USING fts5(text, content='transcripts', content_rowid='id', "
         "tokenize='trigram')");
    Exec(db, "INSERT INTO fts(fts) VALUES('rebuild')");
    sqlite3_close(db);

    murmel::store::Options o;
    o.dir = dir;
    auto s = Store::Init(o);
    if (!s.ok()) Die(s.error().message());
    store = std::move(*s);
    sqlite3_open((dir + "/murmel.db").c_str(), &fts);
  }
  ~Fixture() {
    sqlite3_close(fts);
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void Die(const std::string& msg) {
    std::fprintf(stderr, "store_bench: %s\n", msg.c_str());
    std::exit(1);
  }
  static void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(err ? err : sql);
  }

  // The same LIKE as the store, with the rows narrowed by the trigram index first (queries of
  // three or more characters only; shorter ones cannot use it and scan as before).
  std::vector<int64_t> PrefilteredIDs(const std::string& query, int limit) {
    const std::string pattern = murmel::store::LikePattern(query);
    const char* sql =
        "SELECT id FROM transcripts WHERE id IN (SELECT rowid FROM fts WHERE fts MATCH ?) "
        "AND text LIKE ? ESCAPE '\\' ORDER BY id DESC LIMIT ?";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(fts, sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(fts));
    // A phrase query of the text itself: every row containing the text (in any letter case)
    // contains all its trigrams.
    std::string phrase = "\"";
    for (char c : query) {
      if (c == '"') phrase += '"';
      phrase += c;
    }
    phrase += "\"";
    sqlite3_bind_text(st, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, limit);
    std::vector<int64_t> ids;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(fts));
    sqlite3_finalize(st);
    return ids;
  }
};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Fixture& F() {
  static Fixture f;
  return f;
}

void Report(benchmark::State& state, const char* name, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters[std::string(name) + "_median_ms"] = ms[ms.size() / 2];
  state.counters[std::string(name) + "_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Wall time per call, and the calling thread's CPU time per call (the figure that stays
// meaningful when other work shares the machine).
template <typename Fn>
void Timed(benchmark::State& state, Fn fn) {
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = ThreadCpuMs();
    fn();
    cpu.push_back(ThreadCpuMs() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Report(state, "wall", wall);
  Report(state, "cpu", cpu);
}

// The store's own list statement on a separate connection, with connection settings that do
// not change results: default, the file memory-mapped (no read() per page), or a page cache
// large enough for the whole table.
void BM_RawLike(benchmark::State& state, std::string query, const char* pragma) {
  sqlite3* db = nullptr;
  sqlite3_open((F().dir + "/murmel.db").c_str(), &db);
  if (pragma != nullptr) Fixture::Exec(db, pragma);
  const char* sql =
      "SELECT id, created_at, text, words, duration_ms, audio_path FROM transcripts "
      "WHERE text LIKE ? ESCAPE '\\' ORDER BY id DESC LIMIT ?";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  const std::string pattern = murmel::store::LikePattern(query);
  size_t rows = 0;
  Timed(state, [&] {
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, 200);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) rows++;
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}

// Stats() with an index on words (the totals can then be read from the small index instead of
// every table page). The index is dropped again afterwards.
void BM_StatsWithWordsIndex(benchmark::State& state) {
  Fixture::Exec(F().fts, "CREATE INDEX bench_words ON transcripts(words)");
  Store& s = *F().store;
  Timed(state, [&] {
    auto r = s.Stats();
    if (!r.ok()) Fixture::Die(r.error().message());
  });
  Fixture::Exec(F().fts, "DROP INDEX bench_words");
}

void BM_List(benchmark::State& state, std::string query) {
  Store& s = *F().store;
  size_t rows = 0;
  Timed(state, [&] {
    auto r = s.List(query, 200);
    if (!r.ok()) Fixture::Die(r.error().message());
    rows = r->size();
  });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListPrefiltered(benchmark::State& state, std::string query) {
  // Results must be exactly those of the shipped query.
  auto plain = F().store->List(query, 200);
  std::vector<int64_t> want;
  for (const auto& t : *plain) want.push_back(t.ID);
  if (F().PrefilteredIDs(query, 200) != want) Fixture::Die("prefilter changed the result");
  size_t rows = 0;
  Timed(state, [&] { rows = F().PrefilteredIDs(query, 200).size(); });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Stats(benchmark::State& state) {
  Store& s = *F().store;
  Timed(state, [&] {
    auto r = s.Stats();
    if (!r.ok()) Fixture::Die(r.error().message());
  });
}

void BM_Insert(benchmark::State& state) {
  Store& s = *F().store;
  std::mt19937 rng(99);
  Transcript t;
  t.CreatedAt = "2025-03-14T08:05:09Z";
  t.DurationMS = 4200;
  Timed(state, [&] {
    t.Text = MakeText(rng);
    t.Words = std::count(t.Text.begin(), t.Text.end(), ' ') + 1;
    auto r = s.Insert(t);
    if (!r.ok()) Fixture::Die(r.error().message());
  });
}

BENCHMARK_CAPTURE(BM_List, all, std::string(""))->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_List, common_word, std::string(kCommonWord))
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_List, rare_word, std::string(kRareWord))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_List, no_match, std::string("zebra crossing"))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPrefiltered, common_word, std::string(kCommonWord))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPrefiltered, rare_word, std::string(kRareWord))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPrefiltered, no_match, std::string("zebra crossing"))
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLike, rare_word_default, std::string(kRareWord), nullptr)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLike, rare_word_mmap, std::string(kRareWord),
                  "PRAGMA mmap_size = 268435456")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLike, rare_word_cache64m, std::string(kRareWord),
                  "PRAGMA cache_size = -65536")
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stats)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsWithWordsIndex)->Iterations(100)->Unit(benchmark::kMillisecond);
// Each insert commits (and syncs the write-ahead log) on its own, as the dictation pipeline does.
BENCHMARK(BM_Insert)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

// The console output as usual, and each benchmark's median wall time per call as a row of the
// summary table.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("wall_median_ms");
      if (r.run_type != Run::RT_Iteration || it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      murmel::bench::Figure(name + ", per call", it->second.value, "ms")
          .WithNote("median of " + std::to_string(r.iterations) + ", " +
                    std::to_string(kRows / 1000) + "k rows")
          .Report();
    }
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

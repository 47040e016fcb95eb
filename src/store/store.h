// The transcript history: one SQLite database murmel.db in the data folder, table
// `transcripts`, schema version 1 in `user_version`. Opening it also sweeps the recordings
// folder once (audio paths whose files are gone are cleared; old WAV files no row names are
// deleted).
//
// One connection, guarded by one mutex: statements from different threads run one after
// another. Every operation reads its result set to the end before the next statement runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

struct sqlite3;

namespace murmel::store {

// One history row. JSON (for the page): id, createdAt, text, words, durationMs and audioPath
// (left out when absent).
struct Transcript {
  int64_t ID = 0;
  std::string CreatedAt;  // UTC, RFC 3339 to the second with "Z"
  std::string Text;
  int64_t Words = 0;
  int64_t DurationMS = 0;
  std::optional<std::string> AudioPath;

  bool operator==(const Transcript&) const = default;
};

// Totals. JSON: recordings, words.
struct Stats {
  int64_t Recordings = 0;
  int64_t Words = 0;
  bool operator==(const Stats&) const = default;
};

// Outcome of a recordings sweep (not sent to the page).
struct SweepResult {
  int64_t FilesChecked = 0;
  int64_t OrphansDeleted = 0;
  int64_t DanglingPathsCleared = 0;
  std::vector<std::string> Warnings;  // in the order they arose
};

nlohmann::ordered_json ToJSON(const Transcript& t);
nlohmann::ordered_json ToJSON(const Stats& s);

// "transcript not found": Get and Delete of an id that does not exist (compare with Is()).
const Error& ErrNotFound();
// "database is closed": any operation after Close().
const Error& ErrClosed();

inline constexpr const char* kFileName = "murmel.db";
inline constexpr int kSchemaVersion = 1;
inline constexpr std::chrono::hours kSweepAge{24};

struct Options {
  // The data folder; empty resolves config::Dir().
  std::string dir;
  // How long a statement waits for locks held by other connections to the same file.
  std::chrono::milliseconds busy_timeout{5000};
  // The age after which an unreferenced recording is deleted by the sweep Init runs.
  std::chrono::nanoseconds sweep_age = kSweepAge;
};

class Store {
 public:
  // Creates the data folder, opens or creates the database (busy timeout, WAL), ensures the
  // schema, stamps version 1 when the version is 0 or less (a higher one is kept), then runs the
  // recordings sweep and keeps its result. On error no database stays open.
  // A damaged file ("file is not a database", "malformed") gives a text that names the file
  // and says what to do.
  static Result<std::unique_ptr<Store>> Init(const Options& opts = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database. Later operations fail with ErrClosed(); a second Close succeeds.
  Error Close();

  // Stores CreatedAt, Text, Words, DurationMS and AudioPath (ID is ignored); returns the new id.
  Result<int64_t> Insert(const Transcript& t);
  // Newest first. An empty query selects every row; otherwise a substring match on the text
  // (LIKE: A-Z match in any case, everything else exactly; %, _ and \ are literal). A limit of 0
  // or less means 100.
  Result<std::vector<Transcript>> List(std::string_view query, int64_t limit);
  Result<Transcript> Get(int64_t id);
  Result<store::Stats> Stats();
  Error Delete(int64_t id);

  // Clears audio paths whose file is gone and deletes *.wav files in <dir>/recordings that no row
  // names and whose modification time is at least `age` old. Never fails: problems become
  // warnings.
  SweepResult SweepRecordings(std::chrono::nanoseconds age);
  // The result of the sweep run by Init.
  SweepResult LastSweep() const;

  // The database file's path.
  const std::string& path() const { return path_; }

 private:
  static Result<std::unique_ptr<Store>> Open(const Options& opts, const std::string& dir,
                                             const std::string& path);
  Store(std::string dir, bool dir_given, std::string path, sqlite3* db);
  std::string dir_;
  bool dir_given_ = false;  // false: the sweep resolves config::Dir() afresh
  std::string path_;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;   // guarded by mu_; null once closed
  SweepResult last_sweep_;  // guarded by mu_
};

// LIKE pattern for a search text: \ -> \\, % -> \%, _ -> \_ (in this order), wrapped in %.
std::string LikePattern(std::string_view query);

}  // namespace murmel::store

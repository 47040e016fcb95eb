// The recordings sweep: forget audio paths whose files are gone, delete old recordings that no
// row names.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace murmel::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSweepRead =
    "SELECT id, audio_path FROM transcripts WHERE audio_path IS NOT NULL";
// Run once per dangling row, after the read has finished. It drops just the path; the row and its
// text stay in the history.
constexpr const char* kSweepClear = "UPDATE transcripts SET audio_path = NULL WHERE id = ?";

// Lexically cleaned and lower-cased, so database paths and folder entries compare independently
// of letter case and redundant separators.
std::string Normalize(std::string_view path) {
  std::string p(path);
#ifdef _WIN32
  // On Windows both separators name the same path, so a\b and a/b must compare equal. Elsewhere a
  // backslash is an ordinary file name character and is left alone.
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
#endif
  // Where file names are case-sensitive, two files that differ just in case share one key. If a
  // row names either of them, the sweep keeps both.
  return ToLower(CleanPath(p));
}

Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error::WithCode(std::string(op) + " " + path + ": " + ec.message(), ec.value());
}

// The last dot decides, in any letter case: "a.WAV" passes, "a.wav.tmp" and a name without a dot
// do not.
bool HasWavExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return ToLower(std::string_view(name).substr(dot)) == ".wav";
}

}  // namespace

// The database phase fills a set of referenced paths under the mutex, and the folder phase then
// works from that set without the lock, so slow file calls there do not hold up other operations.
// The age limit protects a fresh recording whose row is not stored yet.
SweepResult Store::SweepRecordings(std::chrono::nanoseconds age) {
  SweepResult res;
  auto warn = [&res](std::string text) { res.Warnings.push_back(std::move(text)); };

  std::string dir = dir_;
  if (!dir_given_) {
    auto d = config::Dir();
    if (!d) {
      warn("resolve recordings directory: " + d.error().message());
      return res;
    }
    dir = *d;
  }
  const std::string recordings = dir + "/recordings";

  // Database phase: collect the referenced paths and the dangling ids, then clear the latter
  // once the result set is closed.
  std::set<std::string> referenced;
  {
    // Held from the read through the last update, so no other operation on this store can change
    // or delete a row between finding its file gone and clearing its path.
    std::lock_guard lock(mu_);
    if (db_ == nullptr) {
      warn("read audio paths: " + ErrClosed().message());
      return res;
    }
    std::vector<int64_t> dangling;
    {
      auto st = sql::Stmt::Prepare(db_, kSweepRead);
      if (!st) {
        warn("read audio paths: " + st.error().message());
        return res;
      }
      for (;;) {
        auto row = st->Step();
        if (!row) {
          warn("read audio paths: " + row.error().message());
          break;
        }
        if (!*row) break;
        int64_t id = st->Int(0);
        std::string path = st->Text(1);
        std::error_code ec;
        (void)fs::status(path, ec);
        // A definite "no such file" is needed to forget a path. After another error, such as a
        // denied access, the file may still exist, so the path stays in its row, joins the
        // referenced set and is reported.
        if (ec == std::errc::no_such_file_or_directory) {
          dangling.push_back(id);
          continue;
        }
        referenced.insert(Normalize(path));
        if (ec) {
          warn("inspect audio path " + Quote(path) + ": " + FsError("stat", path, ec).message());
        }
      }
    }  // result set closed here
    for (int64_t id : dangling) {
      Error err;
      auto st = sql::Stmt::Prepare(db_, kSweepClear);
      if (!st) {
        err = st.error();
      } else {
        err = st->Bind(1, id);
        if (!err) err = st->Run();
      }
      // One failed update does not stop the others: it becomes a warning, and the count covers the
      // updates that succeeded.
      if (err) {
        warn("clear missing audio path for transcript " + std::to_string(id) + ": " +
             err.message());
      } else {
        res.DanglingPathsCleared++;
      }
    }
  }

  // Folder phase.
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  if (ec) {
    // A recordings folder that does not exist is a normal state with nothing to sweep, so it gives
    // no warning.
    if (ec != std::errc::no_such_file_or_directory) {
      warn("read recordings directory: " + FsError("open", recordings, ec).message());
    }
    return res;
  }
  // The listing is completed before the first delete, because removing files during iteration may
  // or may not affect what the iterator returns. It also means that a folder that cannot be read
  // to its end loses no file.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      warn("read recordings directory: " + FsError("read", recordings, ec).message());
      return res;
    }
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // has to be picked up here.
  if (ec) {
    warn("read recordings directory: " + FsError("read", recordings, ec).message());
    return res;
  }

  const auto cutoff = std::chrono::system_clock::now() - age;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::error_code tec;
    // The link itself is examined, not its target, so a symbolic link named x.wav is skipped like
    // a folder: neither counted nor deleted.
    auto type = entry.symlink_status(tec).type();
    if (tec || type != fs::file_type::regular || !HasWavExtension(name)) continue;
    res.FilesChecked++;
    std::string full = recordings + "/" + name;
    if (referenced.count(Normalize(full)) != 0) continue;
    std::error_code mec;
    auto mtime = fs::last_write_time(full, mec);
    if (mec) {
      warn("inspect recording " + Quote(full) + ": " + FsError("lstat", full, mec).message());
      continue;
    }
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared. With an age of 24 hours at noon, a file changed at noon yesterday
    // goes and one changed a minute later stays.
    auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified > cutoff) continue;
    std::error_code rec;
    if (!fs::remove(full, rec) || rec) {
      // A remove that returns false without an error means the file had already vanished. The
      // warning then needs a reason of its own, and the file is not counted as deleted.
      if (!rec) rec = std::make_error_code(std::errc::no_such_file_or_directory);
      warn("delete orphan recording " + Quote(full) + ": " +
           FsError("remove", full, rec).message());
      continue;
    }
    res.OrphansDeleted++;
  }
  return res;
}

}  // namespace murmel::store

// The model catalog and the one-at-a-time model downloader.
//
// The catalog is a fixed list of five whisper.cpp ggml models. Catalog() annotates each entry with
// whether a file of its name is on disk (modelscan), whether it is the configured model and
// whether it is being downloaded. The Manager fetches one entry at a time over HTTPS into the
// models folder, reports progress, verifies the file against the SHA-256 the source publishes in
// its entity tags, installs it by renaming and reports the outcome once through Done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "logfile/logfile.h"

namespace murmel::modelget {

// A catalog entry.
struct Item {
  std::string ID;        // stable identifier used by Start and Cancel
  std::string Name;      // display name
  std::string Note;      // one-sentence description
  std::string Filename;  // file name at the download source and on disk
  int64_t Size = 0;      // expected size in bytes (display and disk-full messages only)
  bool Multilingual = false;
  int Accuracy = 0;  // relative score, shown as a bar
  int Speed = 0;     // relative score, shown as a bar
  bool Installed = false;
  bool Active = false;       // the installed file is the configured model
  bool Downloading = false;  // this entry is the running download
  std::string Path;          // the found file, "" when not installed

  bool operator==(const Item&) const = default;
};
// All twelve keys in field order, "path" always present.
void to_json(nlohmann::json& j, const Item& it);
void to_json(nlohmann::ordered_json& j, const Item& it);

// The fixed catalog in display order, annotations all unset.
const std::vector<Item>& Entries();

// The public whisper.cpp ggml model repository; an entry's file name is appended unchanged.
inline constexpr const char* kBaseURL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// Sent while a download runs: at most one per progress interval, plus the first and the last.
struct Progress {
  std::string ID;
  int64_t Received = 0;  // bytes written so far
  int64_t Total = 0;     // announced length, 0 when the source announced none

  bool operator==(const Progress&) const = default;
};
void to_json(nlohmann::json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Progress& p);

// Sent once per download.
struct Done {
  std::string ID;
  std::string Status;  // "installed", "cancelled" or "error"
  std::string Path;    // the installed file; left out of the JSON when empty
  std::string Error;   // the user-facing message; left out of the JSON when empty

  bool operator==(const Done&) const = default;
};
void to_json(nlohmann::json& j, const Done& d);
void to_json(nlohmann::ordered_json& j, const Done& d);

// Both run on the download's worker thread; either may be empty.
struct Callbacks {
  std::function<void(const modelget::Progress&)> Progress;
  std::function<void(const modelget::Done&)> Done;
};

struct Options {
  // Where entries are fetched from (the file name is appended).
  std::string base_url = kBaseURL;
  // PEM file of trusted CAs used instead of the system's trust store (tests). TLS verification
  // is never switched off.
  std::string ca_file;
  std::chrono::milliseconds progress_interval{250};
  // Limit for the response headers after the request has been sent.
  std::chrono::milliseconds header_timeout{30000};
  // How long Shutdown waits for a running download to finish.
  std::chrono::milliseconds shutdown_wait{2000};
  // Pause after a failed rename of the finished file (3 attempts in all).
  std::chrono::milliseconds rename_pause{250};
};

class Manager {
 public:
  // log may be null; when set it must outlive the manager.
  Manager(logfile::Logger* log, Callbacks cb, Options opts = {});
  // Shuts down and waits for a worker that is still finishing.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the download of a catalog entry on a worker thread and returns at once. Refusals
  // (unknown id, already installed, closed, another download running, no models folder) are
  // returned here and produce no Done.
  Error Start(const std::string& id);
  // Cancels the running download if its id is `id`; otherwise does nothing.
  void Cancel(const std::string& id);
  // Refuses further downloads, cancels the running one and waits for it for a bounded time.
  void Shutdown();
  // The annotated catalog.
  std::vector<Item> Catalog() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The same operations on a manager that may be absent: Start then fails with "model downloader
// is not ready", Cancel and Shutdown do nothing, Catalog still works.
Error Start(Manager* m, const std::string& id);
void Cancel(Manager* m, const std::string& id);
void Shutdown(Manager* m);
std::vector<Item> Catalog(const Manager* m);

// Where a file of this name is installed in the scanned folders; "" when none.
std::string installedPath(const std::string& file_name);

}  // namespace murmel::modelget

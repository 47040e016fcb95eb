/*
 * Offers a fixed model catalog and runs at most one download at a time on a detached worker
 * thread. Start claims the single job slot in the shared State and launches the worker, which
 * calls download, turns its result into one Done and frees the slot. Cancel and Shutdown reach the
 * worker only through the stored cancel function, and Shutdown also waits on the stored signal.
 * The catalog view is rebuilt on each call from the settings, a scan of the model folders and the
 * id in the slot.
 */
#include "modelget/modelget.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/signal.h"
#include "base/text.h"
#include "base/try.h"
#include "config/config.h"
#include "modelget/download.h"
#include "modelscan/modelscan.h"

namespace murmel::modelget {

namespace {

// A template because plain json sorts its keys while ordered_json keeps the order written here;
// the to_json overloads below instantiate it for both.
template <typename J>
void ItemJSON(J& j, const Item& it) {
  j = J{{"id", it.ID},
        {"name", it.Name},
        {"note", it.Note},
        {"filename", it.Filename},
        {"size", it.Size},
        {"multilingual", it.Multilingual},
        {"accuracy", it.Accuracy},
        {"speed", it.Speed},
        {"installed", it.Installed},
        {"active", it.Active},
        {"downloading", it.Downloading},
        {"path", it.Path}};
}

template <typename J>
void ProgressJSON(J& j, const Progress& p) {
  j = J{{"id", p.ID}, {"received", p.Received}, {"total", p.Total}};
}

template <typename J>
void DoneJSON(J& j, const Done& d) {
  j = J{{"id", d.ID}, {"status", d.Status}};
  if (!d.Path.empty()) j["path"] = d.Path;
  if (!d.Error.empty()) j["error"] = d.Error;
}

// The configured model path; empty when the settings cannot be loaded.
std::string ConfiguredModel() {
  auto c = config::Load();
  return c.ok() ? c->ModelPath : std::string();
}

std::string LastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pointer leads into the static vector of Entries(), so it stays valid after the call. Ids are
// compared exactly, case included.
const Item* FindEntry(const std::string& id) {
  for (const Item& it : Entries()) {
    if (it.ID == id) return &it;
  }
  return nullptr;
}

// Declared early because Manager::Catalog needs it before its definition at the end.
std::vector<Item> CatalogFor(const std::string& running);

Result<std::string> modelsDir() {
  auto dir = TRY(config::Dir());
  return CleanPath(dir + "/models");
}

}  // namespace

void to_json(nlohmann::json& j, const Item& it) { ItemJSON(j, it); }
void to_json(nlohmann::ordered_json& j, const Item& it) { ItemJSON(j, it); }
void to_json(nlohmann::json& j, const Progress& p) { ProgressJSON(j, p); }
void to_json(nlohmann::ordered_json& j, const Progress& p) { ProgressJSON(j, p); }
void to_json(nlohmann::json& j, const Done& d) { DoneJSON(j, d); }
void to_json(nlohmann::ordered_json& j, const Done& d) { DoneJSON(j, d); }

const std::vector<Item>& Entries() {
  // Built once, on first use, and never changed. The three flags and the path stay unset here;
  // CatalogFor fills them in on copies.
  static const std::vector<Item> entries = {
      {"tiny.en", "Tiny (English)", "Fastest. Struggles with accents, names, and numbers.",
       "ggml-tiny.en.bin", 77704715, false, 87, 100, false, false, false, ""},
      {"base.en", "Base (English)", "Good default. Fast on CPU.", "ggml-base.en.bin", 147964211,
       false, 90, 81, false, false, false, ""},
      {"small", "Small", "Handles Arabic and other languages.", "ggml-small.bin", 487601967, true,
       91, 46, false, false, false, ""},
      {"large-v3-turbo-q5_0", "Large v3 Turbo (quantised)",
       "Large-model accuracy at a third of the size.", "ggml-large-v3-turbo-q5_0.bin", 574041195,
       true, 92, 41, false, false, false, ""},
      {"large-v3-turbo", "Large v3 Turbo", "Most accurate. Slowest on CPU.",
       "ggml-large-v3-turbo.bin", 1624555275, true, 92, 10, false, false, false, ""},
  };
  return entries;
}

// Compares only the last path element, ignoring case. List returns its results sorted by path, so
// with several copies the first path in that order is chosen, whatever folder was scanned first.
std::string installedPath(const std::string& file_name) {
  std::string want = ToLower(file_name);
  for (const auto& m : modelscan::List(modelscan::DirsFor(ConfiguredModel()))) {
    if (ToLower(LastElement(m.Path)) == want) return m.Path;
  }
  return "";
}

// ---- Manager ----

struct Manager::State {
  logfile::Logger* log = nullptr;
  Callbacks cb;
  Options opts;

  // Guards the job slot. An empty current means idle; current, cancel and done are set together by
  // Start and cleared together by run, so they must never be changed singly.
  std::mutex mu;
  std::string current;           // guarded by mu
  std::function<void()> cancel;  // guarded by mu
  std::optional<Signal> done;    // guarded by mu
  bool closed = false;           // guarded by mu

  // Worker threads still running (including their last callback), for the destructor.
  std::mutex workers_mu;
  std::condition_variable workers_cv;
  int workers = 0;

  // Returns a copy, so the caller can go on to scan folders without holding the lock.
  std::string currentID() {
    std::lock_guard lock(mu);
    return current;
  }
  void event(std::string_view name, std::initializer_list<logfile::Value> pairs) {
    logfile::Event(log, name, pairs);
  }
  void emitDone(const Done& d) {
    if (cb.Done) cb.Done(d);
  }
};

namespace {

// Body of the worker thread. The order at the end matters: store the outcome, free the slot, call
// Done, then fire the signal.
void run(const std::shared_ptr<Manager::State>& s, const Context& ctx,
         const std::function<void()>& cancel, const Signal& done_signal, const std::string& folder,
         const Item& entry) {
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> received{0};
  Done done{entry.ID, "", "", ""};

  TransferSettings ts;
  ts.base_url = s->opts.base_url;
  ts.ca_file = s->opts.ca_file;
  ts.progress_interval = s->opts.progress_interval;
  ts.header_timeout = s->opts.header_timeout;
  ts.rename_pause = s->opts.rename_pause;
  ts.log = s->log;
  ts.progress = s->cb.Progress;

  Transfer t = download(ctx, ts, folder, received, entry);
  // The failure with stage details takes precedence over the plain error. A cancellation can
  // arrive through either, and it is tested first so that a cancelled download is not reported as
  // an error.
  Error cause = t.failure ? t.failure->err : t.err;
  if (cause && Is(cause, Canceled())) {
    done.Status = "cancelled";
    s->event("model_download_cancelled", {"id", entry.ID, "bytes", received.load()});
  } else if (t.failure || t.err) {
    Described d = t.failure ? describe(*t.failure) : describe(t.err);
    done.Status = "error";
    done.Error = d.message;
    s->event("model_download_error", {"id", entry.ID, "stage", d.stage, "message", d.detail});
  } else {
    done.Status = "installed";
    done.Path = t.path;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    s->event("model_download_done", {"id", entry.ID, "bytes", t.bytes, "ms",
                                     static_cast<int64_t>(ms), "checksum", t.checksum});
  }

  // The outcome is already fixed in done, so cancelling the context here cannot change what is
  // reported.
  cancel();
  {
    // The slot is freed before the callback and the lock is not held during it. A Done callback
    // may thus read the catalog or start the next download without deadlocking or being refused as
    // busy.
    std::lock_guard lock(s->mu);
    s->current.clear();
    s->cancel = nullptr;
    s->done.reset();
  }
  s->emitDone(done);
  // Fired after the callback, so a Shutdown that picked up this signal also waits for Done to
  // return.
  done_signal.Fire();
}

}  // namespace

Manager::Manager(logfile::Logger* log, Callbacks cb, Options opts) : s_(std::make_shared<State>()) {
  s_->log = log;
  s_->cb = std::move(cb);
  s_->opts = std::move(opts);
}

Manager::~Manager() {
  Shutdown();
  // Shutdown may time out, or find the slot already cleared while the Done callback still runs.
  // This second wait has no limit and keeps the logger and callbacks in use only while the manager
  // exists. The destructor must not run on the worker thread, which would then wait for itself.
  std::unique_lock lock(s_->workers_mu);
  s_->workers_cv.wait(lock, [&] { return s_->workers == 0; });
}

Error Manager::Start(const std::string& id) {
  const Item* found = FindEntry(id);
  if (found == nullptr) return Error::New("unknown model " + Quote(id));
  Item entry = *found;
  auto folder = TRY(modelsDir());
  std::string existing = installedPath(entry.Filename);
  if (!existing.empty()) {
    return Error::New(entry.Name + " is already installed at " + existing);
  }

  Context ctx = Context::Background().WithCancel();
  std::function<void()> cancel = [ctx] { ctx.Cancel(); };
  Signal done_signal;
  {
    // Testing and claiming the slot under one lock keeps two simultaneous calls from both
    // starting. The folder scan above is done outside it, so other callers are not held up by disk
    // access.
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Error::New("model downloader is closed");
    if (!s_->current.empty()) return Error::New("another model is already downloading");
    s_->current = entry.ID;
    s_->cancel = cancel;
    s_->done = done_signal;
  }
  s_->event("model_download_start", {"id", entry.ID});

  {
    // Counted before the thread exists; otherwise the destructor could see zero while a worker is
    // about to start.
    std::lock_guard lock(s_->workers_mu);
    s_->workers++;
  }
  // The worker holds its own reference, so the mutex it unlocks last still exists even if the
  // manager is destroyed as soon as the count reaches zero.
  std::shared_ptr<State> s = s_;
  std::thread([s, ctx, cancel, done_signal, dir = folder, entry] {
    run(s, ctx, cancel, done_signal, dir, entry);
    std::lock_guard lock(s->workers_mu);
    s->workers--;
    s->workers_cv.notify_all();
  }).detach();
  return Error();
}

void Manager::Cancel(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(s_->mu);
    // A late request for a download that has ended must not stop the one that followed it.
    if (s_->current.empty() || s_->current != id) return;
    cancel = s_->cancel;
  }
  if (cancel) cancel();
}

void Manager::Shutdown() {
  std::function<void()> cancel;
  std::optional<Signal> done;
  {
    std::lock_guard lock(s_->mu);
    // Only the first call cancels and waits; later ones return at once, even if the first is still
    // waiting.
    if (s_->closed) return;
    s_->closed = true;
    cancel = s_->cancel;
    done = s_->done;
  }
  if (cancel) cancel();
  // A timeout is only logged. The worker keeps running, and the destructor is what finally waits
  // for it.
  if (done && !done->Wait(s_->opts.shutdown_wait)) {
    s_->event("error", {"stage", "model_shutdown_timeout"});
  }
}

std::vector<Item> Manager::Catalog() const { return CatalogFor(s_->currentID()); }

Error Start(Manager* m, const std::string& id) {
  if (m == nullptr) return Error::New("model downloader is not ready");
  return m->Start(id);
}

void Cancel(Manager* m, const std::string& id) {
  if (m != nullptr) m->Cancel(id);
}

void Shutdown(Manager* m) {
  if (m != nullptr) m->Shutdown();
}

std::vector<Item> Catalog(const Manager* m) { return m != nullptr ? m->Catalog() : CatalogFor(""); }

namespace {

// Loads the settings and scans the folders once for the whole catalog, then looks up each entry in
// a map keyed by lower-case file name.
std::vector<Item> CatalogFor(const std::string& running) {
  std::string model = ConfiguredModel();
  std::string active = model.empty() ? "" : ToLower(CleanPath(model));

  std::unordered_map<std::string, std::string> index;
  for (const auto& f : modelscan::List(modelscan::DirsFor(model))) {
    index.emplace(ToLower(LastElement(f.Path)), f.Path);  // the first path for a name wins
  }

  std::vector<Item> out;
  for (const Item& entry : Entries()) {
    Item it = entry;
    auto found = index.find(ToLower(it.Filename));
    if (found != index.end()) {
      it.Installed = true;
      it.Path = found->second;
      // Both sides are cleaned and lower-cased, so differences in spelling or case do not hide the
      // configured model. Without a configured model no entry is active.
      it.Active = !active.empty() && active == ToLower(CleanPath(found->second));
    }
    it.Downloading = !running.empty() && running == it.ID;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

}  // namespace murmel::modelget

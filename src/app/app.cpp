#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/config_json.h"
#include "app/desktop.h"
#include "audio/audio.h"
#include "autostart/autostart.h"
#include "base/text.h"
#include "clip/clip.h"
#include "modelscan/modelscan.h"
#include "sound/sound.h"
#include "transcribe/transcribe.h"
#include "winui/winui.h"

namespace murmel::app {

using namespace std::chrono_literals;
using host::Json;

const Error& ErrNotReady() {
  static const Error e = Error::New("application is not ready");
  return e;
}

std::string FatalText(const std::string& stage, const Error& err) {
  return "murmel could not start (" + stage + "): " + err.message();
}

App::App() = default;

App::~App() = default;

// ---- published components ----

controller::Controller* App::CurrentController() const {
  std::shared_lock lock(mu_);
  return controller_;
}

modelget::Manager* App::CurrentModels() const {
  std::shared_lock lock(mu_);
  return models_;
}

whisperd::Manager* App::CurrentWhisperd() const {
  std::shared_lock lock(mu_);
  return whisperd_;
}

Result<controller::Controller*> App::Ready() const {
  controller::Controller* c = CurrentController();
  if (!c) return ErrNotReady();
  return c;
}

void App::Emit(const char* name, const Json& payload) {
  if (host::Host* h = host_.load()) h->Emit(name, payload);
}

// ---- start-up ----

void App::Startup(host::Host& host) {
  host_ = &host;

  auto log = logfile::File::Open();
  if (!log) FatalStartup("log_open", log.error());
  log_file_ = std::move(*log);
  log_ = log_file_.get();
  logfile::Event(Log(), "startup");

  config::SetWarningHandler([this](const config::Warning& w) {
    logfile::Event(Log(), "config_warning", {"message", w.text});
  });

  if (Error err = ConfigureToasts(host::IdleIconIco()))
    logfile::Event(Log(), "error", {"stage", "toast_configure", "message", err});
  notifier_ = MakeNotifier();

  auto st = store::Store::Init();
  if (!st) FatalStartup("store_init", st.error());
  store_ = std::move(*st);
  for (const auto& w : store_->LastSweep().Warnings)
    logfile::Event(Log(), "error", {"stage", "recording_sweep", "message", w});

  whisperd_owned_ = std::make_unique<whisperd::Manager>(Log());
  transcribe::SetServer(whisperd_owned_.get());

  controller::Deps d;
  d.load_config = [] { return config::Load(); };
  d.save_config = [](const config::Config& c) { return config::Save(c); };
  d.capture_start = [](const std::string& dev, audio::LevelFunc level, audio::CapFunc cap) {
    return audio::Start(dev, std::move(level), std::move(cap));
  };
  d.capture_stop = [] { return audio::Stop(); };
  d.capture_cancel = [] { return audio::Cancel(); };
  d.devices = [] { return audio::Devices(); };
  d.save_clip = [](const audio::Clip& c) { return c.Save(); };
  d.transcribe = [](const Context& ctx,
                    const audio::Clip& clip) -> Result<controller::Transcription> {
    auto out = transcribe::FromRecordingContext(ctx, clip, clip.PeakDB);
    if (!out) return out.error();
    return controller::Transcription{out->Status, out->Text, out->Duration};
  };
  whisperd::Manager* wd = whisperd_owned_.get();
  d.server_warm = [wd](const config::Config& c) { wd->EnsureStarted(c); };
  d.server_shutdown = [wd] { wd->Shutdown(); };
  d.clipboard_write = [](const std::string& text) { return clip::Write(text); };
  d.paste = [] { return Paste(); };
  d.is_self_refusal = [](const Error& e) { return IsSelfRefusal(e); };
  d.parse_hotkey = [](const std::string& text) { return hotkey::Parse(text).error(); };
  d.store = store_.get();
  d.log = Log();
  d.notifier = notifier_.get();
  d.cb.State = [this](const std::string& word) { OnState(word); };
  d.cb.Level = [this](double db) { Emit("rec:level", db); };
  d.cb.Result = [this](const controller::Result& r) { Emit("rec:result", controller::ToJSON(r)); };
  d.cb.Error = [this](const std::string& text) { Emit("rec:error", text); };
  controller_owned_ = std::make_unique<controller::Controller>(std::move(d));

  modelget::Callbacks mcb;
  mcb.Progress = [this](const modelget::Progress& p) {
    Json j;
    modelget::to_json(j, p);
    Emit("model:progress", j);
  };
  mcb.Done = [this](const modelget::Done& dn) {
    Json j;
    modelget::to_json(j, dn);
    Emit("model:done", j);
  };
  models_owned_ = std::make_unique<modelget::Manager>(Log(), std::move(mcb));

  {
    std::unique_lock lock(mu_);
    controller_ = controller_owned_.get();
    models_ = models_owned_.get();
    whisperd_ = whisperd_owned_.get();
  }

  StartTray();
  if (!tray_ready_.Wait(3s))
    FatalStartup("tray_start", Error::New("system tray did not become ready"));

  auto cfg = config::Load();
  if (!cfg) FatalStartup("config_load", cfg.error());

  std::thread([dev = cfg->MicDevice] { audio::Prewarm(dev); }).detach();

  {
    std::unique_lock lock(mu_);
    hotkey_combo_ = cfg->Hotkey;
  }
  auto hk = hotkey::Register(cfg->Hotkey, cfg->HotkeyMode,
                             [this](const hotkey::Event& e) { HandleHotkey(e); });
  if (!hk) {
    SetHotkeyFailure(hk.error());
    return;
  }
  {
    std::unique_lock lock(mu_);
    hotkey_ = std::move(*hk);
  }
  logfile::Event(Log(), "hotkey_registered", {"combo", cfg->Hotkey, "mode", cfg->HotkeyMode});
  UpdateTrayState(controller_owned_->State());
}

void App::FatalStartup(const std::string& stage, const Error& err) {
  std::string text = FatalText(stage, err);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (logfile::Logger* log = Log()) {
    log->Event("fatal_startup", {"stage", stage, "message", err});
    log_ = nullptr;
    if (log_file_) (void)log_file_->Close();
  }
  host::Host* h = host_.load();
  if (h != nullptr) {
    // The box is modal on the window system's own thread; wait until it is dismissed.
    Signal dismissed;
    h->Dispatch([&] {
      winui::ShowError("murmel", text);
      dismissed.Fire();
    });
    dismissed.Wait();
  } else {
    winui::ShowError("murmel", text);
  }
  // Children (the whisper server) die with us; nothing else needs an orderly end here.
  std::_Exit(1);
}

// ---- shutdown ----

void App::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    hotkey::Hotkey hk;
    {
      std::unique_lock lock(mu_);
      hk = std::move(hotkey_);
      hotkey_ = hotkey::Hotkey();
    }
    if (hk) {
      if (Error err = hk.Close())
        logfile::Event(Log(), "error", {"stage", "hotkey_unregister", "message", err});
    }
    if (controller::Controller* c = CurrentController()) c->Shutdown();
    if (whisperd::Manager* w = CurrentWhisperd()) w->Shutdown();
    modelget::Shutdown(CurrentModels());
    if (tray_) {
      std::call_once(tray_quit_once_, [this] { tray_->Quit(); });
      if (!tray_done_.Wait(3s)) logfile::Event(Log(), "error", {"stage", "tray_shutdown_timeout"});
    }
    if (store_) {
      if (Error err = store_->Close())
        logfile::Event(Log(), "error", {"stage", "store_close", "message", err});
    }
    config::SetWarningHandler(nullptr);
    if (logfile::Logger* log = Log()) {
      log->Event("shutdown");
      log_ = nullptr;
      (void)log_file_->Close();
    }
  });
}

// ---- tray ----

void App::StartTray() {
  host::Tray::Options opts;
  if (auto dir = config::Dir()) opts.icon_dir = *dir + "/icons";
  tray_ = std::make_unique<host::Tray>(opts);
  // The thread holds its own handle on the end signal: Shutdown returns (and the App may be
  // destroyed) as soon as the signal has fired, while Fire may still be waking the waiter.
  std::thread([this, done = tray_done_] {
    Error err = tray_->Run([this] { TrayReady(); }, [this] { TrayExit(); });
    if (err) logfile::Event(Log(), "error", {"stage", "tray_run", "message", err});
    done.Fire();
  }).detach();
}

void App::TrayReady() {
  tray_->SetIcon(host::TrayIcon::kIdle);
  host::StandardMenu menu = host::AddStandardMenu(
      *tray_, [this] { ShowWindow(); },
      [this] {
        if (controller::Controller* c = CurrentController())
          std::thread([c] { c->Toggle(); }).detach();
      },
      [this] {
        std::thread([this] {
          if (host::Host* h = host_.load()) h->Quit();
        }).detach();
      });
  tray_->SetIconClickItem(menu.show);
  std::string pending;
  {
    std::unique_lock lock(mu_);
    start_stop_ = menu.start_stop;
    pending = hotkey_error_;
  }
  if (!pending.empty()) AddHotkeyUnavailable(pending);
  if (controller::Controller* c = CurrentController()) UpdateTrayState(c->State());
  logfile::Event(Log(), "tray_ready");
  tray_ready_.Fire();
}

void App::TrayExit() { logfile::Event(Log(), "tray_exit"); }

void App::UpdateTrayState(const std::string& word) {
  host::TrayItemId item;
  std::string combo;
  {
    std::shared_lock lock(mu_);
    item = start_stop_;
    combo = hotkey_combo_;
  }
  if (item == 0 || !tray_) return;
  host::ApplyLook(*tray_, item, host::LookForWord(word, combo));
}

void App::ShowWindow() {
  if (host::Host* h = host_.load()) h->Show();
}

void App::ToggleDictation() {
  if (controller::Controller* c = CurrentController()) c->Toggle();
}

void App::PostErrorToast(const std::string& text, const char* kind) {
  if (!notifier_) return;
  if (Error err = notifier_->Error(text)) {
    logfile::Event(Log(), "error", {"stage", "toast", "message", err});
  } else {
    logfile::Event(Log(), "toast_posted", {"kind", kind});
  }
}

void App::SetHotkeyFailure(const Error& err) {
  std::string text = "Global hotkey unavailable: " + err.message();
  {
    std::unique_lock lock(mu_);
    hotkey_error_ = text;
  }
  logfile::Event(Log(), "error", {"stage", "hotkey_register", "message", err});
  PostErrorToast(text, "hotkey_error");
  AddHotkeyUnavailable(text);
}

void App::AddHotkeyUnavailable(const std::string& text) {
  {
    std::unique_lock lock(mu_);
    if (hotkey_unavailable_ != 0 || start_stop_ == 0) return;
  }
  host::TrayItemId id = host::AddHotkeyUnavailable(*tray_, text);
  std::unique_lock lock(mu_);
  hotkey_unavailable_ = id;
}

void App::InstallHotkey(hotkey::Hotkey registration, const std::string& combo) {
  host::TrayItemId item;
  {
    std::unique_lock lock(mu_);
    hotkey_ = std::move(registration);
    hotkey_combo_ = combo;
    hotkey_error_.clear();
    item = hotkey_unavailable_;
    hotkey_unavailable_ = 0;
  }
  if (item != 0 && tray_) tray_->SetHidden(item, true);
}

void App::HotkeyChangeFailed(const Error& err, const char* rollback) {
  logfile::Event(Log(), "hotkey_change_failed", {"message", err, "rollback", rollback});
  PostErrorToast("Hotkey change failed. The previous hotkey is still active.",
                 "hotkey_change_error");
}

void App::HandleHotkey(const std::string& event) {
  controller::Controller* c = CurrentController();
  if (!c) return;
  if (event == hotkey::kToggle) {
    c->Toggle();
  } else if (event == hotkey::kPushStart) {
    Emit("rec:start-source", "push");
    (void)c->StartRecording();
  } else if (event == hotkey::kPushStop) {
    if (c->IsRecording()) (void)c->StopRecording();
  } else if (event == hotkey::kPushDropped) {
    logfile::Event(Log(), "push_dropped", {"state", c->State()});
  } else if (event == hotkey::kPushDeadline) {
    logfile::Event(Log(), "push_deadline");
    if (notifier_) {
      if (Error err = notifier_->Capped())
        logfile::Event(Log(), "error", {"stage", "toast", "message", err});
    }
    if (c->IsRecording()) (void)c->StopRecording();
  }
}

void App::OnState(const std::string& word) {
  Emit("rec:state", word);
  UpdateTrayState(word);
  if (word == "started") {
    sound::Live();
  } else if (word == "stopped" || word == "cancelled") {
    sound::Off();
  }
}

// ---- bound methods ----

Error App::CopyTranscript(int64_t id) {
  auto c = Ready();
  if (!c) return c.error();
  if (!store_) return ErrNotReady();
  auto row = store_->Get(id);
  if (!row) {
    logfile::Event(Log(), "error",
                   {"stage", "copy_transcript_lookup", "history_id", id, "message", row.error()});
    return row.error();
  }
  if (Error err = clip::Write(row->Text)) {
    logfile::Event(Log(), "error",
                   {"stage", "copy_transcript", "history_id", id, "message", err});
    return err;
  }
  logfile::Event(Log(), "transcript_copied", {"history_id", id});
  return {};
}

Error App::SetAutostart(bool enabled) {
  auto exe = autostart::ExecutablePath();
  if (!exe) return exe.error();
  if (Error err = autostart::SetValue(autostart::kName, enabled, *exe)) return err;
  logfile::Event(Log(), "autostart_set", {"enabled", enabled});
  return {};
}

Error App::SetConfig(const config::Config& cfg) {
  auto ready = Ready();
  if (!ready) return ready.error();
  controller::Controller* c = *ready;
  auto prev = config::Load();
  if (!prev) return prev.error();
  if (Error err = c->SetConfig(cfg)) {
    logfile::Event(Log(), "config_rejected", {"message", err});
    return err;
  }
  auto saved = [&](const char* hotkey_word) {
    logfile::Event(Log(), "config_saved",
                   {"hotkey", hotkey_word, "hotkey_mode", cfg.HotkeyMode, "language", cfg.Language,
                    "auto_paste", cfg.AutoPaste, "silence_threshold_db", cfg.SilenceThresholdDB});
  };
  auto same = hotkey::Equivalent(prev->Hotkey, cfg.Hotkey);
  if (same && *same && prev->HotkeyMode == cfg.HotkeyMode) {
    saved("unchanged");
    return {};
  }

  // Saves cfg again with the previous hotkey and mode, so the file names what is live.
  auto save_previous_hotkey = [&] {
    config::Config back = cfg;
    back.Hotkey = prev->Hotkey;
    back.HotkeyMode = prev->HotkeyMode;
    return config::Save(back);
  };

  hotkey::Hotkey live;
  {
    std::unique_lock lock(mu_);
    live = std::move(hotkey_);
    hotkey_ = hotkey::Hotkey();
  }
  const bool had_live = static_cast<bool>(live);
  if (had_live) {
    if (Error close_err = live.Close()) {
      {
        std::unique_lock lock(mu_);
        hotkey_ = std::move(live);
      }
      Error save_err = save_previous_hotkey();
      HotkeyChangeFailed(close_err, "previous_registration_retained");
      return Join(close_err, save_err);
    }
  }

  auto handler = [this](const hotkey::Event& e) { HandleHotkey(e); };
  auto reg = hotkey::Register(cfg.Hotkey, cfg.HotkeyMode, handler);
  if (!reg) {
    Error restore_err;
    std::optional<hotkey::Hotkey> restored;
    if (had_live) {
      auto r = hotkey::Register(prev->Hotkey, prev->HotkeyMode, handler);
      if (r) {
        restored = std::move(*r);
      } else {
        restore_err = r.error();
      }
    }
    Error save_err = save_previous_hotkey();
    if (!restored) {
      SetHotkeyFailure(Join(reg.error(), restore_err));
    } else {
      InstallHotkey(std::move(*restored), prev->Hotkey);
      HotkeyChangeFailed(reg.error(), "previous_registration_restored");
    }
    return Join(reg.error(), restore_err, save_err);
  }
  InstallHotkey(std::move(*reg), cfg.Hotkey);
  logfile::Event(Log(), "hotkey_registered",
                 {"combo", cfg.Hotkey, "mode", cfg.HotkeyMode, "source", "config"});
  saved("applied");
  UpdateTrayState(c->State());
  return {};
}

namespace {

// Argument access for bound methods: args is the page's argument list.
Error ArgError(const char* method, size_t i, const char* want) {
  return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be " +
                    want);
}

Result<std::string> ArgString(const Json& args, size_t i, const char* method) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    return ArgError(method, i, "a string");
  return args[i].get<std::string>();
}

Result<int64_t> ArgInt(const Json& args, size_t i, const char* method) {
  if (!args.is_array() || args.size() <= i || !args[i].is_number_integer())
    return ArgError(method, i, "a whole number");
  if (args[i].is_number_unsigned() && args[i].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return ArgError(method, i, "a whole number");
  return args[i].get<int64_t>();
}

Result<bool> ArgBool(const Json& args, size_t i, const char* method) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean())
    return ArgError(method, i, "true or false");
  return args[i].get<bool>();
}

Result<Json> Done(const Error& err) {
  if (err) return err;
  return Json(nullptr);
}

}  // namespace

host::MethodTable App::Methods() {
  host::MethodTable m;
  m["CancelModelDownload"] = [this](const Json& a) -> Result<Json> {
    auto id = ArgString(a, 0, "CancelModelDownload");
    if (!id) return id.error();
    modelget::Cancel(CurrentModels(), *id);
    return Json(nullptr);
  };
  m["CancelRecording"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    return Done((*c)->CancelRecording());
  };
  m["CopyTranscript"] = [this](const Json& a) -> Result<Json> {
    auto id = ArgInt(a, 0, "CopyTranscript");
    if (!id) return id.error();
    return Done(CopyTranscript(*id));
  };
  m["DeleteTranscript"] = [this](const Json& a) -> Result<Json> {
    auto id = ArgInt(a, 0, "DeleteTranscript");
    if (!id) return id.error();
    auto c = Ready();
    if (!c) return c.error();
    return Done((*c)->DeleteTranscript(*id));
  };
  m["Devices"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    auto list = (*c)->Devices();
    if (!list) return list.error();
    return Json(*list);
  };
  m["DownloadModel"] = [this](const Json& a) -> Result<Json> {
    auto id = ArgString(a, 0, "DownloadModel");
    if (!id) return id.error();
    return Done(modelget::Start(CurrentModels(), *id));
  };
  m["GetAutostart"] = [this](const Json&) -> Result<Json> {
    autostart::State s = autostart::Status();
    if (s.Stale) logfile::Event(Log(), "autostart_stale");
    return Json{{"enabled", s.Enabled}, {"stale", s.Stale}};
  };
  m["GetConfig"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    auto [cfg, err] = (*c)->GetConfig();
    if (err) return err;
    return Json(ConfigToJSON(cfg));
  };
  m["GetHistory"] = [this](const Json& a) -> Result<Json> {
    auto query = ArgString(a, 0, "GetHistory");
    if (!query) return query.error();
    auto limit = ArgInt(a, 1, "GetHistory");
    if (!limit) return limit.error();
    auto c = Ready();
    if (!c) return c.error();
    auto rows = (*c)->GetHistory(*query, *limit);
    if (!rows) return rows.error();
    Json out = Json::array();
    for (const auto& r : *rows) out.push_back(Json(store::ToJSON(r)));
    return out;
  };
  m["GetStats"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    auto s = (*c)->GetStats();
    if (!s) return s.error();
    return Json(store::ToJSON(*s));
  };
  m["GetTextScale"] = [](const Json&) -> Result<Json> { return Json(winui::TextScaleFactor()); };
  m["IsRecording"] = [this](const Json&) -> Result<Json> {
    controller::Controller* c = CurrentController();
    return Json(c != nullptr && c->IsRecording());
  };
  m["ListModels"] = [](const Json&) -> Result<Json> {
    auto cfg = config::Load();
    config::Config c = cfg ? *cfg : config::Config{};
    Json out = Json::array();
    for (const auto& info : modelscan::List(modelscan::DirsFor(c.ModelPath))) {
      Json j;
      modelscan::to_json(j, info);
      out.push_back(j);
    }
    return out;
  };
  m["ModelCatalog"] = [this](const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& item : modelget::Catalog(CurrentModels())) {
      Json j;
      modelget::to_json(j, item);
      out.push_back(j);
    }
    return out;
  };
  m["SetAutostart"] = [this](const Json& a) -> Result<Json> {
    auto enabled = ArgBool(a, 0, "SetAutostart");
    if (!enabled) return enabled.error();
    return Done(SetAutostart(*enabled));
  };
  m["SetConfig"] = [this](const Json& a) -> Result<Json> {
    if (!a.is_array() || a.empty()) return ArgError("SetConfig", 0, "a settings object");
    auto cfg = ConfigFromJSON(a[0]);
    if (!cfg) return cfg.error();
    return Done(SetConfig(*cfg));
  };
  m["StartRecording"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    return Done((*c)->StartRecording());
  };
  m["StopRecording"] = [this](const Json&) -> Result<Json> {
    auto c = Ready();
    if (!c) return c.error();
    auto [res, err] = (*c)->StopRecording();
    if (err) return err;
    return Json(controller::ToJSON(res));
  };
  return m;
}

}  // namespace murmel::app

// The bound methods the page calls, by name, with their argument checks.
#include <cstdint>

#include "app/app.h"
#include "app/config_json.h"
#include "autostart/autostart.h"
#include "base/try.h"
#include "clip/clip.h"
#include "modelscan/modelscan.h"
#include "winui/winui.h"

namespace murmel::app {

using host::Json;

// Ready is called for its error alone; the store is a separate object and gets its own check. A
// failed lookup and a failed clipboard write are logged under different stages, so the log tells
// them apart.
Error App::CopyTranscript(int64_t id) {
  TRY(Ready());
  if (!store_) return ErrNotReady();
  auto row = store_->Get(id);
  if (!row) {
    logfile::Event(Log(), "error",
                   {"stage", "copy_transcript_lookup", "history_id", id, "message", row.error()});
    return row.error();
  }
  if (Error err = clip::Write(row->Text)) {
    logfile::Event(Log(), "error", {"stage", "copy_transcript", "history_id", id, "message", err});
    return err;
  }
  logfile::Event(Log(), "transcript_copied", {"history_id", id});
  return {};
}

// The executable path is resolved first even when switching off, so a failure there also stops
// disabling.
Error App::SetAutostart(bool enabled) {
  auto exe = TRY(autostart::ExecutablePath());
  TRY(autostart::SetValue(autostart::kName, enabled, exe));
  logfile::Event(Log(), "autostart_set", {"enabled", enabled});
  return {};
}

namespace {

// Argument access for bound methods: args is the page's argument list.
Error ArgError(const char* method, size_t i, const char* want) {
  // Indexes count from 0 in code and from 1 in the message: index 1 of GetHistory reads
  // "GetHistory: argument 2 must be a whole number".
  return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) + " must be " +
                    want);
}

Result<std::string> ArgString(const Json& args, size_t i, const char* method) {
  // The order matters: args must be known to be an array, and long enough, before args[i] is read.
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    return ArgError(method, i, "a string");
  return args[i].get<std::string>();
}

Result<int64_t> ArgInt(const Json& args, size_t i, const char* method) {
  // Stricter than the whole-number reader for settings: a float is refused here even without a
  // fraction, so 5.0 fails.
  if (!args.is_array() || args.size() <= i || !args[i].is_number_integer())
    return ArgError(method, i, "a whole number");
  // Larger unsigned values cannot be held in the signed result, so they are refused before the
  // conversion.
  if (args[i].is_number_unsigned() && args[i].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return ArgError(method, i, "a whole number");
  return args[i].get<int64_t>();
}

Result<bool> ArgBool(const Json& args, size_t i, const char* method) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean())
    return ArgError(method, i, "true or false");
  return args[i].get<bool>();
}

// For methods with no value to return: success becomes JSON null, and an error is passed on.
Result<Json> Done(const Error& err) {
  if (err) return err;
  return Json(nullptr);
}

}  // namespace

// Most entries check their arguments, fetch the component and convert its answer to JSON; TRY
// leaves the lambda early with the error. The lambdas keep a bare this, so the table must not be
// called after the App is gone. Component pointers are fetched anew in each call, so the table can
// be built before start-up has published them.
host::MethodTable App::Methods() {
  host::MethodTable m;
  m["CancelModelDownload"] = [this](const Json& a) -> Result<Json> {
    auto id = TRY(ArgString(a, 0, "CancelModelDownload"));
    // Goes by the downloader's pointer, not Ready, so it does not depend on the controller being
    // published.
    modelget::Cancel(CurrentModels(), id);
    return Json(nullptr);
  };
  m["CancelRecording"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    return Done(c->CancelRecording());
  };
  m["CopyTranscript"] = [this](const Json& a) -> Result<Json> {
    auto id = TRY(ArgInt(a, 0, "CopyTranscript"));
    return Done(CopyTranscript(id));
  };
  m["DeleteTranscript"] = [this](const Json& a) -> Result<Json> {
    // The argument is checked before readiness, so a malformed call gets the argument error even
    // during start-up.
    auto id = TRY(ArgInt(a, 0, "DeleteTranscript"));
    auto c = TRY(Ready());
    return Done(c->DeleteTranscript(id));
  };
  m["Devices"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    auto list = TRY(c->Devices());
    return Json(list);
  };
  m["DownloadModel"] = [this](const Json& a) -> Result<Json> {
    auto id = TRY(ArgString(a, 0, "DownloadModel"));
    return Done(modelget::Start(CurrentModels(), id));
  };
  m["GetDesktopShortcut"] = [this](const Json&) -> Result<Json> { return DesktopShortcutJson(); };
  m["SetDesktopShortcut"] = [this](const Json& a) -> Result<Json> {
    auto add = TRY(ArgBool(a, 0, "SetDesktopShortcut"));
    TRY(SetDesktopShortcut(add));
    // Answers with the state read again after the change, so the page need not make a second call.
    return DesktopShortcutJson();
  };
  m["GetAutostart"] = [this](const Json&) -> Result<Json> {
    autostart::State s = autostart::Status();
    // A stale entry is logged on each query that finds one, and also reported to the page.
    if (s.Stale) logfile::Event(Log(), "autostart_stale");
    return Json{{"enabled", s.Enabled}, {"stale", s.Stale}};
  };
  m["GetConfig"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    // The controller returns a record and an error together; the record is used only once the
    // error is known to be empty.
    auto [cfg, err] = c->GetConfig();
    if (err) return err;
    return Json(ConfigToJSON(cfg));
  };
  m["GetHistory"] = [this](const Json& a) -> Result<Json> {
    auto query = TRY(ArgString(a, 0, "GetHistory"));
    auto limit = TRY(ArgInt(a, 1, "GetHistory"));
    auto c = TRY(Ready());
    auto rows = TRY(c->GetHistory(query, limit));
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(Json(store::ToJSON(r)));
    return out;
  };
  m["GetStats"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    auto s = TRY(c->GetStats());
    return Json(store::ToJSON(s));
  };
  m["GetTextScale"] = [](const Json&) -> Result<Json> { return Json(winui::TextScaleFactor()); };
  m["IsRecording"] = [this](const Json&) -> Result<Json> {
    controller::Controller* c = CurrentController();
    // Before start-up has published the controller this answers false, not the "not ready" error.
    return Json(c != nullptr && c->IsRecording());
  };
  m["ListModels"] = [](const Json&) -> Result<Json> {
    // Reads the settings file directly, so models can be listed without the controller. If the
    // load fails, the search uses the default record's model path instead of failing the call.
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
  // Where downloads are installed, for the page to name it: the models folder of the data
  // folder (modelget installs there).
  m["ModelsFolder"] = [](const Json&) -> Result<Json> {
    // Without a data folder the call fails; the path is only put together here, not created or
    // checked.
    auto dir = TRY(config::Dir());
    return Json(dir + "/models");
  };
  m["SetAutostart"] = [this](const Json& a) -> Result<Json> {
    auto enabled = TRY(ArgBool(a, 0, "SetAutostart"));
    return Done(SetAutostart(enabled));
  };
  m["SetConfig"] = [this](const Json& a) -> Result<Json> {
    // Just the presence of an argument is tested here; ConfigFromJSON rejects one that is not an
    // object.
    if (!a.is_array() || a.empty()) return ArgError("SetConfig", 0, "a settings object");
    auto cfg = TRY(ConfigFromJSON(a[0]));
    // Calls the member function, which serialises changes and may swap the live hotkey, so this
    // can take longer than a file write.
    return Done(SetConfig(cfg));
  };
  m["StartRecording"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    return Done(c->StartRecording());
  };
  m["StopRecording"] = [this](const Json&) -> Result<Json> {
    auto c = TRY(Ready());
    // An error discards the result that came with it, so the page gets one or the other.
    auto [res, err] = c->StopRecording();
    if (err) return err;
    return Json(controller::ToJSON(res));
  };
  return m;
}

}  // namespace murmel::app

// The bound methods the page calls, by name, with their argument checks.
#include <cstdint>

#include "app/app.h"
#include "app/config_json.h"
#include "autostart/autostart.h"
#include "clip/clip.h"
#include "modelscan/modelscan.h"
#include "winui/winui.h"

namespace murmel::app {

using host::Json;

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
    logfile::Event(Log(), "error", {"stage", "copy_transcript", "history_id", id, "message", err});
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
  m["GetDesktopShortcut"] = [this](const Json&) -> Result<Json> { return DesktopShortcutJson(); };
  m["SetDesktopShortcut"] = [this](const Json& a) -> Result<Json> {
    auto add = ArgBool(a, 0, "SetDesktopShortcut");
    if (!add) return add.error();
    if (Error err = SetDesktopShortcut(*add)) return err;
    return DesktopShortcutJson();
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
  // Where downloads are installed, for the page to name it: the models folder of the data
  // folder (modelget installs there).
  m["ModelsFolder"] = [](const Json&) -> Result<Json> {
    auto dir = config::Dir();
    if (!dir) return dir.error();
    return Json(*dir + "/models");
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
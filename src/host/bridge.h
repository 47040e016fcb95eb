// The bridge between the page and the native side, platform-free: the method table, the
// validation of page messages, the JSON encoding of replies and events, and the script that gives
// the page window.murmel.
//
// Wire format: the page posts one text per call, {"method": "<name>", "args": [ ... ]}; the reply
// is the result as JSON text (null for no result), or an error whose text the page's Promise
// rejects with. Events are delivered by running window.murmel.__emit(<name>, <payload>).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace murmel::host {

using Json = nlohmann::json;

// A bound method: the page's arguments as a JSON array in, a JSON result (null for none) or an
// error out. Methods may block; they run on the window host's worker threads, several at once.
using Method = std::function<Result<Json>(const Json& args)>;
using MethodTable = std::map<std::string, Method, std::less<>>;

// Messages larger than this are refused without being parsed.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

// Names starting with this prefix are the window host's own operations (window controls); the
// host answers them itself and they never reach the method table.
inline constexpr std::string_view kHostMethodPrefix = "host:";

// The window host's own event: the window manager changed the window's state. Its payload is
// {"maximised": bool, "minimised": bool}.
inline constexpr std::string_view kWindowStateEvent = "window:state";

struct Call {
  std::string method;
  Json args = Json::array();
};

// Parses and checks one page message: size, JSON shape, method name. The error texts say what was
// wrong ("bridge message too large ...", "malformed bridge message: ...").
Result<Call> ParseCall(std::string_view message, std::size_t max_bytes = kMaxMessageBytes);

// Runs a call against the table: unknown methods are refused ("unknown method \"X\""), and an
// exception escaping a method becomes an error naming the method, never a crash.
Result<Json> Invoke(const MethodTable& methods, const Call& call);

// JSON text of a value, safe to embed in a script: non-ASCII escaped, invalid UTF-8 replaced.
std::string EncodeJson(const Json& value);

// The script that delivers one event to the page.
std::string EventScript(std::string_view name, const Json& payload);

// The script run at document start in the app's page: defines window.murmel with
// call(method, ...args) -> Promise, on(event, fn) -> unsubscribe, the window operations and the
// drag regions (CSS custom property --murmel-draggable: drag | no-drag; a double click in a drag
// region toggles maximise).
std::string_view BridgeScript();

// The name of the script message handler the page posts to.
inline constexpr const char* kMessageHandlerName = "murmel";

}  // namespace murmel::host

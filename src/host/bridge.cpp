/*
 * Carries calls and events between the page's script and native code as text. The script's call()
 * posts a method name and arguments, ParseCall turns that text into a Call, and Invoke runs the
 * bound function. Events go the other way: EventScript writes a call to __emit, which hands the
 * payload to the functions registered through on(). The C++ side keeps no state between calls; the
 * listeners live inside the script's closure.
 */
#include "host/bridge.h"

#include <exception>

namespace murmel::host {

// The limit is inclusive: by default 1048576 bytes pass and 1048577 are refused.
Result<Call> ParseCall(std::string_view message, std::size_t max_bytes) {
  if (message.size() > max_bytes) {
    return Error::New("bridge message too large (" + std::to_string(message.size()) +
                      " bytes, limit " + std::to_string(max_bytes) + ")");
  }
  // With exceptions off, bad or empty text gives a discarded value, which has to be ruled out
  // before j is used.
  Json j = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("malformed bridge message: not JSON");
  if (!j.is_object()) return Error::New("malformed bridge message: not an object");
  auto m = j.find("method");
  // The order matters: m can be read only once it is known to exist, and get_ref throws on a value
  // that is not a string.
  if (m == j.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return Error::New("malformed bridge message: no method name");
  }
  Call call;
  call.method = m->get<std::string>();
  // Without args the call keeps its empty array, so {"method":"Ping"} runs with []. An explicit
  // null is refused, as it is not an array.
  if (auto a = j.find("args"); a != j.end()) {
    if (!a->is_array()) return Error::New("malformed bridge message: args is not a list");
    call.args = std::move(*a);
  }
  return call;
}

Result<Json> Invoke(const MethodTable& methods, const Call& call) {
  auto it = methods.find(call.method);
  // An entry holding an empty function counts as unknown; calling it would throw.
  if (it == methods.end() || !it->second) {
    return Error::New("unknown method \"" + call.method + "\"");
  }
  // An error the method returns passes through unchanged; only thrown ones get the method's name
  // in front.
  try {
    return it->second(call.args);
  } catch (const std::exception& e) {
    return Error::New(call.method + ": " + e.what());
  } catch (...) {
    return Error::New(call.method + ": unexpected failure");
  }
}

std::string EncodeJson(const Json& value) {
  // The replace handler matters because dump throws on invalid UTF-8 by default.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string EventScript(std::string_view name, const Json& payload) {
  // The guard makes the script do nothing in a document without the bridge. An event "x" with
  // payload 1 gives window.murmel&&window.murmel.__emit("x",1);
  return "window.murmel&&window.murmel.__emit(" + EncodeJson(Json(std::string(name))) + "," +
         EncodeJson(payload) + ");";
}

std::string_view BridgeScript() {
  // A second run returns early, since redefining the locked window.murmel would throw. on() wraps
  // each function in a new entry, so one registered twice is called twice and each unsubscribe
  // removes only its own. emit() walks a copy of the set, so handlers may unsubscribe during
  // delivery, and one that throws does not stop the rest.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.murmel) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.murmel;
  var listeners = new Map();
  function call(method) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (!port) return Promise.reject(new Error('the murmel bridge is not available'));
    var text;
    try {
      text = JSON.stringify({ method: String(method), args: args });
    } catch (e) {
      return Promise.reject(new Error('arguments cannot be sent: ' + (e && e.message)));
    }
    return port.postMessage(text).then(function (reply) {
      return typeof reply === 'string' && reply !== '' ? JSON.parse(reply) : null;
    }, function (err) {
      throw new Error(typeof err === 'string' ? err : (err && err.message) || String(err));
    });
  }
  function on(name, fn) {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (payload) { fn(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  function emit(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn(payload); } catch (e) { console.error('murmel event handler for ' + name + ' failed', e); }
    });
  }
  var win = Object.freeze({
    show: function () { return call('host:WindowShow'); },
    hide: function () { return call('host:WindowHide'); },
    minimise: function () { return call('host:WindowMinimise'); },
    toggleMaximise: function () { return call('host:WindowToggleMaximise'); },
    isMaximised: function () { return call('host:WindowIsMaximised'); },
    startDrag: function () { return call('host:WindowStartDrag'); }
  });
  function dragMode(target) {
    var el = target instanceof Element ? target : (target && target.parentElement);
    if (!el) return '';
    return getComputedStyle(el).getPropertyValue('--murmel-draggable').trim();
  }
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || dragMode(e.target) !== 'drag') return;
    if (e.detail === 2) {
      e.preventDefault();
      win.toggleMaximise().catch(function () {});
    } else if (e.detail === 1) {
      win.startDrag().catch(function () {});
    }
  }, true);
  Object.defineProperty(window, 'murmel', {
    value: Object.freeze({ call: call, on: on, window: win, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  // The view points at a string literal, so it stays valid for the whole run.
  return kScript;
}

}  // namespace murmel::host

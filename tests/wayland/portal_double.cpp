// murmel-portal-double: a desktop portal backend for the tests, behind the real
// xdg-desktop-portal on a private session bus. It owns
// org.freedesktop.impl.portal.desktop.murmeltest and speaks the documented backend interfaces
// GlobalShortcuts and RemoteDesktop as a desktop would, without any dialog:
//
//   murmel-portal-double [--assign <trigger description>] [--deny]
//
// - GlobalShortcuts: BindShortcuts answers each shortcut with its preferred trigger (or, with
//   --assign, the trigger "the user chose") as its trigger_description.
// - RemoteDesktop (version 2): a keyboard (device type 1); Start grants it, persistently when
//   asked (restore_data "grant-N", which the frontend keeps and hands back with a later
//   SelectDevices), or, with --deny, answers as a user who refused.
//
// Prints one line per call: "create_session shortcuts", "bind <id> <preferred trigger>",
// "session_closed", "create_session remote", "select_devices types=<u> persist=<u>
// restore=<grant handed back or ->", "start", "keysym <hex> <state>" (or "keycode ..."). Reads
// commands on standard input: "press" / "release" (Activated / Deactivated of the last bound
// shortcut), "rebind <text>" (ShortcutsChanged with a new trigger description). Prints "ready" once
// it owns its name.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Both backend interfaces are registered at this one path, and the shortcut signals are emitted
// from it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kRemote = "org.freedesktop.impl.portal.RemoteDesktop";

constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The state below is shared by the D-Bus handlers and the input handler. All of them run on the
// main loop's thread, so there is no locking.
GDBusConnection* g_conn = nullptr;
GDBusNodeInfo* g_session_info = nullptr;
// Empty means that each shortcut keeps its own preferred trigger.
std::string g_assign;
bool g_deny = false;
// Set by CreateSession on GlobalShortcuts, with a later session replacing an earlier one; the
// signals name this session.
std::string g_shortcuts_session;
std::string g_shortcut_id;
int g_tokens = 0;
// Carries the persist mode from SelectDevices to Start, which is not given it again.
guint32 g_persist = 0;

// The flush matters because stdout is fully buffered on a pipe: without it a test waiting for a
// line would not see it in time.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Serves the exported session objects. Close is reported with the session's path and announced
// with Closed before the empty reply.
void SessionCall(GDBusConnection* c, const gchar*, const gchar* path, const gchar*,
                 const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(method, "Close") == 0) {
    Say(std::string("session_closed ") + path);
    g_dbus_connection_emit_signal(c, nullptr, path, "org.freedesktop.impl.portal.Session", "Closed",
                                  nullptr, nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// The session interface declares version as its sole property, so the name needs no check.
GVariant* SessionProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// There is no setter, since the declared property is read-only.
const GDBusInterfaceVTable kSessionVTable = {SessionCall, SessionProperty, nullptr, {}};

// One call of a backend method.
struct CallIn {
  bool shortcuts;  // on GlobalShortcuts (else RemoteDesktop)
  const std::string& method;
  GVariant* params;
  // Call initialises this builder and finishes or clears it; handlers only add entries.
  GVariantBuilder* results;  // what a request answers with
};

// The methods' handlers. A request's handler fills the results and gives the response code (0
// granted, 1 refused by the user); a key's handler only reports what it got.

guint32 CreateSession(const CallIn& in) {
  const gchar* session = nullptr;
  // Child 1 is the session handle, after the request handle. The & in the format borrows the
  // string from params, so it must not be freed and must be copied to outlive the call.
  g_variant_get_child(in.params, 1, "&o", &session);
  // The frontend picks the path and the object is exported there before the reply, so it can
  // already take a Close when the caller goes on.
  g_dbus_connection_register_object(g_conn, session, g_session_info->interfaces[0], &kSessionVTable,
                                    nullptr, nullptr, nullptr);
  if (in.shortcuts) g_shortcuts_session = session;
  Say(std::string("create_session ") + (in.shortcuts ? "shortcuts" : "remote"));
  g_variant_builder_add(in.results, "{sv}", "session_id", g_variant_new_string(session));
  return 0;
}

// Answers every requested shortcut in the order given. With --assign, all of them get the same
// trigger description.
guint32 BindShortcuts(const CallIn& in) {
  GVariant* list = g_variant_get_child_value(in.params, 2);
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  // The id is borrowed from the list, but props is a new reference each round, hence the unref at
  // the end of the loop body.
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    // A failed lookup leaves its target untouched, so a missing key ends up as an empty string and
    // not as a null pointer.
    const gchar* preferred = "";
    const gchar* description = "";
    g_variant_lookup(props, "preferred_trigger", "&s", &preferred);
    g_variant_lookup(props, "description", "&s", &description);
    Say(std::string("bind ") + id + " " + preferred);
    // The last shortcut in the list wins; press, release and rebind act on that one.
    g_shortcut_id = id;
    GVariantBuilder p;
    g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string(description));
    g_variant_builder_add(&p, "{sv}", "trigger_description",
                          g_variant_new_string(g_assign.empty() ? preferred : g_assign.c_str()));
    // The inner builder's end gives a floating value which the @ format takes over, so nothing is
    // left to unref.
    g_variant_builder_add(&out, "(s@a{sv})", id, g_variant_builder_end(&p));
    g_variant_unref(props);
  }
  g_variant_unref(list);
  g_variant_builder_add(in.results, "{sv}", "shortcuts", g_variant_builder_end(&out));
  return 0;
}

// Answers success with empty results.
guint32 ListShortcuts(const CallIn&) { return 0; }

// Reports what the frontend passed on and remembers the persist mode. Options are child 3 here,
// after the two handles and app_id. An absent types or persist_mode is printed as 0.
guint32 SelectDevices(const CallIn& in) {
  GVariant* opts = g_variant_get_child_value(in.params, 3);
  guint32 types = 0, persist = 0;
  std::string restore = "-";
  g_variant_lookup(opts, "types", "u", &types);
  g_variant_lookup(opts, "persist_mode", "u", &persist);
  // What the frontend kept for this application from an earlier start (restore_data).
  if (GVariant* data = g_variant_lookup_value(opts, "restore_data", G_VARIANT_TYPE("(suv)"))) {
    GVariant* inner = nullptr;
    g_variant_get(data, "(&suv)", nullptr, nullptr, &inner);
    // The grant that Start hands out is a string inside the variant. Data of another type leaves
    // restore at "-", as if nothing had come back.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING))
      restore = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(data);
  }
  g_persist = persist;
  Say("select_devices types=" + std::to_string(types) + " persist=" + std::to_string(persist) +
      " restore=" + restore);
  g_variant_unref(opts);
  return 0;
}

// Denial returns before anything is added, so the frontend gets code 1 with empty results.
guint32 Start(const CallIn& in) {
  Say("start");
  if (g_deny) return 1;
  g_variant_builder_add(in.results, "{sv}", "devices", g_variant_new_uint32(1));
  if (g_persist) {  // the grant, for the frontend to keep and hand back next time
    g_variant_builder_add(in.results, "{sv}", "persist_mode", g_variant_new_uint32(g_persist));
    // The counter is raised before use, so the first persistent grant of a run is "grant-1" and
    // the second "grant-2". Its shape, (suv) with a string inside, is what SelectDevices unpacks.
    g_variant_builder_add(
        in.results, "{sv}", "restore_data",
        g_variant_new("(suv)", "murmeltest", 1u,
                      g_variant_new_string(("grant-" + std::to_string(++g_tokens)).c_str())));
  }
  return 0;
}

// Serves both key methods, whose signatures are alike, and tells them apart by name for the
// printed word. Keysym 65507 with state 1 is printed as "keysym 0xffe3 1". Call ignores the return
// value.
guint32 NotifyKey(const CallIn& in) {
  gint32 code = 0;
  guint32 state = 0;
  g_variant_get(in.params, "(&o@a{sv}iu)", nullptr, nullptr, &code, &state);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  Say((in.method == "NotifyKeyboardKeysym" ? "keysym " : "keycode ") + std::string(hex) + " " +
      std::to_string(state));
  return 0;
}

// Decides both the signature that MethodXml writes and the way Call replies.
enum class Kind {
  kRequest,           // (handle, session_handle, <args>, options) -> (response, results)
  kRequestNoOptions,  // (handle, session_handle, <args>) -> (response, results)
  kKey,               // (session_handle, options, <args>, state), nothing answered
};

// One row feeds the introspection and the dispatch, so a method is added in one place, the table
// in Methods().
struct Method {
  const char* iface;
  const char* name;
  Kind kind;
  // These sit between the fixed leading and trailing arguments. Adding or removing one shifts the
  // child positions that the handlers read by number, so both must change together.
  std::string args;  // the introspection of the arguments in the middle
  guint32 (*handle)(const CallIn&);
};

std::string In(const char* type, const char* name) {
  return std::string("<arg type=\"") + type + "\" name=\"" + name + "\" direction=\"in\"/>";
}

// CreateSession appears once per interface with the same handler, so a row is identified by
// interface and name together.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {kShortcuts, "CreateSession", Kind::kRequest, In("s", "app_id"), CreateSession},
      {kShortcuts, "BindShortcuts", Kind::kRequest,
       In("a(sa{sv})", "shortcuts") + In("s", "parent_window"), BindShortcuts},
      {kShortcuts, "ListShortcuts", Kind::kRequestNoOptions, "", ListShortcuts},
      {kRemote, "CreateSession", Kind::kRequest, In("s", "app_id"), CreateSession},
      {kRemote, "SelectDevices", Kind::kRequest, In("s", "app_id"), SelectDevices},
      {kRemote, "Start", Kind::kRequest, In("s", "app_id") + In("s", "parent_window"), Start},
      {kRemote, "NotifyKeyboardKeycode", Kind::kKey, In("i", "keycode"), NotifyKey},
      {kRemote, "NotifyKeyboardKeysym", Kind::kKey, In("i", "keysym"), NotifyKey},
  };
  return methods;
}

// The argument order here has to match the handlers' formats. A key method declares no output
// arguments, which is why Call answers it with an empty reply.
std::string MethodXml(const Method& m) {
  std::string out = std::string("<method name=\"") + m.name + "\">";
  if (m.kind == Kind::kKey) {
    return out + In("o", "session_handle") + In("a{sv}", "options") + m.args + In("u", "state") +
           "</method>";
  }
  return out + In("o", "handle") + In("o", "session_handle") + m.args +
         (m.kind == Kind::kRequest ? In("a{sv}", "options") : "") +
         "<arg type=\"u\" name=\"response\" direction=\"out\"/>"
         "<arg type=\"a{sv}\" name=\"results\" direction=\"out\"/></method>";
}

// Builds a signal with unnamed arguments, one for each type in the list.
std::string Signal(const char* name, std::initializer_list<const char*> types) {
  std::string out = std::string("<signal name=\"") + name + "\">";
  for (const char* t : types) out += std::string("<arg type=\"") + t + "\"/>";
  return out + "</signal>";
}

// The interface's methods from the table, then its signals and properties.
std::string InterfaceXml(const char* iface, const std::string& rest) {
  std::string out = std::string("<interface name=\"") + iface + "\">";
  for (const Method& m : Methods())
    if (std::strcmp(m.iface, iface) == 0) out += MethodXml(m);
  return out + rest + "</interface>";
}

// The signal types must agree with the values built in EmitShortcut and OnInput.
std::string Xml() {
  return "<node>" +
         InterfaceXml(kShortcuts, Signal("Activated", {"o", "s", "t", "a{sv}"}) +
                                      Signal("Deactivated", {"o", "s", "t", "a{sv}"}) +
                                      Signal("ShortcutsChanged", {"o", "a(sa{sv})"}) +
                                      "<property name=\"version\" type=\"u\" access=\"read\"/>") +
         InterfaceXml(kRemote,
                      "<property name=\"AvailableDeviceTypes\" type=\"u\" access=\"read\"/>"
                      "<property name=\"version\" type=\"u\" access=\"read\"/>") +
         "</node>";
}

// Finds the table row for the call, lets its handler fill the results and sends the reply before
// returning, so a request is answered at once.
void Call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
          GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  for (const Method& entry : Methods()) {
    if (std::strcmp(entry.iface, iface) != 0 || m != entry.name) continue;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // The handler is told which interface was called, since CreateSession serves both and
    // remembers only a shortcuts session.
    const guint32 code = entry.handle({std::strcmp(iface, kShortcuts) == 0, m, params, &results});
    if (entry.kind == Kind::kKey) {
      // A key's results are not sent, so the builder has to be cleared here; in the other branch
      // g_variant_new consumes it.
      g_variant_builder_clear(&results);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", code, &results));
    }
    return;
  }
  // An invocation needs some answer, or the caller would wait until its timeout.
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

// The tests run from the special case to the general: AvailableDeviceTypes gives 1, the same
// device type Start grants, then the rest of RemoteDesktop gives 2, and the version of
// GlobalShortcuts gives 1.
GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                   const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(1);
  // RemoteDesktop version 2: persistent grants (restore_data).
  if (std::strcmp(iface, kRemote) == 0) return g_variant_new_uint32(2);
  return g_variant_new_uint32(std::strcmp(name, "version") == 0 ? 1 : 0);
}

const GDBusInterfaceVTable kVTable = {Call, Property, nullptr, {}};

// Emits Activated or Deactivated for the last bound shortcut, and does nothing before a shortcuts
// session exists. The timestamp is monotonic microseconds cut to milliseconds: 5000000 becomes
// 5000.
void EmitShortcut(const char* name) {
  if (g_shortcuts_session.empty()) return;
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_emit_signal(
      g_conn, nullptr, kPath, kShortcuts, name,
      g_variant_new("(ost@a{sv})", g_shortcuts_session.c_str(), g_shortcut_id.c_str(),
                    static_cast<guint64>(g_get_monotonic_time() / 1000),
                    g_variant_builder_end(&opts)),
      nullptr);
  // Waits until the signal is written out, so that it has left before OnInput prints its "did"
  // line.
  g_dbus_connection_flush_sync(g_conn, nullptr, nullptr);
}

// Handles one command line per wake-up. End of input or a read error quits the main loop, so the
// process ends when the test closes its pipe.
gboolean OnInput(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  // g_strstrip trims in place and returns a pointer into the same buffer, so the text is copied
  // before line is freed. A read that gave no line becomes an empty command.
  std::string cmd = line ? g_strstrip(line) : "";
  g_free(line);
  if (cmd == "press") {
    EmitShortcut("Activated");
  } else if (cmd == "release") {
    EmitShortcut("Deactivated");
  } else if (cmd.rfind("rebind ", 0) == 0) {
    // "rebind " is 7 characters long, so "rebind Ctrl+F9" gives the description "Ctrl+F9". The
    // list sent holds just the last bound shortcut.
    GVariantBuilder p;
    g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&p, "{sv}", "trigger_description",
                          g_variant_new_string(cmd.substr(7).c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", g_shortcut_id.c_str(), g_variant_builder_end(&p));
    g_dbus_connection_emit_signal(
        g_conn, nullptr, kPath, kShortcuts, "ShortcutsChanged",
        g_variant_new("(o@a(sa{sv}))", g_shortcuts_session.c_str(), g_variant_builder_end(&list)),
        nullptr);
    g_dbus_connection_flush_sync(g_conn, nullptr, nullptr);
  }
  // Echoes the command once its signal is flushed, which gives a test something to wait for.
  // Unknown commands are echoed too, with no other effect.
  Say("did " + cmd);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The order is connect, register the objects, own the name, print "ready". Whoever sees the name
// on the bus therefore finds the interfaces already there.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The value is consumed by the increment, while a still holds "--assign", so a value of
    // "--deny" would not switch denial on. A trailing --assign without a value is ignored.
    if (a == "--assign" && i + 1 < argc) g_assign = argv[++i];
    if (a == "--deny") g_deny = true;
  }
  GError* e = nullptr;
  g_conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!g_conn) {
    std::fprintf(stderr, "session bus: %s\n", e->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(Xml().c_str(), nullptr);
  g_session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
  for (int i = 0; info->interfaces[i]; i++) {
    g_dbus_connection_register_object(g_conn, kPath, info->interfaces[i], &kVTable, nullptr,
                                      nullptr, nullptr);
  }
  // Flag 4 asks the bus not to queue the request: if the name is taken, the call returns at once
  // with a code other than 1.
  GVariant* r = g_dbus_connection_call_sync(
      g_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.impl.portal.desktop.murmeltest", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  // Starts at 0 so that a failed call and a name owned by someone else take the same error path.
  guint32 got = 0;
  if (r) g_variant_get(r, "(u)", &got);
  if (got != 1) {
    std::fprintf(stderr, "could not own the backend name\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Watching for hang-up as well as input wakes OnInput when the other end closes without sending
  // anything.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, loop);
  Say("ready");
  g_main_loop_run(loop);
  return 0;
}

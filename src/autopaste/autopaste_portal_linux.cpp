// Auto-paste through the desktop's RemoteDesktop portal (GNOME, KDE): one remote-desktop session
// with a keyboard, kept for the process's life. The desktop asks the user once; the restore token
// it hands back is kept in the data folder (`remote-desktop-token`, mode 0600) and offered the next
// time, so a later start of murmel is not asked again. Tokens are single-use: each start's new
// token replaces the old one.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "autopaste/autopaste.h"
#include "autopaste/autopaste_internal.h"
#include "base/try.h"
#include "config/config.h"
#include "wayland/portal.h"

namespace murmel::autopaste::internal {

namespace {

namespace portal = wayland::portal;
using portal::FromGError;
using portal::Variant;
constexpr const char* kPortalName = portal::kName;
constexpr const char* kPortalPath = portal::kPath;
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;  // device type
constexpr uint32_t kPersistUntilRevoked = 2;
// The desktop's consent dialog waits for the user.
constexpr std::chrono::seconds kStartTimeout{120};
constexpr std::chrono::seconds kRequestTimeout{10};

std::string TokenPath() {
  auto dir = config::Dir();
  return dir ? (std::filesystem::path(*dir) / "remote-desktop-token").string() : "";
}

std::string ReadToken() {
  std::ifstream in(TokenPath());
  std::string t;
  std::getline(in, t);
  return t;
}

void SaveToken(const std::string& token) {
  std::string path = TokenPath();
  if (path.empty() || token.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (ok) {
    std::rename(tmp.c_str(), path.c_str());
  } else {
    unlink(tmp.c_str());
  }
}

// One remote-desktop session on a private bus connection. Used under the paste lock only.
class RemoteSession {
 public:
  ~RemoteSession() {
    if (conn_ && !session_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    if (conn_) g_object_unref(conn_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  // Connects and checks that the portal offers a keyboard.
  Error Connect() {
    ctx_ = g_main_context_new();
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!address) return Error::Wrap("session bus", FromGError(e));
    g_main_context_push_thread_default(ctx_);
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_main_context_pop_thread_default(ctx_);
    g_free(address);
    if (!conn_) return Error::Wrap("session bus", FromGError(e));
    sender_ = portal::SenderPath(conn_);
    GVariant* v = g_dbus_connection_call_sync(
        conn_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRemote, "AvailableDeviceTypes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!v) {
      if (e) g_error_free(e);
      return ErrPasteUnavailable();
    }
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    uint32_t types =
        g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
    g_variant_unref(inner);
    g_variant_unref(v);
    if (!(types & kKeyboard)) return ErrPasteUnavailable();
    return {};
  }

  // Creates the session and has the desktop start it (asking the user, unless a restore token
  // from an earlier start is accepted).
  Error Start() {
    auto created = TRY(Request("CreateSession", g_variant_new("()"), true, kRequestTimeout));
    const gchar* session = nullptr;
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &session) &&
        !g_variant_lookup(created.get(), "session_handle", "&o", &session)) {
      return Error::New("the desktop gave no remote-desktop session");
    }
    session_ = session;
    const std::string saved = ReadToken();
    TRY(Request("SelectDevices", g_variant_new("(o)", session_.c_str()), false, kRequestTimeout,
                [&](GVariantBuilder* opts) {
                  g_variant_builder_add(opts, "{sv}", "types", g_variant_new_uint32(kKeyboard));
                  g_variant_builder_add(opts, "{sv}", "persist_mode",
                                        g_variant_new_uint32(kPersistUntilRevoked));
                  if (!saved.empty()) {
                    g_variant_builder_add(opts, "{sv}", "restore_token",
                                          g_variant_new_string(saved.c_str()));
                  }
                }));
    auto started =
        TRY(Request("Start", g_variant_new("(os)", session_.c_str(), ""), false, kStartTimeout));
    uint32_t devices = 0;
    g_variant_lookup(started.get(), "devices", "u", &devices);
    if (!(devices & kKeyboard)) return Error::New("the desktop granted no keyboard");
    const gchar* token = nullptr;
    if (g_variant_lookup(started.get(), "restore_token", "&s", &token)) SaveToken(token);
    return {};
  }

  Error Key(uint32_t keysym, bool down) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, kPortalName, kPortalPath, kRemote, "NotifyKeyboardKeysym",
        g_variant_new("(o@a{sv}iu)", session_.c_str(), g_variant_builder_end(&opts),
                      static_cast<gint32>(keysym), down ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) return FromGError(e);
    g_variant_unref(r);
    return {};
  }

 private:
  // Calls a RemoteDesktop method whose answer comes as its request object's Response signal;
  // the options dictionary (handle token, then whatever add_options puts in) ends the arguments.
  Result<Variant> Request(const char* method, GVariant* args, bool session_token,
                          std::chrono::seconds timeout,
                          std::function<void(GVariantBuilder*)> add_options = {}) {
    portal::Request req;
    req.interface = kRemote;
    req.method = method;
    req.args = args;
    req.token = "murmel" + std::to_string(getpid()) + "_p" + std::to_string(++tokens_);
    req.session_token = session_token;
    req.add_options = std::move(add_options);
    req.timeout = timeout;
    g_main_context_push_thread_default(ctx_);
    auto answer = portal::Call(conn_, ctx_, sender_, std::move(req));
    g_main_context_pop_thread_default(ctx_);
    if (!answer) return answer.error();
    if (answer->code == 1) return Error::New("the desktop's remote keyboard access was refused");
    if (answer->code != 0) return Error::New(std::string(method) + ": the desktop refused");
    return std::move(answer->results);
  }

  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::string sender_;
  std::string session_;
  int tokens_ = 0;
};

std::unique_ptr<RemoteSession>& Live() {
  static std::unique_ptr<RemoteSession> s;  // under the paste lock
  return s;
}

// Keys go as keysyms, so the desktop finds V on whatever layout the user has.
uint32_t Keysym(uint16_t vk) {
  switch (vk) {
    case kVkShift: return 0xffe1;    // Shift_L
    case kVkControl: return 0xffe3;  // Control_L
    case kVkMenu: return 0xffe9;     // Alt_L
    case kVkLWin: return 0xffeb;     // Super_L
    case kVkRWin: return 0xffec;     // Super_R
    case kVkV: return 0x76;          // v
    default: return 0;
  }
}

class PortalBackend final : public Backend {
 public:
  explicit PortalBackend(std::function<bool()> own_window_active)
      : own_(std::move(own_window_active)) {}
  std::optional<int64_t> ForegroundProcess() override {
    if (own_ && own_()) return CurrentProcess();
    return std::nullopt;
  }
  int64_t CurrentProcess() override { return getpid(); }
  bool KeyHeld(uint16_t) override { return false; }
  std::string_view SenderName() const override { return "remote desktop"; }
  Sent SendInput(const std::vector<KeyboardInput>& records) override {
    auto& live = Live();
    if (!live) {
      auto s = std::make_unique<RemoteSession>();
      if (Error e = s->Connect()) return {0, e};
      if (Error e = s->Start()) return {0, e};
      live = std::move(s);
    }
    size_t sent = 0;
    for (const auto& r : records) {
      if (Error e = live->Key(Keysym(r.virtual_key), !r.up())) {
        live.reset();  // the session is gone (closed by the desktop): a new one next time
        return {sent, e};
      }
      sent++;
    }
    return {sent, Error()};
  }

 private:
  std::function<bool()> own_;
};

}  // namespace

bool RemoteDesktopOffered() {
  RemoteSession probe;
  return probe.Connect().ok();
}

std::unique_ptr<Backend> MakePortalBackend(std::function<bool()> own_window_active) {
  return std::make_unique<PortalBackend>(std::move(own_window_active));
}

void DropRemoteDesktopSession() { Live().reset(); }

}  // namespace murmel::autopaste::internal

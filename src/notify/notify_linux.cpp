// Linux: freedesktop notifications over the session bus (org.freedesktop.Notifications), with
// the notify-send program as the fallback; the icon as a PNG beside icon.ico.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/try.h"
#include "config/config.h"
#include "notify/notify.h"

namespace murmel::notify {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The first call may start the notification server through D-Bus activation.
constexpr int kFirstCallTimeoutMs = 5000;
// Shorter than the first call because GetCapabilities has been answered by then, so the server is
// already running.
constexpr int kNotifyTimeoutMs = 3000;
constexpr auto kNotifySendTimeout = std::chrono::seconds(10);
// Connecting to a local bus takes milliseconds; a bus that accepts and never answers must not
// hold the caller (the dictation pipeline) for good.
constexpr auto kConnectTimeout = std::chrono::seconds(3);

// Frees the GLib error on every way out. GLib wants the error pointer null when a call begins, so
// one holder can serve several calls in a row only because the functions here return at the first
// failure.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  // The message without the "GDBus.Error:<name>: " prefix of remote errors.
  std::string Message() {
    if (!e) return "unknown error";
    g_dbus_error_strip_remote_error(e);
    return e->message;
  }
};

struct VariantHolder {
  GVariant* v = nullptr;
  ~VariantHolder() {
    if (v) g_variant_unref(v);
  }
};

struct ConnectionHolder {
  GDBusConnection* c = nullptr;
  ~ConnectionHolder() {
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }
};

// A GCancellable that cancels itself after a timeout, unless it is destroyed first.
class CancelAfter {
 public:
  // The thread waits on the condition and cancels only when the time runs out with done_ still
  // false. It starts in the body, after all members exist, since it uses the mutex, the condition
  // and the flag at once.
  explicit CancelAfter(std::chrono::milliseconds timeout) : c_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return done_; })) g_cancellable_cancel(c_);
    });
  }
  ~CancelAfter() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the thread's check
      // and its wait. The join must come before the unref, or the thread could cancel a freed
      // object.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(c_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Creates the folder and its parents with mode 0755.
murmel::Error MakeDirs(const std::string& dir) {
  // Each prefix that ends before a slash or at the end is created in turn: "/a/b" gives "/a" and
  // then "/a/b". Starting at 1 skips the leading slash, whose prefix would be empty.
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return murmel::Error::FromErrno("create " + part, errno);
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the result is checked once
  // more. An empty path makes no pass through the loop and fails here.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return murmel::Error::FromErrno("create " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return murmel::Error::New("create " + dir + ": not a folder");
  return {};
}

// No value means the file could not be opened or read to its end; an empty file gives an empty
// string.
std::optional<std::string> ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Writes through a temporary file in the same folder renamed into place (mode 0600).
murmel::Error WriteFile(const std::string& path, std::string_view data) {
  // mkstemp replaces the six X in place, so it needs the writable buffer, and tmp holds the real
  // name afterwards. The same folder means the same file system, where rename swaps the file in
  // one step: a reader sees the old icon or the new one, not half of it.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return murmel::Error::FromErrno("create " + tmp, errno);
  murmel::Error err;
  size_t off = 0;
  while (off < data.size() && !err) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = murmel::Error::FromErrno("write " + tmp, errno);
    if (n > 0) off += static_cast<size_t>(n);
  }
  if (!err && fchmod(fd, 0600) != 0) err = murmel::Error::FromErrno("chmod " + tmp, errno);
  if (close(fd) != 0 && !err) err = murmel::Error::FromErrno("close " + tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) {
    err = murmel::Error::FromErrno("rename to " + path, errno);
  }
  if (err) unlink(tmp.c_str());
  return err;
}

// The ICO's best image as PNG bytes.
// The largest image of an ICO file when it is stored as PNG (as the app's icons are; gdk-pixbuf's
// ICO reader only knows bitmap entries). Empty when the file has no PNG entry.
std::string LargestPNGEntry(std::string_view ico) {
  // Both readers are little-endian and check no bounds themselves; the tests below make sure the
  // bytes exist. Bytes 00 01 give 256.
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(ico[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return "";
  const size_t count = u16(4);
  std::string best;
  uint32_t best_side = 0;
  for (size_t i = 0; i < count; i++) {
    // Entries of 16 bytes follow the 6-byte header, so entry 1 starts at 22. A table cut short
    // ends the search with what was found so far.
    const size_t e = 6 + 16 * i;
    if (e + 16 > ico.size()) break;
    // The width is one byte, in which 0 stands for 256.
    uint32_t side = static_cast<unsigned char>(ico[e]);
    if (side == 0) side = 256;
    const uint32_t size = u32(e + 8), offset = u32(e + 12);
    // Comparing size with what is left after offset avoids the sum of the two, which could wrap in
    // 32 bits. Fewer than 8 bytes cannot hold the PNG signature compared below.
    if (offset > ico.size() || size > ico.size() - offset || size < 8) continue;
    std::string_view data = ico.substr(offset, size);
    if (data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) continue;
    if (side > best_side) {
      best_side = side;
      best.assign(data);
    }
  }
  return best;
}

Result<std::string> IcoToPNG(std::string_view ico) {
  if (std::string png = LargestPNGEntry(ico); !png.empty()) return png;
  GErrorHolder err;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err.e);
  if (!loader) return murmel::Error::New(err.Message());
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(),
                                    &err.e);
  // Close in any case (a loader must be closed before it is freed).
  GError* close_err = nullptr;
  // After a failed write err already holds the cause, and GLib must not be given a second error
  // for it, so close reports into close_err only after a good write.
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_err : nullptr);
  if (ok && !closed) err.e = close_err;
  // The pixbuf belongs to the loader, which therefore must live until the PNG has been saved.
  GdkPixbuf* pixbuf = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string msg = err.e ? err.Message() : "not an icon";
    g_object_unref(loader);
    return murmel::Error::New(msg);
  }
  gchar* buf = nullptr;
  gsize len = 0;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", &err.e, nullptr);
  g_object_unref(loader);
  if (!saved) return murmel::Error::New(err.Message());
  std::string png(buf, len);
  g_free(buf);
  return png;
}

// An empty result, for an unresolved folder or an unreadable PNG, makes the notification go out
// without a picture instead of failing.
std::string IconPNGPath() {
  auto dir = config::Dir();
  if (!dir.ok()) return "";
  std::string path = *dir + "/icon.png";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

struct DBusOutcome {
  murmel::Error err;
  // Whether the server reads markup in bodies, once it has said so.
  std::optional<bool> markup;
};

// Asks the server for its capabilities, then posts, because the answer decides how the body is
// written. Title and body must be valid UTF-8, as D-Bus strings require; Push sees to that with
// CleanText.
DBusOutcome PostDBus(const std::string& title, const std::string& body, const std::string& icon) {
  DBusOutcome out;
  // Returns a copy of out with whatever is already known in it: if Notify fails after
  // GetCapabilities was answered, markup still reaches Push.
  auto fail = [&](GErrorHolder& e) {
    out.err = murmel::Error::New("notification service: " + e.Message());
    return out;
  };
  GErrorHolder err;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!address) return fail(err);
  ConnectionHolder conn;
  {
    CancelAfter timeout(kConnectTimeout);
    conn.c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, timeout.get(), &err.e);
    if (!conn.c && g_cancellable_is_cancelled(timeout.get())) {
      g_free(address);
      out.err = murmel::Error::New("notification service: session bus did not answer");
      return out;
    }
  }
  g_free(address);
  if (!conn.c) return fail(err);

  VariantHolder caps;
  caps.v = g_dbus_connection_call_sync(conn.c, kBusName, kObjectPath, kInterface, "GetCapabilities",
                                       nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                       kFirstCallTimeoutMs, nullptr, &err.e);
  if (!caps.v) return fail(err);
  bool markup = false;
  {
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    // The iterator is allocated by g_variant_get and must be freed; the strings read with &s still
    // belong to caps.
    g_variant_get(caps.v, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(it);
  }
  out.markup = markup;
  const std::string shown = markup ? EscapeMarkup(body) : body;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Id 0 replaces no earlier notification, -1 leaves the display time to the server, and the empty
  // actions array adds no buttons. g_variant_new uses up both builders, and the call takes over
  // the floating args, so nothing is freed here.
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppID, 0u, icon.c_str(), title.c_str(),
                                 shown.c_str(), &actions, &hints, -1);
  VariantHolder reply;
  reply.v = g_dbus_connection_call_sync(conn.c, kBusName, kObjectPath, kInterface, "Notify", args,
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                        kNotifyTimeoutMs, nullptr, &err.e);
  if (!reply.v) return fail(err);
  return out;
}

murmel::Error PostNotifySend(const std::string& title, const std::string& body,
                             const std::string& icon) {
  Process::Options opts;
  opts.argv = NotifySendArgs(title, body, icon);
  opts.out = Process::Stdio::Pipe;
  opts.err = Process::Stdio::Pipe;
  Context ctx = Context::Background().WithTimeout(kNotifySendTimeout);
  auto started = Process::Start(opts, ctx);
  if (!started.ok()) return FallbackError("notify-send", "", started.error());
  Process& p = **started;
  // The pipes are drained before Wait: a child blocked on a full pipe would not exit.
  Process::Output text = p.ReadToEnd();
  murmel::Error waited = p.Wait();
  if (waited) return FallbackError("notify-send", text.out + text.err, waited);
  return {};
}

}  // namespace

murmel::Error Configure(std::string_view ico) {
  auto dir = TRY(config::Dir());
  TRY(MakeDirs(dir));
  const std::string ico_path = dir + "/icon.ico";
  const std::string png_path = dir + "/icon.png";
  auto existing = ReadAll(ico_path);
  // Comparing the content spares the write when the icon is the same as last time. A change also
  // rebuilds the PNG; a PNG that has gone missing is rebuilt alone.
  const bool changed = !existing || *existing != ico;
  if (changed) {
    if (murmel::Error e = WriteFile(ico_path, ico))
      return murmel::Error::Wrap("write toast icon", e);
  }
  // Notification servers read PNG rather than ICO: keep a PNG of the same picture beside it.
  if (changed || access(png_path.c_str(), R_OK) != 0) {
    auto png = IcoToPNG(ico);
    if (!png.ok()) return murmel::Error::Wrap("convert toast icon", png.error());
    if (murmel::Error e = WriteFile(png_path, *png))
      return murmel::Error::Wrap("write toast icon", e);
  }
  return {};
}

murmel::Error Push(std::string_view title_in, std::string_view body_in) {
  const std::string title = CleanText(title_in);
  const std::string body = CleanText(body_in);
  const std::string icon = IconPNGPath();
  DBusOutcome first = PostDBus(title, body, icon);
  if (!first.err) return {};
  // notify-send hands the body to the same kind of server: escape it unless that server said
  // it shows bodies as plain text.
  const std::string shown = first.markup.value_or(true) ? EscapeMarkup(body) : body;
  murmel::Error second = PostNotifySend(title, shown, icon);
  if (!second) return {};
  return murmel::Error::Wrap("post toast", Join(first.err, second));
}

}  // namespace murmel::notify

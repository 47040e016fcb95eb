// Notifications through a real D-Bus session bus (a private dbus-daemon) to a fake notification
// server that records what it gets; the notify-send fallback, both with a fake program that
// records its command line and with the real notify-send talking to the fake server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <optional>
#include <thread>

#include "notify/fake_notifications.h"
#include "notify/notify.h"
#include "support/child.h"
#include "support/env.h"
#include "support/dbus_session.h"

// GLib synchronises its threads (GDBus worker, main contexts) with futexes of its own that the
// sanitizer cannot see, the library not being instrumented.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\nrace:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nrace:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "mutex:libglib-2.0.so.0\nmutex:libgdk_pixbuf-2.0.so.0\n";
}

namespace murmel::notify {
namespace {

using murmel::testing::DBusSession;
using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;
using testing::FakeNotifications;
using testing::Received;

using murmel::testing::ScopedEnv;

// A small ICO made by gdk-pixbuf from a 16x16 picture of one colour.
std::string MakeIco(guint32 rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "ico", &err, nullptr)) {
    ADD_FAILURE() << "make ico: " << err->message;
    g_error_free(err);
  }
  std::string ico(buf ? buf : "", len);
  g_free(buf);
  g_object_unref(pb);
  return ico;
}

class NotifyBus : public ::testing::Test {
 protected:
  NotifyBus()
      : data_(dir_ / "data"),
        xdg_data_("XDG_DATA_HOME", dir_ / "data"),
        home_("HOME", dir_ / "home"),
        path_("PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") {}

  // A fake notify-send first on PATH: records its arguments (NUL-separated) and, when `fail`,
  // writes "boom" to its error stream and exits with status 3.
  void FakeNotifySend(bool fail) {
    std::filesystem::create_directories(dir_ / "bin");
    const std::string script = dir_ / "bin/notify-send";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir_ / "argv") + "'\n" +
                          (fail ? "echo boom >&2\nexit 3\n" : "exit 0\n"));
    chmod(script.c_str(), 0755);
    setenv("PATH", ((dir_ / "bin") + ":" + getenv("PATH")).c_str(), 1);
  }
  std::vector<std::string> RecordedArgv() {
    std::string raw = ReadFile(dir_ / "argv");
    std::vector<std::string> argv{"notify-send"};
    size_t at = 0;
    while (at < raw.size()) {
      size_t end = raw.find('\0', at);
      argv.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return argv;
  }
  std::string DataDir() const { return data_ + "/murmel"; }

  TempDir dir_;
  std::string data_;
  ScopedEnv xdg_data_, home_, path_;
  DBusSession bus_;
};

TEST_F(NotifyBus, EveryKindArrivesWithTitleBodyAndIcon) {
  ASSERT_TRUE(bus_.ok());
  FakeNotifications server(bus_.address(), {});
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE(Configure(MakeIco(0x3366ccff)));

  Notifier n;
  const std::string long_text(70, 'x');
  ASSERT_FALSE(n.Success("hello <b>world</b> & more", true));
  ASSERT_FALSE(n.Success("kept", false));
  ASSERT_FALSE(n.NoSpeech());
  ASSERT_FALSE(n.Error(long_text));
  ASSERT_FALSE(n.Capped());

  auto got = server.received();
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    const char* summary;
    std::string body;
  } want[] = {
      {"Copied to clipboard", "hello &lt;b&gt;world&lt;/b&gt; &amp; more"},
      {"Transcribed, copy failed", "kept"},
      {"No speech detected", ""},
      {"Dictation failed", std::string(60, 'x') + "\u2026"},
      {"recording capped at 60s", ""},
  };
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].summary, want[i].summary);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].app_name, "murmel");
    EXPECT_EQ(got[i].app_icon, DataDir() + "/icon.png");
    EXPECT_EQ(got[i].replaces_id, 0u);
    EXPECT_TRUE(got[i].actions.empty());
    EXPECT_EQ(got[i].hints["urgency"], "0x01");  // a byte: normal urgency
  }
  // The icon the notifications name is a PNG of the configured picture.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file((DataDir() + "/icon.png").c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 16);
  g_object_unref(pb);
}

TEST_F(NotifyBus, PlainTextServerGetsTheBodyUnescaped) {
  ASSERT_TRUE(bus_.ok());
  FakeNotifications server(bus_.address(), {{"body"}, 0});
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE(Push("t", "a < b & c"));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].body, "a < b & c");
  // No icon configured: none named.
  EXPECT_EQ(server.received()[0].app_icon, "");
}

TEST_F(NotifyBus, ConfigureWritesTheIconOnlyWhenItChanges) {
  const std::string red = MakeIco(0xff0000ff), blue = MakeIco(0x0000ffff);
  ASSERT_FALSE(Configure(red));
  const std::string ico = DataDir() + "/icon.ico";
  EXPECT_EQ(ReadFile(ico), red);
  struct stat before, after;
  ASSERT_EQ(stat(ico.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  struct stat dir_st;
  ASSERT_EQ(stat(DataDir().c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0755u);

  ASSERT_FALSE(Configure(red));
  ASSERT_EQ(stat(ico.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten

  ASSERT_FALSE(Configure(blue));
  EXPECT_EQ(ReadFile(ico), blue);

  // A lost PNG is made again even when the icon is unchanged.
  std::filesystem::remove(DataDir() + "/icon.png");
  ASSERT_FALSE(Configure(blue));
  EXPECT_TRUE(std::filesystem::exists(DataDir() + "/icon.png"));

  Error err = Configure("not an icon");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("convert toast icon: ", 0), 0u) << err.message();
  // Nothing but the two icons in the folder (no temporary files left).
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(DataDir())) files++;
  EXPECT_EQ(files, 2);
}

// The app's own icons store their images as PNG (which gdk-pixbuf's ICO reader refuses): the
// largest PNG image becomes icon.png as it is.
TEST_F(NotifyBus, ConfigureTakesThePNGImageOfAnIcon) {
  auto le16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto le32 = [&](std::string& s, uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  const std::string small = std::string("\x89PNG\r\n\x1a\n", 8) + "small image";
  const std::string large = std::string("\x89PNG\r\n\x1a\n", 8) + "the 256 px image";
  std::string ico;
  le16(ico, 0);
  le16(ico, 1);
  le16(ico, 2);
  const uint32_t first = 6 + 2 * 16;
  for (auto [side, data, offset] :
       {std::tuple{16u, &small, first}, std::tuple{0u, &large, first + uint32_t(small.size())}}) {
    ico += static_cast<char>(side);
    ico += static_cast<char>(side);
    ico += '\0';
    ico += '\0';
    le16(ico, 1);
    le16(ico, 32);
    le32(ico, static_cast<uint32_t>(data->size()));
    le32(ico, offset);
  }
  ico += small + large;
  ASSERT_FALSE(Configure(ico));
  EXPECT_EQ(ReadFile(DataDir() + "/icon.png"), large);
  EXPECT_EQ(ReadFile(DataDir() + "/icon.ico"), ico);
}

TEST_F(NotifyBus, ConfigureReportsAnUnwritableIcon) {
  std::filesystem::create_directories(DataDir() + "/icon.ico/x");  // a folder in the way
  Error err = Configure(MakeIco(0xffffffff));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write toast icon: ", 0), 0u) << err.message();
}

TEST_F(NotifyBus, FailedServerFallsBackToNotifySend) {
  ASSERT_TRUE(bus_.ok());
  FakeNotifications server(bus_.address(), {{"body", "body-markup"}, -1});
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE(Configure(MakeIco(0x00ff00ff)));
  FakeNotifySend(false);
  ASSERT_FALSE(Push("-title", "<i>x</i> $HOME `id`"));
  EXPECT_EQ(server.notify_calls(), 1);
  EXPECT_EQ(RecordedArgv(),
            NotifySendArgs("-title", "&lt;i&gt;x&lt;/i&gt; $HOME `id`", DataDir() + "/icon.png"));
}

TEST_F(NotifyBus, RealNotifySendReachesTheServer) {
  ASSERT_TRUE(bus_.ok());
  // The first Notify (ours) fails; the second, from notify-send, is accepted.
  FakeNotifications server(bus_.address(), {{"body", "body-markup"}, 1});
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE(Configure(MakeIco(0x00ff00ff)));
  ASSERT_FALSE(Push("-t 1", "a & b \u00fc"));
  ASSERT_TRUE(server.WaitFor(1, std::chrono::seconds(5)));
  Received r = server.received()[0];
  EXPECT_EQ(r.summary, "-t 1");
  EXPECT_EQ(r.body, "a &amp; b \u00fc");
  EXPECT_EQ(r.app_name, "murmel");
  EXPECT_EQ(r.app_icon, DataDir() + "/icon.png");
}

TEST_F(NotifyBus, BothFailingGivesBothMessages) {
  ASSERT_TRUE(bus_.ok());
  FakeNotifications server(bus_.address(), {{"body"}, -1});
  ASSERT_TRUE(server.ok());
  FakeNotifySend(true);
  Error err = Push("t", "b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "post toast: notification service: fake server refuses notifications\n"
            "notify-send: boom: exit status 3");
}

TEST_F(NotifyBus, NoBusAndNoProgram) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus"));
  ScopedEnv path("PATH", dir_ / "empty");
  Error err = Push("t", "b");
  ASSERT_TRUE(err);
  const std::string& m = err.message();
  EXPECT_EQ(m.rfind("post toast: notification service: ", 0), 0u) << m;
  EXPECT_NE(m.find("\nnotify-send: : start notify-send: "), std::string::npos) << m;
}

TEST_F(NotifyBus, SessionBusThatNeverAnswersDoesNotHoldTheCaller) {
  // A socket that accepts connections (the kernel queues them) but never speaks.
  const std::string path = dir_ / "mute-bus";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  FakeNotifySend(true);
  Error err = Push("t", "b");
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "post toast: notification service: session bus did not answer\n"
            "notify-send: boom: exit status 3");
}

TEST_F(NotifyBus, ConcurrentPushesAllArrive) {
  ASSERT_TRUE(bus_.ok());
  FakeNotifications server(bus_.address(), {});
  ASSERT_TRUE(server.ok());
  std::vector<std::thread> threads;
  std::vector<Error> errs(4);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] { errs[i] = Push("t" + std::to_string(i), "b"); });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errs) EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(server.received().size(), 4u);
}

// The fixture: a service the bus starts on demand sees the environment the bus was given.
TEST(DBusSessionFixture, ActivatedServicesGetTheBusEnvironment) {
  TempDir dir;
  std::filesystem::create_directories(dir / "services");
  WriteFile(dir / "probe.sh",
            "#!/bin/sh\nprintf '%s' \"$HOME\" > '" + (dir / "home.txt") + "'\nexit 1\n");
  chmod((dir / "probe.sh").c_str(), 0755);
  WriteFile(dir / "services/org.murmel.Probe.service",
            "[D-BUS Service]\nName=org.murmel.Probe\nExec=" + (dir / "probe.sh") + "\n");
  DBusSession::Options opts;
  opts.env = {"HOME=" + (dir / "home")};
  opts.service_dirs = {dir / "services"};
  DBusSession bus(opts);
  ASSERT_TRUE(bus.ok());
  EXPECT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), bus.address());

  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(c, nullptr) << err->message;
  // The probe fails without taking its name, so the start itself fails at once; it ran all the
  // same.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "StartServiceByName",
                                            g_variant_new("(su)", "org.murmel.Probe", 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  EXPECT_EQ(ReadFile(dir / "home.txt"), dir / "home");
}

}  // namespace
}  // namespace murmel::notify

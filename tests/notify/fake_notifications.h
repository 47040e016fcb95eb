// A fake freedesktop notification server for tests: owns org.freedesktop.Notifications on a
// given bus from a thread of its own, answers GetCapabilities, GetServerInformation, Notify and
// CloseNotification, and records every Notify it receives. It can be told to fail Notify calls.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murmel::notify::testing {

struct Received {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // printed GVariant values
  int32_t expire_timeout = 0;
};

class FakeNotifications {
 public:
  struct Options {
    std::vector<std::string> capabilities{"body", "body-markup"};
    // How many Notify calls fail before they succeed; -1: all of them.
    int fail_notify = 0;
  };

  FakeNotifications(const std::string& bus_address, Options opts);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ok() const { return ok_; }
  std::vector<Received> received();
  int notify_calls();
  // Waits until n notifications have been received (failed calls do not count).
  bool WaitFor(size_t n, std::chrono::milliseconds timeout);

 private:
  void Run(const std::string& address);
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self);

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int calls_ = 0;
  bool started_ = false;
  bool ok_ = false;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace murmel::notify::testing

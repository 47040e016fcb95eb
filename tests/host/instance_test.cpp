// The --toggle hand-over socket, on real Unix sockets in a private folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/instance.h"
#include "support/child.h"

namespace murmel::host {
namespace {

using namespace std::chrono_literals;
using murmel::testing::TempDir;

TEST(Instance, RequestsAreAcknowledgedOnlyByALiveListener) {
  TempDir dir;
  std::string path = dir.path() + "/io.murmel.Test.sock";
  EXPECT_FALSE(SendToInstance(path, kToggleRequest, 500ms)) << "no socket: nobody listens";

  // A socket file left by an instance that ended without cleaning up.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket file and close does not remove it, so the path now exists with nobody
  // behind it, and a connection to it is refused.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);
  EXPECT_FALSE(SendToInstance(path, kToggleRequest, 500ms));

  std::atomic<int> toggles{0}, shows{0};
  {
    // The leftover file is still at this path, and bind fails on a path that exists, so Listen can
    // succeed only if it clears the stale socket away first.
    auto listener = InstanceListener::Listen(path, [&](std::string_view r) {
      if (r == kToggleRequest) ++toggles;
      if (r == kShowRequest) ++shows;
    });
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user may connect";
    EXPECT_TRUE(SendToInstance(path, kToggleRequest, 2s));
    EXPECT_TRUE(SendToInstance(path, kToggleRequest, 2s));
    // Read right after the sends return, with no waiting, so the callback must have run before the
    // sender gets its acknowledgement.
    EXPECT_EQ(toggles, 2);
    EXPECT_TRUE(SendToInstance(path, kShowRequest, 2s));
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(SendToInstance(path, "quit", 500ms)) << "only toggles and shows are heard";
    // A request has to match as a whole: one that merely begins with "toggle" is neither
    // acknowledged nor passed to the callback.
    EXPECT_FALSE(SendToInstance(path, "toggle --automation", 500ms));
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(shows, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the listener";
  EXPECT_FALSE(SendToInstance(path, kToggleRequest, 500ms));
}

TEST(Instance, AnInstanceThatNeverAnswersIsGivenUpOn) {
  TempDir dir;
  std::string path = dir.path() + "/hung.sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets the kernel complete the connection without an accept, so the sender gets
  // through and then waits for an answer. The time limit must therefore cover the reply and not
  // just the connect.
  ASSERT_EQ(listen(s, 4), 0);  // connects, never accepts nor answers
  EXPECT_FALSE(SendToInstance(path, kToggleRequest, 200ms));
  close(s);
}

TEST(Instance, PathsAndQuickLaunches) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(InstanceSocketPath("io.murmel.X"), "/run/user/1000/io.murmel.X.sock");
  setenv("XDG_RUNTIME_DIR", "run", 1);
  EXPECT_EQ(InstanceSocketPath("io.murmel.X"), "") << "a relative runtime folder is ignored";
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceSocketPath("io.murmel.X"), "");
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  const char* a0 = "murmel";
  char* toggle[] = {const_cast<char*>(a0), const_cast<char*>("--toggle"), nullptr};
  char* both[] = {const_cast<char*>(a0), const_cast<char*>("--toggle"),
                  const_cast<char*>("--automation"), nullptr};
  char* other[] = {const_cast<char*>(a0), const_cast<char*>("--automation"), nullptr};
  EXPECT_EQ(QuickRequest(2, toggle), kToggleRequest);
  // The count decides, not the array: with 1 only the program name is looked at, although
  // "--toggle" still follows it.
  EXPECT_EQ(QuickRequest(1, toggle), kShowRequest) << "a plain launch asks for the window";
  EXPECT_EQ(QuickRequest(3, both), "") << "other arguments take the toolkit's way";
  EXPECT_EQ(QuickRequest(2, other), "");
}

}  // namespace
}  // namespace murmel::host

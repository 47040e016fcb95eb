#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/wait.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;
using Stdio = Process::Stdio;

std::unique_ptr<Process> MustStart(Process::Options opts,
                                   const Context& ctx = Context::Background()) {
  auto p = Process::Start(opts, ctx);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

Process::Options Sh(const std::string& script) {
  Process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

std::string ReadAll(Process& p, bool err = false) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = err ? p.ReadStderr(buf, sizeof buf) : p.ReadStdout(buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().message();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// True while a process with this PID exists and is not a zombie.
bool AliveNotZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(Process, ExitResults) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
    int code;
  };
  const Case cases[] = {
      {{"true"}, "", 0},
      {{"false"}, "exit status 1", 1},
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3", 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "signal: killed", -1},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Process::Options o;
    o.argv = c.argv;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    Error err = p->Wait();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(p->ExitCode(), c.code);
    EXPECT_TRUE(p->Exited());
    // Later waits give the same outcome.
    EXPECT_EQ(p->Wait().message(), c.error);
    auto again = p->WaitFor(0ms);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->message(), c.error);
  }
}

TEST(Process, StartFailuresNameTheProgram) {
  testing::TempDir dir;
  testing::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Process::Options opts;
    std::string error;
  };
  auto opts = [](std::vector<std::string> argv, std::string folder = "") {
    Process::Options o;
    o.argv = std::move(argv);
    o.dir = std::move(folder);
    return o;
  };
  const Case cases[] = {
      {opts({"murmel-no-such-program"}),
       "start murmel-no-such-program: executable file not found in $PATH"},
      {opts({dir / "missing"}), "start " + dir / "missing" + ": No such file or directory"},
      {opts({dir / "not-executable"}), "start " + dir / "not-executable" + ": Permission denied"},
      {opts({"true"}, dir / "missing"),
       "start true: chdir " + dir / "missing" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.opts);
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_EQ(p.error().message(), c.error);
  }
  auto empty = Process::Start(Process::Options{});
  EXPECT_FALSE(empty.ok());
}

TEST(Process, LookPath) {
  std::string sh = LookPath("sh");
  EXPECT_FALSE(sh.empty());
  EXPECT_EQ(sh.front(), '/');
  EXPECT_EQ(access(sh.c_str(), X_OK), 0);
  EXPECT_EQ(LookPath("./relative/prog"), "./relative/prog");
  EXPECT_EQ(LookPath("murmel-no-such-program"), "");
  EXPECT_EQ(LookPath(""), "");
}

TEST(Process, LargeDataThroughCatBothWaysAtOnce) {
  Process::Options o;
  o.argv = {"cat"};
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  // Far more than a pipe buffer in each direction: writing everything before reading would
  // deadlock, so this only passes when writer and reader run at the same time.
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  Error write_err;
  std::thread writer([&] {
    write_err = p->WriteStdin(data);
    p->CloseStdin();
  });
  std::string got = ReadAll(*p);
  writer.join();
  EXPECT_TRUE(write_err.ok()) << write_err.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(p->Wait().ok());
}

TEST(Process, StdoutAndStderrAreSeparatePipes) {
  auto o = Sh("echo out; echo err >&2; exit 2");
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "out\n");
  EXPECT_EQ(ReadAll(*p, true), "err\n");
  EXPECT_EQ(p->Wait().message(), "exit status 2");
}

// A child that fills its error stream (well past a pipe's buffer) before it writes its output:
// reading one stream after the other would stall both sides.
TEST(Process, ReadToEndDrainsBothStreamsAtOnce) {
  auto o = Sh("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done");
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Process::Output text = p->ReadToEnd();
  EXPECT_EQ(text.out, "done\n");
  EXPECT_EQ(text.err, std::string(300000, 'e'));
  EXPECT_TRUE(p->Wait().ok());
}

TEST(Process, EnvironmentAndFolder) {
  testing::TempDir dir;
  auto o = Sh("echo \"[$MURMEL_X]\"; pwd");
  o.out = Stdio::Pipe;
  o.env = std::vector<std::string>{"MURMEL_X=given"};
  o.dir = dir.path();
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "[given]\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(p->Wait().ok());

  // Without env the child sees ours.
  auto inherit = Sh("echo \"$PATH\"");
  inherit.out = Stdio::Pipe;
  auto q = MustStart(inherit);
  ASSERT_TRUE(q);
  EXPECT_EQ(ReadAll(*q), testing::Env("PATH") + "\n");
  EXPECT_TRUE(q->Wait().ok());
}

TEST(Process, NullStdinReadsEndOfFile) {
  Process::Options o;
  o.argv = {"cat"};
  o.out = Stdio::Pipe;  // stdin stays the null device: cat ends at once
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "");
  EXPECT_TRUE(p->Wait().ok());
}

TEST(Process, PipeMisuseAndBrokenPipeAreErrors) {
  Process::Options o;
  o.argv = {"true"};
  o.in = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait().ok());
  // The reader is gone: EPIPE, and no SIGPIPE ends this process.
  Error err = p->WriteStdin(std::string(1 << 20, 'x'));
  EXPECT_EQ(err.Code(), EPIPE) << err.message();
  EXPECT_EQ(err.message(), "write stdin: Broken pipe");
  p->CloseStdin();
  err = p->WriteStdin("q\n");
  EXPECT_TRUE(Is(err, ErrPipeClosed())) << err.message();
  char buf[8];
  EXPECT_FALSE(p->ReadStdout(buf, sizeof buf).ok());
}

TEST(Process, TerminateIsIgnoredKillIsNot) {
  // The shell ignores SIGTERM and execs sleep, which keeps the ignored disposition.
  auto o = Sh("trap '' TERM; echo ready; exec sleep 30");
  o.out = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  char buf[16];
  auto n = p->ReadStdout(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(std::string(buf, *n), "ready\n");
  EXPECT_TRUE(p->Terminate().ok());
  EXPECT_FALSE(p->WaitFor(300ms).has_value());
  EXPECT_FALSE(p->Exited());
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_TRUE(p->Kill().ok());
  EXPECT_EQ(p->Wait().message(), "signal: killed");
  // Once reaped, signals do nothing (and never reach a recycled PID).
  EXPECT_TRUE(p->Kill().ok());
  EXPECT_TRUE(p->Terminate().ok());

  Process::Options plain;
  plain.argv = {"sleep", "30"};
  auto q = MustStart(plain);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Terminate().ok());
  EXPECT_EQ(q->Wait().message(), "signal: terminated");
}

TEST(Process, WaitForTimesOutThenWaitCollects) {
  auto o = Sh("sleep 0.3; exit 4");
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(50ms).has_value());
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_EQ(p->Wait().message(), "exit status 4");
  EXPECT_EQ(p->ExitCode(), 4);
}

TEST(Process, SeveralThreadsWaitForOneChild) {
  auto p = MustStart(Sh("sleep 0.2; exit 7"));
  ASSERT_TRUE(p);
  std::vector<std::string> results(4);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < results.size(); i++) {
    waiters.emplace_back([&, i] {
      if (i % 2) {
        results[i] = p->Wait().message();
      } else {
        std::optional<Error> r;
        while (!(r = p->WaitFor(20ms))) {
        }
        results[i] = r->message();
      }
    });
  }
  for (auto& t : waiters) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "exit status 7");
}

TEST(Process, ManyThreadsStartChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        int code = t * 10 + i;
        auto o = Sh("echo " + std::to_string(code) + "; exit " + std::to_string(code));
        o.out = Stdio::Pipe;
        auto p = Process::Start(o);
        if (!p.ok()) {
          wrong++;
          continue;
        }
        std::string out = ReadAll(**p);
        (void)(*p)->Wait();  // the exit code is checked below
        if (out != std::to_string(code) + "\n" || (*p)->ExitCode() != code) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Process, ContextEndKillsChild) {
  {
    Context ctx = Context::Background().WithCancel();
    Process::Options o;
    o.argv = {"sleep", "30"};
    auto p = MustStart(o, ctx);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->WaitFor(50ms).has_value());
    std::thread([ctx] { ctx.Cancel(); }).join();
    Error err = p->Wait();
    EXPECT_EQ(err.message(), "signal: killed");
    EXPECT_TRUE(Is(err, Canceled()));
  }
  {
    Context ctx = Context::Background().WithTimeout(100ms);
    Process::Options o;
    o.argv = {"sleep", "30"};
    auto p = MustStart(o, ctx);
    ASSERT_TRUE(p);
    Error err = p->Wait();
    EXPECT_EQ(err.message(), "signal: killed");
    EXPECT_TRUE(Is(err, DeadlineExceeded()));
  }
  {
    // A child that ended by itself keeps its own result when the context ends later.
    Context ctx = Context::Background().WithCancel();
    auto p = MustStart(Sh("exit 5"), ctx);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait().message(), "exit status 5");
    ctx.Cancel();
    EXPECT_EQ(p->Wait().message(), "exit status 5");
  }
  {
    Context done = Context::Background().WithCancel();
    done.Cancel();
    Process::Options o;
    o.argv = {"true"};
    auto p = Process::Start(o, done);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(Is(p.error(), Canceled()));
    EXPECT_EQ(p.error().message(), "start true: context canceled");
  }
}

TEST(Process, DestructorKillsAndReapsRunningChild) {
  Process::Options o;
  o.argv = {"sleep", "30"};
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  pid_t pid = p->Pid();
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  p.reset();
  // Reaped, not a zombie: the PID's entry is gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, UnrelatedDescriptorsAreNotInherited) {
  // A descriptor opened without O_CLOEXEC by some other code of this process.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = fcntl(fd, F_DUPFD, 50);
  close(fd);
  ASSERT_GE(high, 50);
  auto o = Sh("if [ -e /proc/$$/fd/" + std::to_string(high) +
              " ]; then echo inherited; else echo clean; fi");
  o.out = Stdio::Pipe;
  auto p = MustStart(o);
  close(high);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "clean\n");
  EXPECT_TRUE(p->Wait().ok());
}

TEST(Process, KillWithParentSurvivesTheStartingThread) {
  // The death signal is tied to the thread that forked the child; a child started from a
  // short-lived thread must outlive that thread.
  std::unique_ptr<Process> p;
  std::thread([&] {
    Process::Options o;
    o.argv = {"sleep", "30"};
    o.kill_with_parent = true;
    p = MustStart(o);
  }).join();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(300ms).has_value()) << "child died with the thread that started it";
  EXPECT_TRUE(AliveNotZombie(p->Pid()));
  EXPECT_TRUE(p->Kill().ok());
  EXPECT_EQ(p->Wait().message(), "signal: killed");
}

TEST(Process, KillWithParentDiesWithItsParent) {
  Process::Options o;
  o.argv = {MURMEL_PROCESS_TEST_HELPER, "grandchild"};
  o.out = Stdio::Pipe;
  o.err = Stdio::Inherit;
  auto parent = MustStart(o);
  ASSERT_TRUE(parent);
  std::string line;
  char c;
  while (true) {
    auto n = parent->ReadStdout(&c, 1);
    ASSERT_TRUE(n.ok());
    if (*n == 0 || c == '\n') break;
    line += c;
  }
  ASSERT_FALSE(line.empty()) << "helper did not report its child";
  pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(AliveNotZombie(grandchild));
  ASSERT_TRUE(parent->Kill().ok());
  EXPECT_EQ(parent->Wait().message(), "signal: killed");
  testing::WaitUntil([&] { return !AliveNotZombie(grandchild); }, 5s);
  bool alive = AliveNotZombie(grandchild);
  EXPECT_FALSE(alive) << "the child outlived its killed parent";
  if (alive) kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace murmel

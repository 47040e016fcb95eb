// Child processes on Windows (run under wine): the command-line rules against the C runtime of
// a real child, pipes, exit codes, the environment and folder, cancellation, and the job object
// that takes children down with their parent.
#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/win32.h"
#include "support/child.h"
#include "support/win/wine_path.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;
using Stdio = Process::Stdio;

const std::string kHelper =
    testing::WinePath(testing::BuildPathFromEnv("MURMEL_WIN_PROCESS_HELPER"));

std::unique_ptr<Process> MustStart(Process::Options opts,
                                   const Context& ctx = Context::Background()) {
  auto p = Process::Start(opts, ctx);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

Process::Options Helper(std::vector<std::string> args, Stdio out = Stdio::Pipe) {
  Process::Options o;
  o.argv = {kHelper};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.out = out;
  return o;
}

bool Alive(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

TEST(WindowsCommandLine, ChildSeesExactlyTheArguments) {
  // The C runtime of a real child splits the line back into the same arguments.
  std::vector<std::string> args = {"plain",           "",
                                   "two words",       "say \"hi\"",
                                   "C:\\dir\\",       "C:\\with space\\",
                                   "back\\\\\"quote", "trailing\\\\",
                                   "ünïcödé",         "%PATH%",
                                   "a&b|c<d>e^f"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = MustStart(Helper(argv));
  ASSERT_TRUE(p);
  auto out = p->ReadToEnd();
  EXPECT_TRUE(p->Wait().ok());
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  // The helper's C runtime prints in the ANSI code page: compare the ASCII ones exactly.
  std::string got = out.out;
  for (size_t pos; (pos = got.find("\r\n")) != std::string::npos;) got.replace(pos, 2, "\n");
  std::string want_ascii, got_ascii;
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1)
      v.push_back(s.substr(start, i - start));
    return v;
  };
  auto wl = lines(want), gl = lines(got);
  ASSERT_EQ(gl.size(), wl.size()) << got;
  for (size_t i = 0; i < wl.size(); i++) {
    if (args[i] == "ünïcödé") continue;
    EXPECT_EQ(gl[i], wl[i]);
  }
}

TEST(Process, ExitCodesAndStartFailures) {
  auto ok = MustStart(Helper({"exit", "0"}, Stdio::Null));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Wait().ok());
  EXPECT_EQ(ok->ExitCode(), 0);

  auto bad = MustStart(Helper({"exit", "3"}, Stdio::Null));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Wait().message(), "exit status 3");
  EXPECT_EQ(bad->ExitCode(), 3);
  EXPECT_EQ(bad->Wait().message(), "exit status 3") << "a second Wait gives the same outcome";

  Process::Options missing;
  missing.argv = {"no-such-program-here"};
  auto r = Process::Start(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "start no-such-program-here: executable file not found in %PATH%");

  Process::Options bad_dir = Helper({"cwd"});
  bad_dir.dir = "C:\\no\\such\\folder";
  r = Process::Start(bad_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("start " + kHelper), std::string::npos) << r.error().message();
}

TEST(Process, LookPathUsesPathAndPathext) {
  // cmd.exe lives in the system folder, which is on PATH; the extension comes from PATHEXT.
  std::string found = LookPath("cmd");
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.find("cmd.exe"), std::string::npos) << found;
  EXPECT_EQ(LookPath("no-such-program-here"), "");
  EXPECT_EQ(LookPath(kHelper), kHelper) << "a path is taken as it is";
}

TEST(Process, PipesBothWaysWithLargeData) {
  Process::Options o = Helper({"cat"});
  o.in = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(p->WriteStdin(data).ok());
    p->CloseStdin();
  });
  auto out = p->ReadToEnd();
  writer.join();
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_EQ(out.out.size(), data.size());
  EXPECT_TRUE(out.out == data);
  EXPECT_TRUE(Is(p->WriteStdin("x"), ErrPipeClosed()));
}

TEST(Process, SeparateStreamsEnvironmentAndFolder) {
  Process::Options o = Helper({"split"});
  o.err = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  auto out = p->ReadToEnd();
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_EQ(out.out, "out");
  EXPECT_EQ(out.err, "err");

  testing::TempDir dir;
  Process::Options e = Helper({"env", "MURMEL_PROBE"});
  e.env = std::vector<std::string>{"MURMEL_PROBE=given value",
                                   "SystemRoot=" + win::GetEnv(L"SystemRoot")};
  p = MustStart(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ReadToEnd().out, "given value");
  EXPECT_TRUE(p->Wait().ok());

  Process::Options c = Helper({"cwd"});
  c.dir = dir.path();
  p = MustStart(c);
  ASSERT_TRUE(p);
  std::string cwd = p->ReadToEnd().out;
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_EQ(::GetFileAttributesA(cwd.c_str()), ::GetFileAttributesA(dir.path().c_str()));
  EXPECT_NE(cwd.find(dir.path().substr(dir.path().find_last_of("\\/") + 1)), std::string::npos)
      << cwd;
}

TEST(Process, HiddenUnlessAskedOtherwise) {
  // The child reads "<STARTF_USESHOWWINDOW set> <show state>" from its start-up information.
  for (bool hide : {true, false}) {
    Process::Options o = Helper({"show"});
    o.hide_window = hide;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    std::string out = p->ReadToEnd().out;
    EXPECT_TRUE(p->Wait().ok());
    if (hide) {
      EXPECT_EQ(out, "1 " + std::to_string(SW_HIDE));
    } else {
      EXPECT_EQ(out.rfind("0 ", 0), 0u) << out;
    }
  }
}

TEST(Process, BrokenPipeIsAnError) {
  Process::Options o = Helper({"exit", "0"}, Stdio::Null);
  o.in = Stdio::Pipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait().ok());
  Error err;
  for (int i = 0; i < 10 && !err; i++) err = p->WriteStdin(std::string(1 << 16, 'x'));
  EXPECT_EQ(err.message(), "write stdin: Broken pipe");
}

TEST(Process, KillWaitForAndTheContext) {
  auto p = MustStart(Helper({"sleep", "30000"}, Stdio::Null));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(100ms).has_value());
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(p->Kill().ok());
  EXPECT_EQ(p->Wait().message(), "signal: killed");
  EXPECT_TRUE(p->Kill().ok()) << "killing an ended child is no error";

  Context ctx = Context::Background().WithCancel();
  auto q = MustStart(Helper({"sleep", "30000"}, Stdio::Null), ctx);
  ASSERT_TRUE(q);
  std::thread([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  Error err = q->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(Is(err, Canceled())) << err.message();

  // Several threads waiting on one child all see its end.
  auto r = MustStart(Helper({"sleep", "200"}, Stdio::Null));
  ASSERT_TRUE(r);
  std::vector<std::thread> waiters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) waiters.emplace_back([&] { ok += r->Wait().ok() ? 1 : 0; });
  for (auto& w : waiters) w.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(Process, DestructorEndsARunningChild) {
  int pid;
  {
    auto p = MustStart(Helper({"sleep", "30000"}, Stdio::Null));
    ASSERT_TRUE(p);
    pid = p->Pid();
    EXPECT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid));
}

TEST(Process, KillWithParentDiesWithItsParent) {
  // The parent starts a grandchild in its job, reports its PID and is then killed: the job's
  // last handle goes with the parent, and the grandchild with it.
  Process::Options o = Helper({"grandchild", kHelper});
  o.err = Stdio::Inherit;
  auto parent = MustStart(o);
  ASSERT_TRUE(parent);
  std::string line;
  char c;
  for (;;) {
    auto n = parent->ReadStdout(&c, 1);
    ASSERT_TRUE(n.ok());
    if (*n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  ASSERT_FALSE(line.empty()) << "the helper did not report its child";
  int grandchild = std::stoi(line);
  ASSERT_TRUE(Alive(grandchild));
  ASSERT_TRUE(parent->Kill().ok());
  EXPECT_EQ(parent->Wait().message(), "signal: killed");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Alive(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  bool alive = Alive(grandchild);
  EXPECT_FALSE(alive) << "the child outlived its killed parent";
  if (alive) {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(grandchild));
    if (h) {
      ::TerminateProcess(h, 1);
      ::CloseHandle(h);
    }
  }
}

TEST(Process, KillWithParentSurvivesTheStartingThread) {
  std::unique_ptr<Process> p;
  std::thread([&] {
    Process::Options o = Helper({"sleep", "30000"}, Stdio::Null);
    o.kill_with_parent = true;
    p = MustStart(o);
  }).join();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(300ms).has_value()) << "the child died with the thread that started it";
  EXPECT_TRUE(p->Kill().ok());
}

}  // namespace
}  // namespace murmel

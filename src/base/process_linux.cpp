// Child processes on Linux.
//
// Every child is forked by one long-lived spawner thread. PR_SET_PDEATHSIG fires when the thread
// that forked the child ends, not the process; forking from a thread that lives as long as the
// process makes kill_with_parent mean "dies with this process" whichever thread asked.
//
// The child between fork and exec only makes system calls: everything it needs (argv, envp,
// the program path, the folder) is prepared by the caller beforehand. A failed exec reaches the
// parent through a close-on-exec pipe. The parent holds a pidfd for each child, so signals can
// never reach a recycled PID, and any number of threads can wait on it with poll.
#include "base/process.h"

#include "base/process_internal.h"
#include "base/sigpipe_guard_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace murmel {

const Error& ErrPipeClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

using internal::SigpipeGuard;

// What a child reports through the exec-error pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // kStage*
  int err;    // errno
};
constexpr int kStageExec = 0;
constexpr int kStageChdir = 1;
constexpr int kStageDup = 2;
constexpr int kStageDeathSignal = 3;

// Everything the child needs, prepared before the fork.
struct SpawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;    // null: keep ours
  int stdio[3] = {-1, -1, -1};  // fd to install as 0, 1, 2; -1 inherits ours
  bool kill_with_parent = false;
  int report_fd = -1;  // write end of the exec-error pipe

  pid_t pid = -1;
  int fork_errno = 0;
  bool done = false;
};

void ReportAndExit(int fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n;
  do {
    n = write(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void ChildAfterFork(const SpawnRequest& r, pid_t parent) {
  // Dispositions: an ignored signal stays ignored across exec; handlers are reset anyway.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }
  if (r.kill_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(r.report_fd, kStageDeathSignal, errno);
    // The parent may have died before prctl took effect: then we were already re-parented.
    if (getppid() != parent) _exit(127);
  }
  // Move sources out of the way of 0..2 first, so one dup2 cannot clobber another's source.
  int src[3];
  for (int i = 0; i < 3; i++) {
    src[i] = r.stdio[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ReportAndExit(r.report_fd, kStageDup, errno);
    }
  }
  for (int i = 0; i < 3; i++) {
    if (src[i] < 0) continue;
    if (dup2(src[i], i) < 0) ReportAndExit(r.report_fd, kStageDup, errno);
  }
  // Nothing above 2 survives the exec, even descriptors other code opened without O_CLOEXEC.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (r.dir && chdir(r.dir) != 0) ReportAndExit(r.report_fd, kStageChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(r.path, r.argv, r.envp);
  ReportAndExit(r.report_fd, kStageExec, errno);
  _exit(127);
}

// The one thread that forks children. It is never stopped: it lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    // Leaked on purpose: the thread must outlive every static destructor that might start or
    // end a child.
    static Spawner* s = std::make_unique<Spawner>().release();
    return *s;
  }

  Spawner() {
    // The spawner forks with every signal blocked, so no handler runs in a child before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run(SpawnRequest& r) {
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    cv_.notify_all();
    cv_.wait(lock, [&] { return r.done; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      pid_t parent = getpid();
      pid_t pid = fork();
      if (pid == 0) ChildAfterFork(*r, parent);
      lock.lock();
      r->pid = pid;
      r->fork_errno = pid < 0 ? errno : 0;
      r->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnRequest*> queue_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : ("signal " + std::to_string(sig));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error StartError(const std::string& program, const Error& cause) {
  return Error::Wrap("start " + program, cause);
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute entries: an empty or relative entry would run programs from whatever the
    // current folder happens to be.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

struct Process::Impl final : internal::ChildState {
  pid_t pid = -1;
  Fd pidfd;
  Fd out;
  Fd err;

  // stdin is shared with writers in flight, so closing it never reuses a number under them.
  std::mutex in_mu;
  std::shared_ptr<Fd> in;

  // With mu held: collects the child's exit if it has happened (or waits for it when block).
  void ReapLocked(bool block) {
    if (reaped) return;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Someone else reaped our child (a SIGCHLD set to SIG_IGN, a stray waitpid(-1)).
      reaped = true;
      result = Error::FromErrno("wait", errno);
      return;
    }
    if (info.si_pid == 0) return;  // still running
    reaped = true;
    if (info.si_code == CLD_EXITED) {
      exit_code = info.si_status;
      if (exit_code != 0) result = Error::New("exit status " + std::to_string(exit_code));
    } else {
      std::string text = "signal: " + SignalName(info.si_status);
      if (info.si_code == CLD_DUMPED) text += " (core dumped)";
      result = ctx_err ? Error::WrapWithMessage(text, ctx_err) : Error::New(text);
    }
  }

  void PollLocked() override { ReapLocked(false); }
  // After the pidfd said the child ended (or poll failed, which it does not in practice): a
  // blocking reap.
  void ReapEndedLocked() override { ReapLocked(true); }

  Block BlockFor(int64_t ms) override {
    pollfd p{pidfd.get(), POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) return Block::kInterrupted;
    return rc == 0 ? Block::kTimedOut : Block::kEnded;
  }

  Error SignalLocked(Signal s) override {
    if (reaped) return {};
    int sig = s == Signal::kKill ? SIGKILL : SIGTERM;
    if (syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
      return Error::FromErrno(sig == SIGKILL ? "kill" : "terminate", errno);
    return {};
  }
};

Result<std::unique_ptr<Process>> Process::Start(const Options& opts, const Context& ctx) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error::New("start: no program given");
  const std::string& program = opts.argv[0];
  if (Error e = ctx.Err()) return StartError(program, e);

  std::string path = LookPath(program);
  if (path.empty())
    return StartError(program, Error::WithCode("executable file not found in $PATH", ENOENT));

  // argv and envp as C arrays, built before the fork.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; *e; e++) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  Fd child_ends[3];
  Fd null_fd;
  Fd* parent_ends[3] = {nullptr, &impl->out, &impl->err};
  Fd in_parent;
  parent_ends[0] = &in_parent;
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  SpawnRequest req;
  for (int i = 0; i < 3; i++) {
    switch (modes[i]) {
      case Stdio::Inherit: req.stdio[i] = -1; break;
      case Stdio::Null:
        if (!null_fd.valid()) {
          null_fd.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd.valid())
            return StartError(program, Error::FromErrno("open /dev/null", errno));
        }
        req.stdio[i] = null_fd.get();
        break;
      case Stdio::Pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return StartError(program, Error::FromErrno("pipe", errno));
        // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
        Fd r(p[0]), w(p[1]);
        if (i == 0) {
          child_ends[i] = std::move(r);
          *parent_ends[i] = std::move(w);
        } else {
          child_ends[i] = std::move(w);
          *parent_ends[i] = std::move(r);
        }
        req.stdio[i] = child_ends[i].get();
        break;
      }
    }
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return StartError(program, Error::FromErrno("pipe", errno));
  Fd report_r(report[0]), report_w(report[1]);

  req.path = path.c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  req.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  req.kill_with_parent = opts.kill_with_parent;
  req.report_fd = report_w.get();
  Spawner::Get().Run(req);
  if (req.pid < 0) return StartError(program, Error::FromErrno("fork", req.fork_errno));

  // The parent's copies of the child's ends go; the report pipe then reads EOF at exec.
  report_w.Reset();
  for (auto& f : child_ends) f.Reset();
  null_fd.Reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(report_r.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    int status;
    while (waitpid(req.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof failure))
      return StartError(program, Error::New("child failed before exec"));
    switch (failure.stage) {
      case kStageChdir:
        return StartError(program, Error::FromErrno("chdir " + opts.dir, failure.err));
      case kStageDup:
        return StartError(program, Error::FromErrno("set up standard streams", failure.err));
      case kStageDeathSignal: return StartError(program, Error::FromErrno("prctl", failure.err));
      default: return StartError(program, Error::FromErrno("", failure.err));
    }
  }

  impl->pid = req.pid;
  impl->pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, req.pid, 0)));
  if (!impl->pidfd.valid()) {
    int e = errno;
    kill(req.pid, SIGKILL);
    int status;
    while (waitpid(req.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return StartError(program, Error::FromErrno("pidfd_open", e));
  }
  if (in_parent.valid()) {
    impl->in = std::make_shared<Fd>(std::move(in_parent));
  }

  impl->WatchContext(ctx);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (impl_) impl_->KillAndReap();
}

internal::ChildState& Process::State() const { return *impl_; }

int Process::Pid() const { return impl_->pid; }

namespace {

Result<size_t> ReadFd(const Fd& fd, const char* what, char* buf, size_t len) {
  if (!fd.valid()) return Error::Wrap(std::string("read ") + what, ErrPipeClosed());
  for (;;) {
    ssize_t n = read(fd.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(std::string("read ") + what, errno);
  }
}

}  // namespace

Result<size_t> Process::ReadStdout(char* buf, size_t len) {
  return ReadFd(impl_->out, "stdout", buf, len);
}

Result<size_t> Process::ReadStderr(char* buf, size_t len) {
  return ReadFd(impl_->err, "stderr", buf, len);
}

Error Process::WriteStdin(std::string_view data) {
  std::shared_ptr<Fd> in;
  {
    std::lock_guard lock(impl_->in_mu);
    in = impl_->in;
  }
  if (!in) return Error::Wrap("write stdin", ErrPipeClosed());
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t n = write(in->get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write stdin", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseStdin() {
  std::shared_ptr<Fd> in;
  {
    std::lock_guard lock(impl_->in_mu);
    in.swap(impl_->in);
  }
  // The descriptor closes when the last writer in flight lets go of it.
}

}  // namespace murmel

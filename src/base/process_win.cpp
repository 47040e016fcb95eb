// Child processes on Windows.
//
// The program is found on PATH by us and passed to CreateProcessW as the application name, so
// Windows never searches the current folder. Children that die with us are put into one job
// object, created on first use with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and never closed: the
// system closes it when this process ends, however it ends, and that kills every child in it
// (and their children). Children start suspended and only run once they are in the job.
// Inherited handles are limited to the child's own three streams.
#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/process_internal.h"
#include "base/win32.h"

namespace murmel {

const Error& ErrPipeClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

namespace {

using win::Handle;

Error StartError(const std::string& program, const Error& cause) {
  return Error::Wrap("start " + program, cause);
}

bool IsFile(const std::wstring& path) {
  DWORD attr = ::GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasExtension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The name itself, else the name with each of PATHEXT's extensions (when it has none).
std::string FindWithExtensions(const std::string& base) {
  if (HasExtension(base) && IsFile(win::Widen(base))) return base;
  if (HasExtension(base)) return "";
  std::string exts = win::GetEnv(L"PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  for (const auto& ext : Split(exts, ';')) {
    if (ext.empty()) continue;
    std::string candidate = base + ext;
    if (IsFile(win::Widen(candidate))) return candidate;
  }
  return "";
}

// The process-wide job whose closing (at our exit) kills the children in it.
Result<HANDLE> KillJob() {
  static std::once_flag once;
  static HANDLE job = nullptr;
  static DWORD error = 0;
  std::call_once(once, [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) {
      error = ::GetLastError();
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      error = ::GetLastError();
      ::CloseHandle(j);
      return;
    }
    job = j;  // never closed: the system closes it when this process ends
  });
  if (!job) return win::SystemError("create job object", error);
  return job;
}

// The environment block of CreateProcessW: "NAME=value\0...\0\0".
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += win::Widen(e);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Error OpenNull(Handle& h) {
  if (h.valid()) return {};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  h.Reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return win::LastError("open NUL");
  return {};
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  std::string n(name);
  if (n.find_first_of("/\\:") != std::string::npos) return FindWithExtensions(n);
  std::string path = win::GetEnv(L"PATH");
  for (auto dir : Split(path, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // Only absolute entries ("C:\..." or "\\server\..."): a relative entry would run programs
    // from whatever the current folder happens to be.
    bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                    (dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\');
    if (!absolute) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    std::string found = FindWithExtensions(dir + n);
    if (!found.empty()) return found;
  }
  return "";
}

struct Process::Impl final : internal::ChildState {
  Handle process;
  DWORD pid = 0;
  Handle out;
  Handle err;

  // stdin is shared with writers in flight, so closing it never pulls a handle from under them.
  std::mutex in_mu;
  std::shared_ptr<Handle> in;

  bool killed = false;  // guarded by mu

  void PollLocked() override {
    if (reaped) return;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    reaped = true;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      result = win::LastError("wait");
      return;
    }
    if (killed) {
      // Ended by us (Kill, Terminate or the context): the same text on every platform.
      result = ctx_err ? Error::WrapWithMessage("signal: killed", ctx_err)
                       : Error::New("signal: killed");
      return;
    }
    exit_code = static_cast<int>(code);
    if (code != 0) result = Error::New("exit status " + std::to_string(code));
  }

  void ReapEndedLocked() override {
    PollLocked();
    if (!reaped) {
      // WAIT_FAILED: the handle is unusable, which does not happen for a handle we own.
      reaped = true;
      result = win::LastError("wait");
    }
  }

  Block BlockFor(int64_t ms) override {
    DWORD rc = ::WaitForSingleObject(process.get(), ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return rc == WAIT_TIMEOUT ? Block::kTimedOut : Block::kEnded;
  }

  // Terminating and killing are the same on Windows.
  Error SignalLocked(Signal) override {
    if (reaped) return {};
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};
    if (!::TerminateProcess(process.get(), 1)) {
      DWORD e = ::GetLastError();
      // Access denied comes back for a process that is already ending.
      if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};
      return win::SystemError("kill", e);
    }
    killed = true;
    return {};
  }
};

Result<std::unique_ptr<Process>> Process::Start(const Options& opts, const Context& ctx) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error::New("start: no program given");
  const std::string& program = opts.argv[0];
  if (Error e = ctx.Err()) return StartError(program, e);

  std::string path = LookPath(program);
  if (path.empty())
    return StartError(program, Error::WithCode("executable file not found in %PATH%", ENOENT));

  auto impl = std::make_unique<Impl>();
  Handle child_ends[3];
  Handle null_handle;
  Handle in_parent;
  Handle* parent_ends[3] = {&in_parent, &impl->out, &impl->err};
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE child_std[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> inherit;
  Handle inherit_dups[3];
  for (int i = 0; i < 3; i++) {
    switch (modes[i]) {
      case Stdio::Inherit: {
        HANDLE h = ::GetStdHandle(std_ids[i]);
        if (h && h != INVALID_HANDLE_VALUE) {
          // An inheritable duplicate, so our own handle's flags stay as they are.
          HANDLE dup = nullptr;
          if (::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
            inherit_dups[i].Reset(dup);
            child_std[i] = dup;
          }
        }
        break;
      }
      case Stdio::Null:
        if (Error e = OpenNull(null_handle)) return StartError(program, e);
        child_std[i] = null_handle.get();
        break;
      case Stdio::Pipe: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 64 * 1024))
          return StartError(program, win::LastError("pipe"));
        Handle rh(r), wh(w);
        // Our end is not inherited: only the child's end goes to the child.
        if (i == 0) {
          ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
          child_ends[i] = std::move(rh);
          *parent_ends[i] = std::move(wh);
        } else {
          ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
          child_ends[i] = std::move(wh);
          *parent_ends[i] = std::move(rh);
        }
        child_std[i] = child_ends[i].get();
        break;
      }
    }
    if (child_std[i] && std::find(inherit.begin(), inherit.end(), child_std[i]) == inherit.end())
      inherit.push_back(child_std[i]);
  }

  // Only the three stream handles are inherited, whatever else is inheritable in this process.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) != 0;
  if (have_attrs && !inherit.empty()) {
    have_attrs =
        ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                    inherit.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_std[0];
  si.StartupInfo.hStdOutput = child_std[1];
  si.StartupInfo.hStdError = child_std[2];
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (have_attrs && !inherit.empty()) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (opts.hide_window) {
    // Hidden twice over: no console window, and hidden should the child open a window anyway.
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }

  HANDLE job = nullptr;
  if (opts.kill_with_parent) {
    auto j = KillJob();
    if (!j.ok()) return StartError(program, j.error());
    job = *j;
  }

  std::wstring app = win::Widen(path);
  std::wstring cmdline = win::Widen(WindowsCommandLine(opts.argv));
  std::wstring env_block;
  if (opts.env) env_block = EnvironmentBlock(*opts.env);
  std::wstring dir = win::Widen(opts.dir);

  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, !inherit.empty(), flags,
                             opts.env ? env_block.data() : nullptr,
                             opts.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD create_err = ok ? 0 : ::GetLastError();
  if (have_attrs) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    if (!opts.dir.empty() &&
        (create_err == ERROR_DIRECTORY || create_err == ERROR_PATH_NOT_FOUND) &&
        !(::GetFileAttributesW(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY))
      return StartError(program, win::SystemError("chdir " + opts.dir, create_err));
    return StartError(program, win::SystemError("", create_err));
  }
  Handle thread(pi.hThread);
  impl->process.Reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
    Error e = win::LastError("assign to job object");
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    return StartError(program, e);
  }
  ::ResumeThread(pi.hThread);

  // The child's ends belong to the child now.
  for (auto& h : child_ends) h.Reset();
  null_handle.Reset();
  for (auto& h : inherit_dups) h.Reset();
  if (in_parent.valid()) impl->in = std::make_shared<Handle>(std::move(in_parent));

  impl->WatchContext(ctx);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (impl_) impl_->KillAndReap();
}

internal::ChildState& Process::State() const { return *impl_; }

int Process::Pid() const { return static_cast<int>(impl_->pid); }

namespace {

Result<size_t> ReadHandle(const Handle& h, const char* what, char* buf, size_t len) {
  if (!h.valid()) return Error::Wrap(std::string("read ") + what, ErrPipeClosed());
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  if (::ReadFile(h.get(), buf, want, &n, nullptr)) return static_cast<size_t>(n);
  DWORD e = ::GetLastError();
  // The writer closed its end: the end of the stream.
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
  return win::SystemError(std::string("read ") + what, e);
}

}  // namespace

Result<size_t> Process::ReadStdout(char* buf, size_t len) {
  return ReadHandle(impl_->out, "stdout", buf, len);
}

Result<size_t> Process::ReadStderr(char* buf, size_t len) {
  return ReadHandle(impl_->err, "stderr", buf, len);
}

Error Process::WriteStdin(std::string_view data) {
  std::shared_ptr<Handle> in;
  {
    std::lock_guard lock(impl_->in_mu);
    in = impl_->in;
  }
  if (!in) return Error::Wrap("write stdin", ErrPipeClosed());
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(in->get(), data.data(), want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      // The reader is gone: the same error as a POSIX EPIPE, so callers need one check.
      if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE)
        return Error::WithCode("write stdin: Broken pipe", EPIPE);
      return win::SystemError("write stdin", e);
    }
    data.remove_prefix(n);
  }
  return {};
}

void Process::CloseStdin() {
  std::shared_ptr<Handle> in;
  {
    std::lock_guard lock(impl_->in_mu);
    in.swap(impl_->in);
  }
}

}  // namespace murmel

// Child processes started from an argument vector (never through a shell).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace murmel {

namespace internal {
class ChildState;
}

// "file already closed": WriteStdin after CloseStdin, or on a stream that is not a pipe.
const Error& ErrPipeClosed();

class Process {
 public:
  enum class Stdio { Null, Pipe, Inherit };

  struct Options {
    // argv[0] is the program: a path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // The child dies with this process (Linux: PR_SET_PDEATHSIG, set up so that it does not fire
    // when the thread that asked for the child ends; Windows: a job object that kills on close).
    bool kill_with_parent = false;
    // Full environment as "NAME=value" entries; nullopt inherits ours.
    std::optional<std::vector<std::string>> env;
    // Working folder; empty keeps ours.
    std::string dir;
    // Windows: start hidden (show state SW_HIDE) and without a console window
    // (CREATE_NO_WINDOW). Ignored elsewhere.
    bool hide_window = true;
  };

  // Starts the child. When ctx ends before the child has exited, the child is killed.
  // Fails with "start <program>: <system error>" when the program cannot be started.
  static Result<std::unique_ptr<Process>> Start(const Options& opts,
                                                const Context& ctx = Context::Background());

  // Kills (and reaps) a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;

  // Pipes (valid only for streams started as Stdio::Pipe). Read blocks until some bytes come
  // and returns 0 at end of stream. Reads and writes may run on other threads than Wait.
  // WriteStdin writes all of data; after CloseStdin it fails with ErrPipeClosed(), and once the
  // child has closed its end it fails with "write stdin: Broken pipe" (Code() EPIPE).
  Result<size_t> ReadStdout(char* buf, size_t len);
  Result<size_t> ReadStderr(char* buf, size_t len);
  Error WriteStdin(std::string_view data);
  // Reads the piped output streams to their end, stderr on a thread of its own so neither pipe
  // can fill up and stall the child. A stream not started as a pipe reads as empty.
  struct Output {
    std::string out;
    std::string err;
  };
  Output ReadToEnd();
  void CloseStdin();

  // Asks the child to end (SIGTERM; on Windows the same as Kill).
  Error Terminate();
  // Ends the child at once (SIGKILL / TerminateProcess). No effect once it has been reaped.
  Error Kill();

  // Waits for the child to exit and reaps it. Success for exit status 0; otherwise an error
  // "exit status N" or "signal: killed" (the signal's name). Safe to call from several threads
  // and more than once: later calls give the same outcome.
  Error Wait();
  // Like Wait, but gives up after the timeout: nullopt while the child still runs.
  std::optional<Error> WaitFor(std::chrono::milliseconds timeout);
  // The exit code after the child has exited; -1 while running or when killed by a signal.
  int ExitCode() const;
  bool Exited() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  // The portable part of Impl (process_internal.h).
  internal::ChildState& State() const;
  std::unique_ptr<Impl> impl_;
};

// Looks a program up on PATH as a shell would (names containing '/' are taken as they are).
// Windows: entries of PATH separated by ';', the extensions of PATHEXT tried when the name has
// none, names containing '/' or '\\' taken as they are. Empty when not found.
std::string LookPath(std::string_view name);

// The command line a Windows program splits back into exactly these arguments (the rules of
// CommandLineToArgvW and the C runtime): an argument is quoted when it is empty or holds white
// space or a quote; inside quotes a quote is escaped as \" and the backslashes before a quote or
// before the closing quote are doubled; other backslashes stay as they are.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace murmel

// Child program for the Windows process tests (run under wine). One mode per call:
//   args ...        prints each argument as the C runtime split them, one per line, in [ ]
//   exit N          exits with status N
//   cat             copies stdin to stdout
//   split           writes "out" to stdout and "err" to stderr
//   env NAME        prints the variable's value
//   cwd             prints the current folder
//   sleep MS        sleeps
//   show            prints how it was asked to show its window: "<STARTF_USESHOWWINDOW> <show>"
//   orphan          starts itself with "sleep 30000" outside any job, and ends without it
//   grandchild EXE  starts "EXE sleep 30000" to die with this process, prints its PID, sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; i++) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "cat") {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == "split") {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    char buf[MAX_PATH];
    ::GetCurrentDirectoryA(sizeof buf, buf);
    std::printf("%s", buf);
    return 0;
  }
  if (mode == "sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "show") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ::GetStartupInfoW(&si);
    std::printf("%d %d", (si.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0, si.wShowWindow);
    return 0;
  }
  if (mode == "orphan") {
    char self[MAX_PATH];
    if (!::GetModuleFileNameA(nullptr, self, MAX_PATH)) return 1;
    std::string cmd = std::string("\"") + self + "\" sleep 30000";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi))
      return 1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == "grandchild" && argc > 2) {
    murmel::Process::Options opts;
    opts.argv = {argv[2], "sleep", "30000"};
    opts.kill_with_parent = true;
    auto p = murmel::Process::Start(opts);
    if (!p.ok()) {
      std::fprintf(stderr, "%s\n", p.error().message().c_str());
      return 1;
    }
    std::printf("%d\n", (*p)->Pid());
    std::fflush(stdout);
    ::Sleep(INFINITE);
  }
  return 2;
}

// Stands in for PowerShell in the Windows notification tests: notes the command line it was
// started with and the script file it was given (which the caller removes once it has ended),
// then answers as the test asks.
//   MURMEL_FAKE_PS_NOTES  folder for "cmdline.txt" and "script.ps1"
//   MURMEL_FAKE_PS_EXIT   exit status (default 0)
//   MURMEL_FAKE_PS_SAY    written to stderr
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/win32.h"

int main() {
  const char* notes = std::getenv("MURMEL_FAKE_PS_NOTES");
  if (!notes) return 99;
  const std::wstring line = ::GetCommandLineW();
  std::ofstream(std::string(notes) + "\\cmdline.txt", std::ios::binary)
      << murmel::win::Narrow(line);
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  for (int i = 1; argv && i + 1 < argc; i++) {
    if (std::wstring(argv[i]) != L"-File") continue;
    std::ifstream in(argv[i + 1], std::ios::binary);
    std::ofstream(std::string(notes) + "\\script.ps1", std::ios::binary) << in.rdbuf();
  }
  ::LocalFree(argv);
  if (const char* say = std::getenv("MURMEL_FAKE_PS_SAY")) std::fputs(say, stderr);
  const char* status = std::getenv("MURMEL_FAKE_PS_EXIT");
  return status ? std::atoi(status) : 0;
}

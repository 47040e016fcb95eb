// Windows: microphones are ffmpeg's DirectShow audio inputs.
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "audio/internal.h"

namespace murmel::audio::internal {

Result<std::vector<std::string>> PlatformDevices() { return ListDshowDevices("ffmpeg"); }

// The device name goes into the arguments as given, without asking the system for its list first.
Result<std::vector<std::string>> PlatformCaptureCommand(const std::string& device) {
  std::vector<std::string> argv{"ffmpeg"};
  for (auto& a : DshowCaptureArgs(device)) argv.push_back(std::move(a));
  return argv;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  // The Windows form takes the destination first, the reverse of localtime_r.
  localtime_s(&tm, &t);
  return tm;
}

Error WriteFileOwnerOnly(const std::string& path, std::string_view bytes) {
  // Binary mode matters: text mode would turn each 0x0A byte of the audio into two bytes.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error::FromErrno("open " + path, errno);
  const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved before fclose, which can overwrite errno; a write error takes precedence over a close
  // error.
  const int werr = n == bytes.size() ? 0 : errno;
  if (std::fclose(f) != 0 && werr == 0) return Error::FromErrno("close " + path, errno);
  if (werr != 0) return Error::FromErrno("write " + path, werr);
  return Error();
}

}  // namespace murmel::audio::internal

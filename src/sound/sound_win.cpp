// Windows: each tone through Beep, which blocks for the tone's length, so the two tones of a cue
// play back to back.
#include <windows.h>

#include "base/win32.h"
#include "sound/sound.h"

namespace murmel::sound {

Error Play(const Cue& cue) {
  Error first;
  if (!::Beep(static_cast<DWORD>(cue.first.hz), static_cast<DWORD>(cue.first.ms)))
    first = win::LastError("beep");
  if (!::Beep(static_cast<DWORD>(cue.second.hz), static_cast<DWORD>(cue.second.ms)))
    return first ? first : win::LastError("beep");
  return first;
}

}  // namespace murmel::sound

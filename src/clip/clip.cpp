/*
 * Checks and repairs text before it reaches the system clipboard. Write runs it through
 * ClipboardText and passes the result to the platform's SetText, so a refused text never gets that
 * far. UnicodeText prepares the UTF-16 form.
 */
#include "clip/clip.h"

#include "base/text.h"
#include "base/try.h"
#include "clip/clip_internal.h"

namespace murmel::clip {

namespace internal {

Result<std::string> ClipboardText(std::string_view text) {
  if (text.empty()) return Error::New("clipboard text is empty");
  if (text.find('\0') != std::string_view::npos) {
    return Error::New("clipboard text contains a NUL character");
  }
  if (ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeUTF8(text, i);
    AppendUTF8(out, d.cp);
    i += d.len;
  }
  return out;
}

std::u16string UnicodeText(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size() + 1);
  for (size_t i = 0; i < utf8.size();) {
    Decoded d = DecodeUTF8(utf8, i);
    i += d.len;
    char32_t cp = d.cp;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into 0xD83D
    // and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  // The terminator is part of size(), so a block sized from it has room for the NUL.
  out.push_back(u'\0');
  return out;
}

}  // namespace internal

Error Write(std::string_view text) {
  auto t = TRY(internal::ClipboardText(text));
  if (Error e = internal::SetText(t)) return Error::Wrap("clipboard unavailable", e);
  return {};
}

}  // namespace murmel::clip

// Desktop notifications: the outcome of a dictation and the notice that a recording hit its
// length cap.
//
// Linux: org.freedesktop.Notifications over the session bus, once more through the notify-send
// program when that fails. Windows: a toast through the WinRT toast notifier, once more through a
// hidden PowerShell script when that fails. The texts, the toast document and the fallback script
// are built here, in portable code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace murmel::notify {

// The application id and the application's fixed GUID (lower case, no braces: the single-
// instance id; ActivatorID() gives the toast activator form).
inline constexpr const char* kAppID = "murmel";
inline constexpr const char* kAppGUID = "bb0a7935-1c42-4416-adc9-b8e6250f6acc";
// "{BB0A7935-1C42-4416-ADC9-B8E6250F6ACC}". The same value as host::kAppGuid.
std::string ActivatorID();

// Titles.
inline constexpr const char* kTitleCopied = "Copied to clipboard";
inline constexpr const char* kTitleCopyFailed = "Transcribed, copy failed";
inline constexpr const char* kTitleNoSpeech = "No speech detected";
inline constexpr const char* kTitleFailed = "Dictation failed";
inline constexpr const char* kTitleCapped = "recording capped at 60s";

// Stateless; any copy works.
class Notifier {
 public:
  // Title "Copied to clipboard" (copied) or "Transcribed, copy failed"; body: Preview(text).
  murmel::Error Success(std::string_view text, bool copied) const;
  // Title "No speech detected", no body.
  murmel::Error NoSpeech() const;
  // Title "Dictation failed"; body: Preview(message).
  murmel::Error Error(std::string_view message) const;
  // Title "recording capped at 60s", no body.
  murmel::Error Capped() const;
};

// Called once at start-up with the application icon (ICO bytes): creates the data folder,
// writes icon.ico there when its bytes differ (mode 0600; "write toast icon: %w") and makes the
// icon known to the notification service (Linux: icon.png beside it, which notifications name).
Error Configure(std::string_view ico);

// Builds and posts one notification; on failure posts it once more through the fallback. Both
// failing gives "post toast: %w" with both errors on two lines.
Error Push(std::string_view title, std::string_view body);

// ---- Rules shared by every platform (pure text, tested everywhere) ----

// More than 60 code points: the first 60 and "…"; else the text unchanged.
std::string Preview(std::string_view text);

// Text as it may travel in XML and D-Bus strings: invalid UTF-8 bytes and characters XML 1.0
// does not allow (control characters other than tab, line feed and carriage return, U+FFFE,
// U+FFFF) become U+FFFD; everything else is kept.
std::string CleanText(std::string_view text);

// The Windows toast document for a title and body (body element only when the body is not
// empty). Texts go into character data sections; a "]]>" inside a text is split across two
// sections so that every character arrives unchanged and nothing can end the section early.
std::string ToastXML(std::string_view title, std::string_view body);

// The PowerShell script of the Windows fallback (without the byte-order mark the file starts
// with). The application id and the XML reach the script base64-encoded and are decoded there,
// so no text of a notification can end a literal and run as script.
std::string FallbackScript(std::string_view app_id, std::string_view toast_xml);
// The whole script file: the UTF-8 byte-order mark (so that PowerShell reads the file as UTF-8)
// followed by FallbackScript. Its name follows kFallbackScriptPattern in the temporary folder,
// the star replaced by a random part.
std::string FallbackScriptFile(std::string_view app_id, std::string_view toast_xml);
inline constexpr const char* kFallbackScriptPattern = "murmel-toast-*.ps1";
// The PowerShell command line for the script file.
std::vector<std::string> FallbackArgs(const std::string& script_path);
// The fallback's error: "hidden PowerShell toast: %s: %w" with the trimmed output.
murmel::Error FallbackError(std::string_view program, std::string_view output,
                            const murmel::Error& cause);

#ifdef _WIN32
// The fallback poster: writes FallbackScriptFile into a fresh file named after
// kFallbackScriptPattern in the temporary folder, runs FallbackArgs on it without a window,
// removes the file, and fails through FallbackError with PowerShell's output.
murmel::Error PushHiddenPowerShell(const std::string& app_id, const std::string& xml);
#endif

// The registration of the application id for toasts (Windows, current user).
struct Registration {
  std::string key;           // Software\Classes\AppUserModelId\murmel
  std::string display_name;  // murmel
  std::string activator;     // ActivatorID()
  std::string icon_path;     // the icon.ico path
};
Registration RegistrationFor(std::string_view icon_path);

// Body text for freedesktop servers that read markup in bodies: "&", "<" and ">" escaped.
std::string EscapeMarkup(std::string_view text);
// The notify-send command line of the Linux fallback (icon may be empty; body may be empty).
std::vector<std::string> NotifySendArgs(std::string_view title, std::string_view body,
                                        std::string_view icon_path);

// Encodes bytes as standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace murmel::notify

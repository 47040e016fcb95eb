// The notification texts and documents: preview, clean text, the Windows toast XML and its
// PowerShell fallback script, the freedesktop body markup and the notify-send command line.
#include <cctype>

#include "base/text.h"
#include "notify/notify.h"

namespace murmel::notify {
namespace {

constexpr size_t kPreviewChars = 60;

bool AllowedInXML(char32_t cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (cp < 0x20) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// A text as one or more character data sections: every "]]>" is split between two sections.
std::string CData(std::string_view text) {
  // The text a]]>b becomes two sections, one with a]] and one with >b. A reader joins them again,
  // and neither holds the closing mark.
  std::string out = "<![CDATA[";
  size_t at = 0;
  while (true) {
    size_t end = text.find("]]>", at);
    if (end == std::string_view::npos) break;
    out.append(text.substr(at, end + 2 - at));  // up to and including "]]"
    out += "]]><![CDATA[";
    at = end + 2;  // ">" starts the next section
  }
  out.append(text.substr(at));
  return out + "]]>";
}

}  // namespace

std::string ActivatorID() {
  std::string id = "{";
  for (const char* p = kAppGUID; *p; p++) id += static_cast<char>(std::toupper(*p));
  return id + "}";
}

// Counts code points, not bytes, and cuts between them, so no UTF-8 sequence is split. With 60
// code points the loop ends exactly at the end of the text, which is returned unchanged; with 61
// the first 60 and the ellipsis remain.
std::string Preview(std::string_view text) {
  size_t at = 0;
  for (size_t n = 0; n < kPreviewChars; n++) {
    if (at >= text.size()) return std::string(text);
    at += DecodeUTF8(text, at).len;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\u2026";
}

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeUTF8(text, i);
    // Bad bytes and a genuine U+FFFD come out the same. The loop moves on by d.len, which must not
    // be 0 or it would never end.
    if (d.cp == 0xFFFD || !AllowedInXML(d.cp)) {
      AppendUTF8(out, 0xFFFD);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

// CleanText runs before CData, since a section cannot hold characters XML forbids. The title
// element is written even for an empty title; the body element depends on the text as passed in.
std::string ToastXML(std::string_view title, std::string_view body) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<toast activationType=\"foreground\" launch=\"\" duration=\"short\">"
      "<visual><binding template=\"ToastGeneric\">"
      "<text hint-maxLines=\"1\">" +
      CData(CleanText(title)) + "</text>";
  if (!body.empty()) xml += "<text>" + CData(CleanText(body)) + "</text>";
  xml +=
      "</binding></visual>"
      "<audio src=\"ms-winsoundevent:Notification.Default\" loop=\"false\"/>"
      "</toast>";
  return xml;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 bytes takes 4 letters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left; missing ones count as zero bits and "=" fills the group to four.
    // The single byte M (77) gives the indices 19 and 16, so TQ==.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The Stop setting makes an error end the script, so that a failed post shows up in Wait instead
// of passing as success. The three bracketed lines load the WinRT types, which New-Object could
// not find otherwise.
std::string FallbackScript(std::string_view app_id, std::string_view toast_xml) {
  // Only base64 text (letters, digits, "+", "/", "=") ever stands between the single quotes.
  return "$ErrorActionPreference = 'Stop'\r\n"
         "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime] | Out-Null\r\n"
         "[Windows.UI.Notifications.ToastNotification, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime] | Out-Null\r\n"
         "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
         "ContentType = WindowsRuntime] | Out-Null\r\n"
         "$utf8 = [System.Text.Encoding]::UTF8\r\n"
         "$appId = $utf8.GetString([System.Convert]::FromBase64String('" +
         Base64(app_id) +
         "'))\r\n"
         "if ([string]::IsNullOrEmpty($appId)) { $appId = 'Windows App' }\r\n"
         "$toastXml = $utf8.GetString([System.Convert]::FromBase64String('" +
         Base64(toast_xml) +
         "'))\r\n"
         "$doc = New-Object Windows.Data.Xml.Dom.XmlDocument\r\n"
         "$doc.LoadXml($toastXml)\r\n"
         "$toast = New-Object Windows.UI.Notifications.ToastNotification $doc\r\n"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($appId)"
         ".Show($toast)\r\n";
}

std::string FallbackScriptFile(std::string_view app_id, std::string_view toast_xml) {
  return "\xEF\xBB\xBF" + FallbackScript(app_id, toast_xml);
}

// -File comes last because PowerShell takes all that follows as the script and its arguments.
// Bypass lets the unsigned script run, for this process only, and -NonInteractive stops prompts
// nobody could see in a hidden window.
std::vector<std::string> FallbackArgs(const std::string& script_path) {
  return {"PowerShell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
          "Bypass",     "-File",      script_path};
}

murmel::Error FallbackError(std::string_view program, std::string_view output,
                            const murmel::Error& cause) {
  return murmel::Error::WrapWithMessage(
      std::string(program) + ": " + std::string(TrimSpace(output)) + ": " + cause.message(), cause);
}

Registration RegistrationFor(std::string_view icon_path) {
  // The key ends in kAppID, the same id that Push posts under; Windows finds the name and icon
  // through it.
  return {std::string("Software\\Classes\\AppUserModelId\\") + kAppID, kAppID, ActivatorID(),
          std::string(icon_path)};
}

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> NotifySendArgs(std::string_view title, std::string_view body,
                                        std::string_view icon_path) {
  std::vector<std::string> args{"notify-send", std::string("--app-name=") + kAppID,
                                "--urgency=normal"};
  if (!icon_path.empty()) args.push_back("--icon=" + std::string(icon_path));
  // "--": a title or body starting with "-" is text, not an option.
  args.push_back("--");
  args.emplace_back(title);
  // An empty body is left out, and notify-send shows the title alone.
  if (!body.empty()) args.emplace_back(body);
  return args;
}

}  // namespace murmel::notify

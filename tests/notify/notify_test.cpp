// The notification texts and documents, checked as data: previews, the toast XML (read back with
// an XML parser), the PowerShell fallback script (with hostile texts), the freedesktop body.
#include "notify/notify.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "host/host.h"

namespace murmel::notify {
namespace {

// Appends whole copies of `s`, so `n` counts copies and not bytes: `n` = 60 of a two-byte
// character gives 120 bytes. Zero or a negative `n` gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The limit counts code points, not bytes or UTF-16 units. Sixty pass unchanged; the sixty-first
// is dropped and an ellipsis put in its place. In the last case 59 letters and two emoji make 61,
// so the first emoji must survive whole.
TEST(Preview, CutsAfterSixtyCodePoints) {
  const std::string ell = "\u2026";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {Repeat("a", 60), Repeat("a", 60)},
      {Repeat("a", 61), Repeat("a", 60) + ell},
      {Repeat("\u00e9", 61), Repeat("\u00e9", 60) + ell},    // two bytes each
      {Repeat("\U0001F600", 60), Repeat("\U0001F600", 60)},  // outside the BMP
      {Repeat("\U0001F600", 61), Repeat("\U0001F600", 60) + ell},
      {Repeat("a", 59) + "\U0001F600\U0001F600", Repeat("a", 59) + "\U0001F600" + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(Preview(c.in), c.want) << c.in;
}

TEST(CleanText, KeepsTextAndReplacesWhatCannotTravel) {
  EXPECT_EQ(CleanText("tab\tnl\ncr\r \u00fc \U0001F600 <&>"),
            "tab\tnl\ncr\r \u00fc \U0001F600 <&>");
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  EXPECT_EQ(CleanText(std::string("a\0b", 3)), "a\uFFFDb");
  // Only the control characters are replaced. The rest of the escape sequence, "[31m", is
  // printable and stays.
  EXPECT_EQ(CleanText("\x01\x1b[31m"), "\uFFFD\uFFFD[31m");
  // Each invalid byte gets a replacement of its own: two bytes in, two U+FFFD out.
  EXPECT_EQ(CleanText("bad \xff\xfe end"), "bad \uFFFD\uFFFD end");
  // These three bytes are well-formed UTF-8, but XML 1.0 excludes the code point, so they become a
  // single replacement.
  EXPECT_EQ(CleanText("\xef\xbf\xbe"), "\uFFFD");  // U+FFFE
}

// The texts of the <text> elements and the names of all elements, as an XML parser sees them.
struct ParsedToast {
  std::vector<std::string> texts;
  std::vector<std::string> elements;
  std::string error;
};

// Checks the declaration, then lets GMarkup callbacks fill the result through `State`. `error`
// stays empty on success; after a failure `texts` and `elements` may hold what was read up to that
// point, so callers check `error` first.
ParsedToast ParseToast(const std::string& xml) {
  ParsedToast p;
  struct State {
    ParsedToast* p;
    bool in_text = false;
  } st{&p};
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar**, const gchar**,
                            gpointer user, GError**) {
    auto* s = static_cast<State*>(user);
    s->p->elements.emplace_back(name);
    if (std::string(name) == "text") {
      s->in_text = true;
      // Starts an entry at the opening tag, so an element without content still counts as an empty
      // text and `back()` is valid in the text callback.
      s->p->texts.emplace_back();
    }
  };
  parser.end_element = [](GMarkupParseContext*, const gchar* name, gpointer user, GError**) {
    if (std::string(name) == "text") static_cast<State*>(user)->in_text = false;
  };
  parser.text = [](GMarkupParseContext*, const gchar* text, gsize len, gpointer user, GError**) {
    auto* s = static_cast<State*>(user);
    // Appends instead of assigning because one element's content can come in several pieces, as
    // when "]]>" is split over two CDATA sections. `text` is not NUL-terminated, hence the length.
    if (s->in_text) s->p->texts.back().append(text, len);
  };
  // GMarkup does not read the XML declaration: skip it after checking it.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (xml.rfind(decl, 0) != 0) {
    p.error = "no XML declaration";
    return p;
  }
  std::string body = xml.substr(decl.size());
  // Without this flag GMarkup hands CDATA sections to the passthrough callback, which is unset
  // here, and the texts would come out empty.
  GMarkupParseContext* ctx =
      g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &st, nullptr);
  GError* err = nullptr;
  // The end check runs only if parsing succeeded, so `err` is set at most once. It catches a
  // document that stops with elements still open.
  if (!g_markup_parse_context_parse(ctx, body.data(), static_cast<gssize>(body.size()), &err) ||
      !g_markup_parse_context_end_parse(ctx, &err)) {
    p.error = err ? err->message : "parse error";
    if (err) g_error_free(err);
  }
  g_markup_parse_context_free(ctx);
  return p;
}

// Texts that would break out of their surroundings if pasted in raw: CDATA terminators, extra
// elements, PowerShell expansions and here-string ends, line breaks, and typographic quotes, which
// PowerShell accepts as quotes.
const std::vector<std::string> kHostile = {
    "plain words",
    "]]>",
    "a]]>b]]>c",
    "]]]]>>",
    "x]]><injected/><![CDATA[",
    "<b>bold</b> &amp; &lt; \"quotes\" 'single'",
    "$env:USERNAME $(Get-Process) ${x} `$y @(1) $null",
    "'@\n\"@\nWrite-Host pwned\n'@",
    "line one\r\nline two\ttab",
    "\u00fcn\u00efc\u00f6de \U0001F600 \u2018quote\u2019 \u201cdq\u201d",
};

TEST(ToastXML, FollowsTheTemplate) {
  EXPECT_EQ(ToastXML("Copied to clipboard", "hello"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<toast activationType=\"foreground\" launch=\"\" duration=\"short\">"
            "<visual><binding template=\"ToastGeneric\">"
            "<text hint-maxLines=\"1\"><![CDATA[Copied to clipboard]]></text>"
            "<text><![CDATA[hello]]></text>"
            "</binding></visual>"
            "<audio src=\"ms-winsoundevent:Notification.Default\" loop=\"false\"/>"
            "</toast>");
  // An empty body leaves out the second text element altogether, so the title is the only text.
  ParsedToast p = ParseToast(ToastXML("No speech detected", ""));
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.texts, std::vector<std::string>{"No speech detected"});
}

TEST(ToastXML, EveryCharacterArrivesUnchanged) {
  for (const auto& text : kHostile) {
    std::string xml = ToastXML(text, text);
    ParsedToast p = ParseToast(xml);
    ASSERT_EQ(p.error, "") << xml;
    EXPECT_EQ(p.texts, (std::vector<std::string>{text, text})) << xml;
    // The exact element list shows that markup inside a text, such as `<injected/>`, did not
    // become an element.
    EXPECT_EQ(p.elements,
              (std::vector<std::string>{"toast", "visual", "binding", "text", "text", "audio"}))
        << xml;
  }
}

TEST(ToastXML, CharactersXMLCannotHoldAreReplaced) {
  static constexpr char kBody[] = "nul\0 esc\x1b bad\xff";
  // `sizeof` counts the literal's own terminator, so one is subtracted; the NUL inside the text is
  // kept.
  ParsedToast p = ParseToast(ToastXML("t", std::string(kBody, sizeof kBody - 1)));
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.texts.size(), 2u);
  EXPECT_EQ(p.texts[1], "nul\uFFFD esc\uFFFD bad\uFFFD");
}

std::string Decode64(const std::string& s) {
  gsize len = 0;
  guchar* d = g_base64_decode(s.c_str(), &len);
  std::string out(reinterpret_cast<char*>(d), len);
  g_free(d);
  return out;
}

TEST(Base64, MatchesGLib) {
  std::string bytes;
  // Encodes before it appends, so `n` is also the input length. Lengths 0 to 11 cover all three
  // padding cases, and the bytes wrap past 0xFF: at `n` = 3, 0xF0 + 21 is stored as 0x05.
  for (int n = 0; n < 12; n++) {
    gchar* want = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    EXPECT_EQ(Base64(bytes), want) << n;
    g_free(want);
    bytes += static_cast<char>(0xF0 + n * 7);
  }
}

// The single-quoted literals of a PowerShell script.
std::vector<std::string> QuotedLiterals(const std::string& script) {
  std::vector<std::string> out;
  size_t at = 0;
  // Pairs quotes from left to right and resumes after each closing one. A doubled quote is not
  // treated as an escape: 'a''b' yields two literals, which would upset the count the caller
  // expects.
  while ((at = script.find('\'', at)) != std::string::npos) {
    size_t end = script.find('\'', at + 1);
    if (end == std::string::npos) {
      out.push_back(script.substr(at + 1) + "<unterminated>");
      break;
    }
    out.push_back(script.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

TEST(FallbackScript, CarriesAnyTextAsDataOnly) {
  // The script for an empty toast is the baseline: whatever the texts hold, the number of lines
  // and of "$" must stay the same.
  const std::string empty_script = FallbackScript(kAppID, ToastXML("", ""));
  const auto lines = std::count(empty_script.begin(), empty_script.end(), '\n');
  for (const auto& text : kHostile) {
    const std::string xml = ToastXML(text, text);
    const std::string script = FallbackScript(kAppID, xml);
    // Nothing of the text stands in the script itself: no new lines, no quotes, no "$".
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), lines) << script;
    EXPECT_EQ(std::count(script.begin(), script.end(), '$'),
              std::count(empty_script.begin(), empty_script.end(), '$'))
        << script;
    auto literals = QuotedLiterals(script);
    // Fatal on a mismatch, because the checks below index the literals by position: 1 is the
    // encoded application id, 3 the encoded XML.
    ASSERT_EQ(literals.size(), 4u) << script;
    EXPECT_EQ(literals[0], "Stop");
    EXPECT_EQ(literals[2], "Windows App");
    for (int i : {1, 3}) {
      EXPECT_EQ(literals[i].find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos)
          << literals[i];
    }
    // The script decodes exactly the application id and the XML.
    EXPECT_EQ(Decode64(literals[1]), kAppID);
    EXPECT_EQ(Decode64(literals[3]), xml);
  }
  // The script loads the three runtime types and shows the toast through the notifier.
  for (const char* part :
       {"Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
        "ContentType = WindowsRuntime] | Out-Null",
        "Windows.UI.Notifications.ToastNotification, Windows.UI.Notifications, "
        "ContentType = WindowsRuntime] | Out-Null",
        "Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
        "ContentType = WindowsRuntime] | Out-Null",
        "$doc.LoadXml($toastXml)", "CreateToastNotifier($appId).Show($toast)"}) {
    EXPECT_NE(empty_script.find(part), std::string::npos) << part;
  }
  // An empty id still leaves its pair of quotes in the script, so the later literals keep their
  // positions.
  EXPECT_EQ(QuotedLiterals(FallbackScript("", "<toast/>"))[1], "");
  // The file is the script behind a UTF-8 byte order mark, which tells Windows PowerShell not to
  // read it in the ANSI code page.
  EXPECT_EQ(FallbackScriptFile(kAppID, "<toast/>"),
            "\xEF\xBB\xBF" + FallbackScript(kAppID, "<toast/>"));
}

TEST(Fallback, CommandLineAndError) {
  // "-File" and the path come last because PowerShell passes whatever follows them to the script.
  EXPECT_EQ(
      FallbackArgs("C:\\Temp\\murmel-toast-1.ps1"),
      (std::vector<std::string>{"PowerShell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                "Bypass", "-File", "C:\\Temp\\murmel-toast-1.ps1"}));
  Error cause = Error::New("exit status 1");
  // The program's output is trimmed of surrounding blanks and line breaks, then placed between the
  // label and the cause. The cause must remain findable with `Is` after the wrapping.
  Error e = FallbackError("hidden PowerShell toast", "  \r\nAccess denied.\r\n ", cause);
  EXPECT_EQ(e.message(), "hidden PowerShell toast: Access denied.: exit status 1");
  EXPECT_TRUE(Is(e, cause));
}

TEST(Identity, GUIDInBothForms) {
  // 32 hexadecimal digits and four hyphens, without the braces that `ActivatorID` adds.
  EXPECT_EQ(std::string(kAppGUID).size(), 36u);
  EXPECT_EQ(ActivatorID(), "{BB0A7935-1C42-4416-ADC9-B8E6250F6ACC}");
  // One GUID for the whole application: the single-instance lock uses the same value.
  EXPECT_EQ(kAppGUID, host::kAppGuid);
  Registration r = RegistrationFor("C:\\Users\\u\\AppData\\Local\\murmel\\icon.ico");
  EXPECT_EQ(r.key, "Software\\Classes\\AppUserModelId\\murmel");
  EXPECT_EQ(r.display_name, "murmel");
  EXPECT_EQ(r.activator, ActivatorID());
  EXPECT_EQ(r.icon_path, "C:\\Users\\u\\AppData\\Local\\murmel\\icon.ico");
}

TEST(Freedesktop, BodyMarkupAndNotifySendArgs) {
  EXPECT_EQ(EscapeMarkup("a < b && c > d <i>x</i>"),
            "a &lt; b &amp;&amp; c &gt; d &lt;i&gt;x&lt;/i&gt;");
  // The "--" ends the options, so a title such as "-t 5" or a body such as "--body" is taken as
  // text.
  EXPECT_EQ(NotifySendArgs("-t 5", "--body", "/d/icon.png"),
            (std::vector<std::string>{"notify-send", "--app-name=murmel", "--urgency=normal",
                                      "--icon=/d/icon.png", "--", "-t 5", "--body"}));
  // An empty icon drops the "--icon" option and an empty body drops the last argument, instead of
  // passing empty values.
  EXPECT_EQ(NotifySendArgs("No speech detected", "", ""),
            (std::vector<std::string>{"notify-send", "--app-name=murmel", "--urgency=normal", "--",
                                      "No speech detected"}));
}

}  // namespace
}  // namespace murmel::notify

// Platform-free parts of the window host and the tray: page files and MIME types, the bridge's
// message checks and encodings, ICO files, the tray menu model and its state rules, the worker
// pool and the single-instance id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/assets.h"
#include "host/bridge.h"
#include "host/host.h"
#include "host/ico.h"
#include "host/tray.h"
#include "host/worker_pool.h"

namespace murmel::host {
namespace {

const unsigned char kA[] = "<html>";
const unsigned char kB[] = "js";
// Each size leaves out the literal's terminating zero: "<html>" is 6 bytes in a 7-byte array, "js"
// is 2 bytes in 3.
const Asset kItems[] = {{"index.html", kA, 6}, {"assets/index.js", kB, 2}};
const AssetTable kTable{kItems, 2};

// The root and the empty path give the index page, and a query or fragment is cut off before the
// lookup. Odd spellings are refused rather than normalized: "/assets/../index.html" would resolve
// to a page that exists, yet the answer must be null. Names match by exact case.
TEST(Assets, FindAssetMapsRequestPaths) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: no match
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"index.html", "index.html"},
      {"/assets/index.js", "assets/index.js"},
      {"/assets/index.js?v=1", "assets/index.js"},
      {"/index.html#top", "index.html"},
      {"/assets/../index.html", nullptr},
      {"/assets//index.js", nullptr},
      {"/./index.html", nullptr},
      {"/assets\\index.js", nullptr},
      {"/missing.css", nullptr},
      {"/INDEX.HTML", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* a = FindAsset(kTable, c.path);
    if (!c.want) {
      EXPECT_EQ(a, nullptr) << c.path;
    } else {
      // A fatal check, because the next line reads through the pointer; a null here ends the test.
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_STREQ(a->path, c.want) << c.path;
    }
  }
}

// The type follows the extension of the last path component, in either case. "dir.js/file" has its
// dot only in the folder name, "archive.tar.gz" counts as gz, and "trailing." has an empty
// extension, so all three fall back to the generic binary type.
TEST(Assets, MimeTypes) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index.js", "text/javascript; charset=utf-8"},
      {"assets/INDEX.JS", "text/javascript; charset=utf-8"},
      {"assets/index.css", "text/css; charset=utf-8"},
      {"favicon.png", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.path), c.want) << c.path;
}

TEST(Assets, AppOrigin) {
  for (const char* ok : {"murmel://app/index.html", "murmel://app", "MURMEL://APP/x",
                         "murmel://app?x", "murmel://app/"}) {
    EXPECT_TRUE(IsAppUri(ok)) << ok;
  }
  for (const char* bad :
       {"murmel://app.evil/index.html", "murmel://apps/", "murmel://app:1@x/",
        "https://app/index.html", "about:blank", "", "murmel:/app/", "file:///murmel://app/"}) {
    EXPECT_FALSE(IsAppUri(bad)) << bad;
  }
}

TEST(Assets, PolicyAllowsOnlyTheAppOrigin) {
  std::string csp = ContentSecurityPolicy();
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The semicolon is part of the search: it shows that 'self' is the last source listed for
  // scripts, not just one of several.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  // This one substring rules out both http: and https: sources.
  EXPECT_EQ(csp.find("http"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("*"), std::string::npos);
}

// The page as built into the executable: index.html naming one entry script and one stylesheet,
// the favicon, and the scripts the page loads on first use, every one of them served.
TEST(Assets, BuiltPageHasItsEntryScriptStylesheetFaviconAndEveryScriptItLoads) {
  const AssetTable& page = PageAssets();
  std::set<std::string> scripts, styles;
  bool favicon = false;
  for (size_t i = 0; i < page.count; ++i) {
    std::string p = page.items[i].path;
    if (p == "favicon.png") favicon = true;
    if (p.rfind("assets/", 0) == 0 && p.ends_with(".js")) scripts.insert(p);
    if (p.rfind("assets/", 0) == 0 && p.ends_with(".css")) styles.insert(p);
  }
  EXPECT_TRUE(favicon);
  // Fatal, since *styles.begin() is read further down and needs an element. Exactly one is
  // allowed, so a second stylesheet under assets/ fails as well.
  ASSERT_EQ(styles.size(), 1u);
  const Asset* html = FindAsset(page, "/");
  ASSERT_NE(html, nullptr);
  const std::string text(reinterpret_cast<const char*>(html->data), html->size);
  // Gives an empty string for a path that is not served. The walk below relies on that to tell a
  // missing script, so a served script of zero bytes would fail there too.
  auto text_of = [&](const std::string& path) {
    const Asset* a = FindAsset(page, "/" + path);
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->size) : std::string();
  };
  // Every quoted name in text that starts with prefix and ends with suffix.
  auto named = [](const std::string& in, const std::string& prefix, const std::string& suffix) {
    std::set<std::string> out;
    for (size_t at = in.find(prefix); at != std::string::npos; at = in.find(prefix, at + 1)) {
      size_t end = in.find('"', at + prefix.size());
      // The quote found is at or after the end of the prefix, and both prefixes used here are at
      // least as long as ".js", so end - suffix.size() cannot wrap below zero.
      if (end != std::string::npos && in.compare(end - suffix.size(), suffix.size(), suffix) == 0) {
        // The prefix is dropped and the suffix kept: src="/assets/a.js" searched with the prefix
        // src="/ yields assets/a.js, which is the form the asset table uses.
        out.insert(in.substr(at + prefix.size(), end - at - prefix.size()));
      }
    }
    return out;
  };
  // The names come back as a set, so the same script named twice still counts as one entry.
  const auto entry = named(text, "src=\"/", ".js");
  ASSERT_EQ(entry.size(), 1u) << text;
  EXPECT_TRUE(scripts.contains(*entry.begin())) << *entry.begin();
  EXPECT_NE(text.find("href=\"/" + *styles.begin() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("class=\"dark\""), std::string::npos);

  // The scripts name each other as "./name.js": each name is served, and each served script is
  // reached from the entry.
  std::set<std::string> reached = entry, todo = entry;
  while (!todo.empty()) {
    std::string script = *todo.begin();
    // The name was copied out first, because erasing destroys the element it came from.
    todo.erase(todo.begin());
    const std::string body = text_of(script);
    ASSERT_FALSE(body.empty()) << script << " is named but not served";
    for (const auto& name : named(body, "\"./", ".js")) {
      // insert reports true only for a name that is new to reached, so scripts that name each
      // other in a circle are queued once and the loop ends.
      if (reached.insert("assets/" + name).second) todo.insert("assets/" + name);
    }
  }
  // The walk has already shown that every reached name is served, so what this adds is the other
  // direction: a script in the table that nothing names makes the sets differ.
  EXPECT_EQ(reached, scripts);

  auto png =
      PngInfo(std::string_view(reinterpret_cast<const char*>(FindAsset(page, "favicon.png")->data),
                               FindAsset(page, "favicon.png")->size));
  EXPECT_TRUE(png.ok());
}

TEST(Bridge, ParseCallAcceptsWellFormedMessages) {
  auto c = ParseCall(R"({"method":"GetHistory","args":["tea",2]})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->method, "GetHistory");
  EXPECT_EQ(c->args, Json::parse(R"(["tea",2])"));
  auto no_args = ParseCall(R"({"method":"Ping"})");
  ASSERT_TRUE(no_args.ok());
  // Leaving args out means the same as "args":[], so the call carries an empty list and not a null
  // value.
  EXPECT_EQ(no_args->args, Json::array());
}

// The cases follow the order in which a message can go wrong: not JSON, not an object, no usable
// method name, args of the wrong kind. A method that is a number or an empty string counts as
// missing, and a raw 0xff byte, which is not valid UTF-8, makes the whole message not JSON.
TEST(Bridge, ParseCallRefusesBadMessages) {
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"", "malformed bridge message: not JSON"},
      {"{not json", "malformed bridge message: not JSON"},
      {"[1,2]", "malformed bridge message: not an object"},
      {"\"Ping\"", "malformed bridge message: not an object"},
      {R"({"args":[]})", "malformed bridge message: no method name"},
      {R"({"method":7})", "malformed bridge message: no method name"},
      {R"({"method":""})", "malformed bridge message: no method name"},
      {R"({"method":"Ping","args":{"a":1}})", "malformed bridge message: args is not a list"},
      {std::string("{\"method\":\"P\xff\"}"), "malformed bridge message: not JSON"},
  };
  for (const auto& c : cases) {
    auto r = ParseCall(c.message);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.want) << c.message;
  }
}

TEST(Bridge, OversizedMessagesAreRefusedUnparsed) {
  // 26 bytes before the filler, 100 of filler and 3 after it make 129 bytes, about twice the limit
  // of 64 used next.
  std::string big = R"({"method":"Echo","args":[")" + std::string(100, 'x') + "\"]}";
  auto r = ParseCall(big, 64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "bridge message too large (" + std::to_string(big.size()) + " bytes, limit 64)");
  // The limit is inclusive: a message of exactly the limit's size is still parsed.
  EXPECT_TRUE(ParseCall(big, big.size()).ok());
  EXPECT_EQ(kMaxMessageBytes, 1u << 20);
}

// A method can fail in two ways. An Error it returns reaches the caller word for word, while an
// exception it throws is caught and its text gets the method's name in front, as in "Throw: boom".
// An entry that holds no function is reported just like a name that is not in the table.
TEST(Bridge, InvokeRunsMethodsAndContainsTheirFailures) {
  MethodTable methods{
      {"Add",
       [](const Json& a) -> Result<Json> { return Json(a.at(0).get<int>() + a.at(1).get<int>()); }},
      {"Refuse",
       [](const Json&) -> Result<Json> { return Error::New("cannot start while recording"); }},
      {"Throw", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); }},
      {"Null", nullptr},
  };
  auto sum = Invoke(methods, {"Add", Json::array({2, 3})});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 5);
  EXPECT_EQ(Invoke(methods, {"Refuse", Json::array()}).error().message(),
            "cannot start while recording");
  EXPECT_EQ(Invoke(methods, {"Missing", Json::array()}).error().message(),
            "unknown method \"Missing\"");
  EXPECT_EQ(Invoke(methods, {"Null", Json::array()}).error().message(), "unknown method \"Null\"");
  EXPECT_EQ(Invoke(methods, {"Throw", Json::array()}).error().message(), "Throw: boom");
  // Wrong argument types surface as the method's error, not a crash.
  auto bad = Invoke(methods, {"Add", Json::array({"x"})});
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, since the rest is the wording of the JSON library. Both the
  // string at index 0 and the missing index 1 can raise the exception.
  EXPECT_EQ(bad.error().message().rfind("Add: ", 0), 0u) << bad.error().message();
}

TEST(Bridge, EncodingsAreSafeToEmbedInScript) {
  // The input holds the characters themselves, while the expected raw string holds the
  // six-character escapes, so the output is plain ASCII. The closing script tag comes through
  // unchanged.
  EXPECT_EQ(EncodeJson(Json("h\u00e9 \u2028 </script>")), R"("h\u00e9 \u2028 </script>")");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD; the encoding does not
  // fail on it.
  EXPECT_EQ(EncodeJson(Json(std::string("bad \xff byte"))), "\"bad \\ufffd byte\"");
  EXPECT_EQ(EventScript("rec:state", "started"),
            R"(window.murmel&&window.murmel.__emit("rec:state","started");)");
  // The event name is encoded as JSON too, not only the payload: a quote inside it would otherwise
  // end the string early and break the script.
  EXPECT_EQ(EventScript("x\"y", Json::object({{"a", 1}})),
            R"(window.murmel&&window.murmel.__emit("x\"y",{"a":1});)");
}

// Builds only the start of a PNG: the 8-byte signature, the IHDR length (13) and tag, then width
// and height. There is no checksum and no real pixel data. The total is 29 + extra bytes, so
// differing extra values give images of differing length. The explicit length of 8 is needed
// because the second literal contains zero bytes, at which a plain conversion would stop.
std::string FakePng(int w, int h, size_t extra = 10) {
  std::string p = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8);
  for (int v : {w, h}) {
    // Most significant byte first, as PNG stores numbers: 256 becomes 00 00 01 00.
    for (int s : {24, 16, 8, 0}) p.push_back(static_cast<char>((v >> s) & 0xff));
  }
  // Five bytes complete the 13 of IHDR after the two 4-byte sizes; the others are filler.
  p += std::string(5 + extra, '\x01');
  return p;
}

TEST(Ico, WriteThenReadKeepsImagesAndSizes) {
  std::vector<std::string> pngs = {FakePng(16, 16), FakePng(48, 48, 100), FakePng(256, 256, 5)};
  auto ico = WriteIco(pngs);
  ASSERT_TRUE(ico.ok()) << ico.error().message();
  // The ICO header is three little-endian 16-bit numbers: 0, the type 1 for icons, and the image
  // count 3.
  EXPECT_EQ(ico->substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  // The 256-pixel entry is written as 0 in the directory.
  EXPECT_EQ((*ico)[6 + 32], '\0');
  // The header takes 6 bytes and each directory entry 16, so the third entry starts at 38. Its bit
  // depth is a two-byte field 6 bytes in, and 32 fits in the low byte.
  EXPECT_EQ((*ico)[6 + 32 + 6], 32);  // bits per pixel
  auto back = ReadIco(*ico);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*back)[i].png, pngs[i]);
  // One byte cannot hold 256, so the reader has to turn the stored 0 back into the real width.
  EXPECT_EQ((*back)[2].width, 256);
}

TEST(Ico, RefusesWhatItCannotStore) {
  EXPECT_FALSE(WriteIco({}).ok());
  EXPECT_EQ(WriteIco({"not a png"}).error().message(), "icon image 0: not a PNG image");
  // 256 pixels is the largest size a directory entry can express.
  EXPECT_FALSE(WriteIco({FakePng(512, 512)}).ok());
  auto ico = WriteIco({FakePng(32, 32)});
  ASSERT_TRUE(ico.ok());
  // With 4 bytes cut off, the image length in the directory runs past the end of the data, which
  // the reader must notice.
  EXPECT_FALSE(ReadIco(ico->substr(0, ico->size() - 4)).ok());
  EXPECT_FALSE(ReadIco("GIF89a").ok());
}

TEST(Ico, TrayIconsHoldTheSixSizes) {
  for (auto ico : {IdleIconIco(), RecordingIconIco()}) {
    auto images = ReadIco(ico);
    ASSERT_TRUE(images.ok()) << images.error().message();
    std::vector<int> sizes;
    for (const auto& img : *images) {
      EXPECT_EQ(img.width, img.height);
      sizes.push_back(img.width);
    }
    // The vectors are compared in order, so the images must also be stored from small to large.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  }
  EXPECT_NE(IdleIconIco(), RecordingIconIco());
  auto p = IconPng(TrayIcon::kRecording, 50);
  ASSERT_TRUE(p.ok());
  // 50 is not a stored size and gives the 48-pixel image, not the 64. A request below the smallest
  // size, such as 8, gives the 16.
  EXPECT_EQ(PngInfo(*p)->width, 48);
  EXPECT_EQ(PngInfo(*IconPng(TrayIcon::kIdle, 8))->width, 16);
}

TEST(TrayRules, LookForEachStateWord) {
  const std::string combo = "ctrl+alt+space";
  const std::string base = "murmel \u00b7 ctrl+alt+space";
  struct Case {
    const char* word;
    TrayLook want;
  } cases[] = {
      {"started", {"Stop dictation", true, base + " \u00b7 recording", TrayIcon::kRecording}},
      {"recording", {"Stop dictation", true, base + " \u00b7 recording", TrayIcon::kRecording}},
      {"transcribing",
       {"Transcribing\u2026", false, base + " \u00b7 transcribing", TrayIcon::kIdle}},
      {"idle", {"Start dictation", true, base, TrayIcon::kIdle}},
      {"stopped", {"Start dictation", true, base, TrayIcon::kIdle}},
      {"cancelled", {"Start dictation", true, base, TrayIcon::kIdle}},
      {"closed", {"Start dictation", true, base, TrayIcon::kIdle}},
  };
  for (const auto& c : cases) EXPECT_EQ(LookForWord(c.word, combo), c.want) << c.word;
  // Without a hotkey its part of the tooltip goes away together with the separator dot, and a
  // state suffix then follows the name directly.
  EXPECT_EQ(LookForWord("idle", "").tooltip, "murmel");
  EXPECT_EQ(LookForWord("started", "").tooltip, "murmel \u00b7 recording");
}

TEST(TrayMenu, StandardMenuLooksAndHotkeyItem) {
  Tray tray({"murmel-test", ""});
  int shows = 0, toggles = 0, quits = 0;
  StandardMenu m = AddStandardMenu(
      tray, [&] { ++shows; }, [&] { ++toggles; }, [&] { ++quits; });
  TrayModel model = tray.Snapshot();
  ASSERT_EQ(model.items().size(), 4u);
  EXPECT_EQ(model.items()[0].title, "Show window");
  EXPECT_EQ(model.items()[0].tooltip, "Open murmel");
  EXPECT_EQ(model.items()[1].title, "Start dictation");
  EXPECT_EQ(model.items()[1].tooltip, "Start or stop dictation");
  EXPECT_TRUE(model.items()[2].separator);
  EXPECT_EQ(model.items()[3].title, "Quit");
  EXPECT_EQ(model.items()[3].tooltip, "Quit murmel");

  ApplyLook(tray, m.start_stop, LookForWord("transcribing", "f9"));
  // The earlier snapshot is a value of its own, so a new one is taken to see what ApplyLook
  // changed.
  model = tray.Snapshot();
  EXPECT_EQ(model.Find(m.start_stop)->title, "Transcribing\u2026");
  EXPECT_FALSE(model.Find(m.start_stop)->enabled);
  EXPECT_EQ(model.tooltip(), "murmel \u00b7 f9 \u00b7 transcribing");
  tray.Click(m.start_stop);  // disabled: nothing happens
  tray.Click(m.separator);
  tray.Click(m.show);
  tray.Click(m.quit);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(quits, 1);
  // The same item is enabled again by the new look, so the click that was swallowed before now
  // reaches the toggle callback.
  ApplyLook(tray, m.start_stop, LookForWord("started", "f9"));
  tray.Click(m.start_stop);
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(tray.Snapshot().icon(), TrayIcon::kRecording);

  TrayItemId hk = AddHotkeyUnavailable(tray, "Global hotkey unavailable: taken");
  model = tray.Snapshot();
  EXPECT_EQ(model.items().back().id, hk);
  EXPECT_EQ(model.items().back().title, "Hotkey unavailable");
  EXPECT_EQ(model.items().back().tooltip, "Global hotkey unavailable: taken");
  EXPECT_FALSE(model.items().back().enabled);
  tray.SetHidden(hk, true);
  // Hiding keeps the item in the model: Find still returns it, with only its flag changed.
  EXPECT_TRUE(tray.Snapshot().Find(hk)->hidden);
}

// Each setter returns true only if the value differs from the one held. The false results also pin
// the starting state: an added item is enabled, and a new model has the idle icon and the tooltip
// "murmel". An unknown id counts as no change.
TEST(TrayMenu, ModelReportsOnlyRealChanges) {
  TrayModel m;
  TrayItemId a = m.Add("A", "");
  EXPECT_FALSE(m.SetTitle(a, "A"));
  EXPECT_TRUE(m.SetTitle(a, "B"));
  EXPECT_FALSE(m.SetEnabled(a, true));
  EXPECT_TRUE(m.SetEnabled(a, false));
  EXPECT_FALSE(m.SetTitle(a + 100, "x"));
  EXPECT_FALSE(m.SetIcon(TrayIcon::kIdle));
  EXPECT_TRUE(m.SetIcon(TrayIcon::kRecording));
  EXPECT_FALSE(m.SetTooltip("murmel"));
}

TEST(WorkerPool, BlockingTasksRunSideBySide) {
  WorkerPool pool(4);
  std::atomic<int> running{0}, peak{0}, done{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p with the current peak, so the loop ends once this count is
      // stored or another task has stored one at least as high.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      --running;
      ++done;
    }));
  }
  // More tasks than threads wait in the queue and still run.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Post([&] { ++done; }));
  pool.Stop();
  // Stop let the queued tasks finish as well: four sleepers and four short ones make 8.
  EXPECT_EQ(done, 8);
  EXPECT_EQ(peak, 4);
  // Side by side the sleepers need about 200 ms; one after another they would need 800, which is
  // over this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_FALSE(pool.Post([] {}));
}

TEST(WorkerPool, StopWaitsForRunningTasksAndSaysWhenSlow) {
  // Nothing a task uses may be destroyed under it: Stop returns only once every task ended, and
  // reports a slow one rather than leaving it behind.
  std::atomic<bool> finished{false};
  std::size_t slow_count = 0;
  {
    WorkerPool pool(2);
    ASSERT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      finished = true;
    }));
    // The 20 ms say when to report, not when to give up: the task sleeps 300 ms, the callback gets
    // the count of 1, and Stop still waits until finished is set.
    pool.Stop(std::chrono::milliseconds(20), [&](std::size_t n) { slow_count = n; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(slow_count, 1u);
    pool.Stop();  // again: nothing left to do
  }
  finished = false;
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    }));
  }  // the destructor waits too
  EXPECT_TRUE(finished);
}

TEST(SingleInstance, IdFromGuid) {
  std::string id = ApplicationIdFromGuid(kAppGuid);
  // The id is a fixed prefix, the letter g and the GUID's 32 digits without hyphens. The letter
  // keeps the last part from starting with a digit, which the validity check refuses, as with
  // "io.1murmel" below.
  EXPECT_EQ(id, "io.murmel.Murmel.gbb0a79351c424416adc9b8e6250f6acc");
  EXPECT_TRUE(IsValidApplicationId(id));
  EXPECT_EQ(ApplicationIdFromGuid("BB0A7935-1C42-4416-ADC9-B8E6250F6ACC"), id);
  // Still 36 characters, but the first hyphen is gone and a digit was added at the end, so a
  // length check alone would accept it.
  EXPECT_EQ(ApplicationIdFromGuid("bb0a79351c42-4416-adc9-b8e6250f6acc0"), "");
  EXPECT_EQ(ApplicationIdFromGuid("bb0a7935-1c42-4416-adc9-b8e6250f6acz"), "");
  // The GUID itself: 36 characters, lower-case hex in groups of 8-4-4-4-12.
  ASSERT_EQ(kAppGuid.size(), 36u);
  for (size_t i = 0; i < kAppGuid.size(); ++i) {
    char c = kAppGuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
    }
  }
  // The rules behind these: at least two parts, no empty part, no part that starts with a digit,
  // and no spaces.
  for (const char* bad : {"", "murmel", "io..murmel", "io.1murmel", "io.mur mel", ".io.murmel"}) {
    EXPECT_FALSE(IsValidApplicationId(bad)) << bad;
  }
}

}  // namespace
}  // namespace murmel::host

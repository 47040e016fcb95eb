// The downloader's portable rules: catalog data, JSON shapes, entity tags, user messages.
#include <cctype>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/http.h"
#include "modelget/download.h"
#include "modelget/modelget.h"
#include "support/locale.h"

namespace murmel::modelget {
namespace {

const std::string kSum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const Item& Entry(const std::string& id) {
  for (const auto& it : Entries()) {
    if (it.ID == id) return it;
  }
  throw std::runtime_error("no entry " + id);
}

// The catalog's own rules, checked on the product's data (the exact texts and sizes of one entry
// are pinned by the JSON shape below).
TEST(CatalogDataTest, FiveEntriesInOrderFollowingTheirRules) {
  const auto& e = Entries();
  const std::string ids[] = {"tiny.en", "base.en", "small", "large-v3-turbo-q5_0",
                             "large-v3-turbo"};
  ASSERT_EQ(e.size(), std::size(ids));
  for (size_t i = 0; i < e.size(); i++) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(e[i].ID, ids[i]);
    // The file name is what the download URL and the models folder use.
    EXPECT_EQ(e[i].Filename, "ggml-" + ids[i] + ".bin");
    EXPECT_EQ(e[i].Multilingual, !ids[i].ends_with(".en"));
    EXPECT_FALSE(e[i].Name.empty());
    EXPECT_FALSE(e[i].Note.empty());
    // Nothing about this machine is in the static data.
    EXPECT_FALSE(e[i].Installed || e[i].Active || e[i].Downloading);
    EXPECT_EQ(e[i].Path, "");
    if (i == 0) continue;
    // Listed from the smallest and fastest to the largest and most accurate.
    EXPECT_GT(e[i].Size, e[i - 1].Size);
    EXPECT_LT(e[i].Speed, e[i - 1].Speed);
    EXPECT_GE(e[i].Accuracy, e[i - 1].Accuracy);
  }
  EXPECT_STREQ(kBaseURL, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/");
}

TEST(JSONTest, Shapes) {
  nlohmann::ordered_json item = Entry("small");
  EXPECT_EQ(item.dump(),
            R"({"id":"small","name":"Small","note":"Handles Arabic and other languages.",)"
            R"("filename":"ggml-small.bin","size":487601967,"multilingual":true,"accuracy":91,)"
            R"("speed":46,"installed":false,"active":false,"downloading":false,"path":""})");
  nlohmann::json plain = Entry("small");
  EXPECT_EQ(plain, nlohmann::json::parse(item.dump()));

  nlohmann::ordered_json p = Progress{"base.en", 262144, 147964211};
  EXPECT_EQ(p.dump(), R"({"id":"base.en","received":262144,"total":147964211})");

  nlohmann::ordered_json installed = Done{"base.en", "installed", "/m/ggml-base.en.bin", ""};
  EXPECT_EQ(installed.dump(),
            R"({"id":"base.en","status":"installed","path":"/m/ggml-base.en.bin"})");
  nlohmann::ordered_json failed =
      Done{"small", "error", "", "Download failed (HTTP 500). Try again later."};
  EXPECT_EQ(
      failed.dump(),
      R"({"id":"small","status":"error","error":"Download failed (HTTP 500). Try again later."})");
  nlohmann::json cancelled = Done{"small", "cancelled", "", ""};
  EXPECT_EQ(cancelled.dump(), R"({"id":"small","status":"cancelled"})");
}

TEST(ETagTest, Normalize) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"" + kSum + "\"", kSum},
      {"W/\"" + Upper(kSum) + "\"", kSum},
      {"  \t\"" + kSum + "\"\r\n", kSum},
      {"\"\"" + kSum + "\"\"", kSum},
      {"w/\"abc\"", "w/\"abc"},  // only an upper-case W/ is a weak marker
      {"", ""},
      {"\"Mixed-Case\"", "mixed-case"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeETag(c.in), c.want) << c.in;

  EXPECT_TRUE(validSHA256(kSum));
  EXPECT_TRUE(validSHA256(Upper(kSum)));
  EXPECT_FALSE(validSHA256(kSum.substr(1)));
  EXPECT_FALSE(validSHA256(kSum + "0"));
  EXPECT_FALSE(validSHA256("g" + kSum.substr(1)));
  EXPECT_FALSE(validSHA256(""));
}

http::Response WithHeaders(std::vector<http::Header> h) {
  http::Response r;
  r.status = 200;
  r.headers = std::move(h);
  return r;
}

TEST(ChecksumSourceTest, Table) {
  const std::string other(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::vector<http::Header>> redirects;
    std::vector<http::Header> final_headers;
    std::string want;
  };
  const Case cases[] = {
      {"no redirect: the ETag", {}, {{"ETag", "W/\"" + Upper(kSum) + "\""}}, kSum},
      {"no redirect: an ETag that is no hash is passed on", {}, {{"ETag", "\"abc\""}}, "abc"},
      {"no redirect: X-Linked-ETag wins over ETag",
       {},
       {{"ETag", other}, {"X-Linked-ETag", kSum}},
       kSum},
      {"redirect with a linked tag: final ETag ignored",
       {{{"X-Linked-ETag", "\"" + Upper(kSum) + "\""}}},
       {{"ETag", "\"" + other + "\""}},
       kSum},
      {"the last valid linked tag wins",
       {{{"X-Linked-ETag", other}}, {{"X-Linked-ETag", kSum}}, {{"X-Linked-ETag", "junk"}}},
       {},
       kSum},
      {"redirect without a linked tag: no checksum", {{}}, {{"ETag", "\"" + kSum + "\""}}, ""},
      {"redirect with an invalid linked tag: no checksum",
       {{{"X-Linked-ETag", "\"1234\""}}},
       {{"ETag", kSum}},
       ""},
      {"redirect, final response has the linked tag",
       {{}},
       {{"X-Linked-ETag", "\"" + kSum + "\""}, {"ETag", other}},
       kSum},
  };
  for (const auto& c : cases) {
    checksumSource s;
    for (const auto& h : c.redirects) {
      http::Response r = WithHeaders(h);
      r.status = 302;
      s.observe(r);
    }
    EXPECT_EQ(s.redirected, !c.redirects.empty()) << c.name;
    EXPECT_EQ(s.sha256For(WithHeaders(c.final_headers)), c.want) << c.name;
  }
}

TEST(MessagesTest, HumanSize) {
  EXPECT_EQ(humanSize(1624555275), "1.5 GB");
  EXPECT_EQ(humanSize(147964211), "141 MB");
  EXPECT_EQ(humanSize(77704715), "74 MB");
  EXPECT_EQ(humanSize(1073741823), "1023 MB");
  EXPECT_EQ(humanSize(1073741824), "1.0 GB");
  EXPECT_EQ(humanSize(0), "0 MB");
  testing::DecimalCommaLocale de;
  ASSERT_EQ(de.failure(), "");
  EXPECT_EQ(humanSize(1624555275), "1.5 GB");
}

TEST(MessagesTest, Status) {
  struct Case {
    int status;
    const char* want;
  };
  const Case cases[] = {
      {401, "The download source refused the request (HTTP 401)."},
      {403, "The download source refused the request (HTTP 403)."},
      {404, "This model is no longer available at the download source."},
      {500, "Download failed (HTTP 500). Try again later."},
      {304, "Download failed (HTTP 304). Try again later."},
  };
  for (const auto& c : cases) EXPECT_EQ(describeStatus(c.status), c.want) << c.status;
}

TEST(MessagesTest, RequestError) {
  Error timeout = Error::Wrap("get https://x/y", http::ErrTimeout());
  EXPECT_EQ(describeRequestError(timeout), kMsgNoResponse);
  EXPECT_EQ(describeRequestError(Error::New("could not resolve host")), kMsgNoConnection);
  EXPECT_EQ(describeRequestError(Error::New("operation timed out")), kMsgNoConnection)
      << "only the time-out sentinel counts, never the text";
}

TEST(MessagesTest, WriteErrorCodesPerPlatform) {
  struct Case {
    Platform p;
    int code;
    WriteErrorKind want;
  };
  const Case cases[] = {
      {Platform::kWindows, 39, WriteErrorKind::kDiskFull},
      {Platform::kWindows, 112, WriteErrorKind::kDiskFull},
      {Platform::kWindows, 5, WriteErrorKind::kPermission},
      {Platform::kWindows, 28, WriteErrorKind::kOther},
      {Platform::kWindows, 0, WriteErrorKind::kOther},
      {Platform::kLinux, 28, WriteErrorKind::kDiskFull},    // ENOSPC
      {Platform::kLinux, 122, WriteErrorKind::kDiskFull},   // EDQUOT
      {Platform::kLinux, 13, WriteErrorKind::kPermission},  // EACCES
      {Platform::kLinux, 1, WriteErrorKind::kPermission},   // EPERM
      {Platform::kLinux, 112, WriteErrorKind::kOther},
      {Platform::kLinux, 5, WriteErrorKind::kOther},  // EIO
      {Platform::kLinux, 0, WriteErrorKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyWriteError(c.p, c.code), c.want)
        << (c.p == Platform::kWindows ? "windows " : "linux ") << c.code;
  }
}

TEST(MessagesTest, WriteErrorThroughTheChain) {
  // The system's own codes: errno on Linux, Windows error codes on Windows.
#ifdef _WIN32
  const int disk_full = 112, quota = 39, denied = 5, io = 1117;  // ERROR_DISK_FULL, ...
#else
  const int disk_full = ENOSPC, quota = EDQUOT, denied = EACCES, io = EIO;
#endif
  const std::string folder = "/home/u/.local/share/murmel/models";
  Error full =
      Error::Wrap("write ggml-large-v3-turbo.bin.part", Error::FromErrno("write", disk_full));
  EXPECT_EQ(
      describeWriteError(full, Entry("large-v3-turbo"), folder),
      "Not enough disk space for Large v3 Turbo (1.5 GB). Free up space and press Get again.");
  EXPECT_EQ(
      describeWriteError(Error::FromErrno("write", quota), Entry("base.en"), folder),
      "Not enough disk space for Base (English) (141 MB). Free up space and press Get again.");
  EXPECT_EQ(describeWriteError(Error::FromErrno("open", denied), Entry("small"), folder),
            "Could not write to the models folder: " + folder);
  EXPECT_EQ(describeWriteError(Error::FromErrno("open", io), Entry("small"), folder),
            kMsgWriteFailed);
  EXPECT_EQ(describeWriteError(Error::New("short write"), Entry("small"), folder), kMsgWriteFailed);
}

TEST(DescribeTest, DownloadErrorsAndOthers) {
  Error cause = Error::New("http 404");
  Described d = describe(downloadError{"status", kMsgNotAvailable, cause});
  EXPECT_EQ(d.stage, "status");
  EXPECT_EQ(d.message, kMsgNotAvailable);
  EXPECT_EQ(d.detail, "http 404");

  d = describe(downloadError{"write", kMsgEndedEarly, Error()});
  EXPECT_EQ(d.detail, kMsgEndedEarly);

  d = describe(Error::New("something odd"));
  EXPECT_EQ(d.stage, "request");
  EXPECT_EQ(d.message, kMsgNoConnection);
  EXPECT_EQ(d.detail, "something odd");
}

}  // namespace
}  // namespace murmel::modelget

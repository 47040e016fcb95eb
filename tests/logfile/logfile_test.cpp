/*
 * Checks the event log line by line: how a line is formatted, how the file behind it is created,
 * appended to, rotated and closed, and how the in-memory logger records events for other tests.
 * The tests that look at content write events into a fresh temporary folder and read murmel.log
 * back from disk. Lines splits that text and Body cuts off the changing time stamp, so that the
 * rest can be compared exactly. Rotation is decided while a log is being opened, so those tests
 * prepare the old file first and open the log afterwards.
 */
#include "logfile/logfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "logfile/testing.h"
#include "support/child.h"
#include "support/env.h"

namespace murmel::logfile {
namespace {

using murmel::testing::ReadFile;
using murmel::testing::TempDir;
using murmel::testing::WriteFile;
using namespace std::chrono_literals;

// A final newline adds no empty entry ("a\nb\n" gives two), but a last line without its newline
// counts as well. The number of lines alone therefore does not show that the last one was
// finished.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What follows the time stamp.
std::string Body(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(FormatLine, PiecesValuesAndCleaning) {
  SysTime t = SysTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 1)) + 10h + 20min + 30s;
  struct Case {
    std::string name;
    // A flat list that alternates key and value. A key left without a value at the end is dropped,
    // as the case with "extra" expects.
    std::vector<Value> pairs;
    std::string want;
  };
  const Case cases[] = {
      {"model_download_start",
       {"id", "base.en"},
       "2025-03-01T10:20:30Z event=model_download_start id=base.en\n"},
      {"tray ready", {}, "2025-03-01T10:20:30Z event=tray_ready\n"},
      {"x", {"v", "line one\r\nline two"}, "2025-03-01T10:20:30Z event=x v=line_one__line_two\n"},
      {"x", {"id", "x", "extra"}, "2025-03-01T10:20:30Z event=x id=x\n"},
      {"x", {"tab", "a\tb=c", "my key", 1}, "2025-03-01T10:20:30Z event=x tab=a\tb=c my_key=1\n"},
      {"types",
       {"i", int64_t{-42}, "u", 7u, "b", true, "f", 0.6, "big", 1e21, "err",
        Error::New("disk full"), "d", std::chrono::minutes(2), "ms", 250ms},
       "2025-03-01T10:20:30Z event=types i=-42 u=7 b=true f=0.6 big=1e+21 err=disk_full d=2m0s "
       "ms=250ms\n"},
  };
  // The line break case gives two underscores because \r and \n are replaced one by one. A tab or
  // '=' inside a value stays as it is; spaces are replaced in names, keys and values, so a space
  // always separates fields.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(t, c.name, c.pairs), c.want) << c.name;
  }
  // Trailing zeros of the fraction are cut (120 ms gives .12), and a whole second has no fraction
  // at all. That is why the stamp pattern in the next test makes this part optional.
  EXPECT_EQ(FormatLine(t + 120ms, "x", {}), "2025-03-01T10:20:30.12Z event=x\n");
}

TEST(File, WritesAppendsClosesAndIgnoresNull) {
  TempDir tmp;
  // None of these three nested folders exists yet, so OpenIn has to create the whole chain.
  std::string dir = tmp / "a/b/murmel";
  {
    auto log = File::OpenIn(dir);
    ASSERT_TRUE(log.ok()) << log.error().message();
    (*log)->Event("one", {"k", "v"});
    // Read while the log is still open: the line must have reached the file without the help of
    // Close.
    EXPECT_EQ(Lines(ReadFile(dir + "/murmel.log")).size(), 1u) << "unbuffered";
    EXPECT_FALSE((*log)->Close());
    (*log)->Event("after_close");
    EXPECT_FALSE((*log)->Close()) << "second close";
  }
#ifndef _WIN32  // Windows files have no mode bits
  struct stat st {};
  ASSERT_EQ(stat((dir + "/murmel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  {
    auto log = File::OpenIn(dir);
    ASSERT_TRUE(log.ok());
    (*log)->Event("two");
  }
  auto lines = Lines(ReadFile(dir + "/murmel.log"));
  // Two lines and not three: the event after Close left nothing behind, and the second OpenIn
  // appended instead of truncating.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "event=one k=v");
  EXPECT_EQ(Body(lines[1]), "event=two");
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, lines[0].find(' ')), stamp)) << lines[0];

  Event(nullptr, "nothing", {"a", 1});
  EXPECT_FALSE(Close(nullptr));
}

TEST(File, OpenUsesTheDataFolder) {
  TempDir tmp;
  // The variable is set only while Open runs: the result is built before xdg is destroyed at the
  // end of the lambda.
  auto log = [&] {
    testing::ScopedEnv xdg("XDG_DATA_HOME", tmp.path());
    return File::Open();
  }();
  ASSERT_TRUE(log.ok()) << log.error().message();
#ifdef _WIN32
  EXPECT_EQ((*log)->path(), tmp.path() + "\\murmel\\murmel.log");
#else
  EXPECT_EQ((*log)->path(), tmp.path() + "/murmel/murmel.log");
#endif
}

TEST(File, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // A plain file stands where a parent folder is needed, so creating the folder fails.
  WriteFile(tmp / "file", "x");
  auto log = File::OpenIn(tmp / "file/murmel");
  ASSERT_FALSE(log.ok());
#ifdef _WIN32
  // The system's text differs between Windows versions (and wine): the folder is named.
  EXPECT_EQ(log.error().message().rfind("mkdir " + (tmp / "file"), 0), 0u) << log.error().message();
#else
  EXPECT_NE(log.error().message().find("Not a directory"), std::string::npos)
      << log.error().message();
#endif
}

TEST(File, RotatesOnlyAboveFiveMiB) {
  TempDir tmp;
  std::string log_path = tmp / "murmel.log";
  // Exactly at the limit the file must stay, and the unchanged size below also shows that opening
  // writes nothing of its own.
  WriteFile(log_path, std::string(static_cast<size_t>(kRotateBytes), 'a'));
  WriteFile(log_path + ".1", "old generation");
  {
    auto log = File::OpenIn(tmp.path());
    ASSERT_TRUE(log.ok());
  }
  EXPECT_EQ(std::filesystem::file_size(log_path), static_cast<uintmax_t>(kRotateBytes));
  EXPECT_EQ(ReadFile(log_path + ".1"), "old generation");

  // One byte more and opening rotates: this file replaces the old ".1", and the log starts again
  // empty.
  WriteFile(log_path, std::string(static_cast<size_t>(kRotateBytes) + 1, 'b'));
  {
    auto log = File::OpenIn(tmp.path());
    ASSERT_TRUE(log.ok());
    (*log)->Event("fresh");
  }
  EXPECT_EQ(std::filesystem::file_size(log_path + ".1"), static_cast<uintmax_t>(kRotateBytes) + 1);
  auto lines = Lines(ReadFile(log_path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]), "event=fresh");
}

TEST(File, RotationProblemKeepsLoggingIntoTheOldFile) {
  TempDir tmp;
  std::string log_path = tmp / "murmel.log";
  WriteFile(log_path, std::string(static_cast<size_t>(kRotateBytes) + 10, 'a'));
  // A non-empty folder where the old generation goes cannot be removed.
  std::filesystem::create_directories(log_path + ".1/keep");
  ::testing::internal::CaptureStderr();
  {
    auto log = File::OpenIn(tmp.path());
    ASSERT_TRUE(log.ok()) << log.error().message();
    (*log)->Event("still_here");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // A failed rotation is reported on stderr and does not make OpenIn fail.
  EXPECT_EQ(err.rfind("murmel: log rotation skipped: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  std::string text = ReadFile(log_path);
  EXPECT_EQ(text.substr(0, kRotateBytes + 10), std::string(kRotateBytes + 10, 'a'));
  // The filler has no newline, so the event starts right after its last 'a', at offset
  // kRotateBytes + 10.
  EXPECT_EQ(Body(text.substr(kRotateBytes + 10)), "event=still_here\n");
}

TEST(File, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  auto log = File::OpenIn(tmp.path());
  ASSERT_TRUE(log.ok());
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        (*log)->Event("w",
                      {"thread", t, "i", i, "pad", std::string(static_cast<size_t>(i % 200), 'x')});
      }
    });
  }
  // A Close racing with the writers: each event writes its whole line or nothing.
  for (auto& th : threads) th.join();
  // All writers have been joined here, so no event may be missing: 8 * 10000 = 80000 lines.
  ASSERT_FALSE((*log)->Close());
  auto text = ReadFile(tmp / "murmel.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // "<stamp> event=w thread=<t> i=<i> pad=<i % 200 times x>"
    int t = -1, i = -1, used = 0;
    std::string body = Body(line);
    // %n stores how many characters were read so far and is not counted in the result, so 2 means
    // both numbers matched. The padding then starts at `used`; it is empty when i is a multiple of
    // 200.
    ASSERT_EQ(std::sscanf(body.c_str(), "event=w thread=%d i=%d pad=%n", &t, &i, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << "lines of one writer stay in order";
    ASSERT_EQ(body.substr(static_cast<size_t>(used)),
              std::string(static_cast<size_t>(i % 200), 'x'))
        << line;
    next[t]++;
  }
}

TEST(File, CloseRacingWithWritersLeavesOnlyWholeLines) {
  TempDir tmp;
  auto log = File::OpenIn(tmp.path());
  ASSERT_TRUE(log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) (*log)->Event("w", {"payload", std::string(300, 'p')});
    });
  }
  // Gives the writers a head start, so that Close is likely to land among their events. How many
  // lines get through is open; each one that did must be whole.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE((*log)->Close());
  for (auto& th : threads) th.join();
  for (const auto& line : Lines(ReadFile(tmp / "murmel.log"))) {
    ASSERT_EQ(Body(line), "event=w payload=" + std::string(300, 'p'));
  }
}

TEST(Memory, RecordsEventsForOtherModulesTests) {
  Memory mem;
  Logger* log = &mem;
  log->Event("model_download_start", {"id", "base.en", "bytes", int64_t{148}});
  log->Event("error", {"stage", "toast", "message", Error::New("no bus\nat all"), "dangling"});
  ASSERT_EQ(mem.Events().size(), 2u);
  EXPECT_EQ(mem.Count("error"), 1u);
  auto err = mem.Named("error").at(0);
  // Get returns the value as it was passed, with its line break, while `line` holds the cleaned
  // form without stamp or newline.
  EXPECT_EQ(err.Get("message"), "no bus\nat all");
  EXPECT_EQ(err.Get("dangling"), std::nullopt);
  EXPECT_EQ(err.line, "event=error stage=toast message=no_bus_at_all");
  EXPECT_EQ(mem.Dump(),
            "event=model_download_start id=base.en bytes=148\nevent=error stage=toast "
            "message=no_bus_at_all");
  mem.Clear();
  EXPECT_TRUE(mem.Events().empty());
}

}  // namespace
}  // namespace murmel::logfile

// The test-only model source flags: taken out of the command line before the toolkit sees it,
// and refused unless --automation comes with them.
#include "app/model_source.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"

namespace murmel::app {
namespace {

// Runs TakeModelSource on hand-built command lines and compares both of its outputs: the parsed
// source or error, and the arguments left in argv. Take builds argv, makes the call and copies
// what remains into Parsed, so the tests work on plain vectors. The tables cover accepted and
// refused spellings, and a separate test covers a command line with neither flag.
struct Parsed {
  Result<std::optional<ModelSource>> result;
  std::vector<std::string> rest;  // argv as the toolkit gets it
};

// The call shrinks argc and argv in place, so the remainder is read back through the changed argc,
// without the program name. argv points into the strings of args, so args must not grow once the
// pointers are taken.
Parsed Take(std::vector<std::string> args) {
  args.insert(args.begin(), "murmel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  auto r = TakeModelSource(argc, argv.data());
  // The shortened argv must still end in a null pointer at its new argc.
  EXPECT_EQ(argv[argc], nullptr);
  return {std::move(r), std::vector<std::string>(argv.begin() + 1, argv.begin() + argc)};
}

TEST(ModelSource, AcceptedWithAutomationAndTakenOutOfTheCommandLine) {
  testing::TempDir dir;
  std::string ca = dir.path() + "/ca.pem";
  // The file must exist and be readable, but its content need not be a real certificate here. The
  // temporary stream closes at the end of the statement, so the text is on disk before Take runs.
  std::ofstream(ca) << "pem";
  struct Case {
    std::vector<std::string> args;
    // The expected address ends in a slash even where the argument lacks it: ".../m" becomes
    // ".../m/". An empty string means that flag was not given.
    std::string base_url, ca_file;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--automation", "--model-source", "https://127.0.0.1:8443/m/", "--model-ca", ca},
       "https://127.0.0.1:8443/m/",
       ca,
       {"--automation"}},
      {{"--model-source=https://127.0.0.1:8443/m", "--toggle", "--model-ca=" + ca, "--automation"},
       "https://127.0.0.1:8443/m/",
       ca,
       {"--toggle", "--automation"}},
      {{"--automation", "--model-ca", ca}, "", ca, {"--automation"}},
      // After "--" nothing is an option any more.
      {{"--automation", "--model-source", "https://h/", "--", "--model-ca", "x"},
       "https://h/",
       "",
       {"--automation", "--", "--model-ca", "x"}},
  };
  for (const auto& c : cases) {
    auto p = Take(c.args);
    ASSERT_TRUE(p.result) << p.result.error().message();
    ASSERT_TRUE(p.result->has_value());
    EXPECT_EQ((*p.result)->base_url, c.base_url);
    EXPECT_EQ((*p.result)->ca_file, c.ca_file);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(ModelSource, NothingAskedLeavesTheCommandLineAlone) {
  auto p = Take({"--automation", "--toggle"});
  ASSERT_TRUE(p.result);
  // Success with an empty optional means no flag was given, which is distinct from an error.
  EXPECT_FALSE(p.result->has_value());
  EXPECT_EQ(p.rest, (std::vector<std::string>{"--automation", "--toggle"}));
}

TEST(ModelSource, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--model-source", "https://127.0.0.1/"},
       "--model-source and --model-ca are for automated tests and are accepted only with "
       "--automation"},
      {{"--model-ca", "/etc/hostname"},
       "--model-source and --model-ca are for automated tests and are accepted only with "
       "--automation"},
      {{"--automation", "--model-source", "http://127.0.0.1/"},
       "--model-source must be an https:// address, not \"http://127.0.0.1/\""},
      {{"--automation", "--model-source"}, "--model-source needs a value"},
      {{"--model-source", "--automation"}, "--model-source needs a value"},
      {{"--automation", "--model-source="}, "--model-source needs a value"},
      {{"--automation", "--model-source=https://a/", "--model-source=https://b/"},
       "--model-source is given more than once"},
      {{"--automation", "--model-ca", "/nonexistent/ca.pem"},
       "--model-ca: cannot read the CA file \"/nonexistent/ca.pem\""},
  };
  for (const auto& c : cases) {
    auto p = Take(c.args);
    ASSERT_FALSE(p.result) << c.args.front();
    EXPECT_EQ(p.result.error().message(), c.message);
    // Arguments may be removed only once all checks have passed: in the duplicate case the first,
    // valid flag must still be there too.
    EXPECT_EQ(p.rest, c.args) << "a refusal leaves the command line as it was";
  }
}

}  // namespace
}  // namespace murmel::app

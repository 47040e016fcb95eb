/*
 * Exercises error chains, joined errors and results that hold either a value or an error. The
 * tests wrap a shared sentinel under prefixes, then check both the text built on the way and
 * whether Is still finds the sentinel inside. Is searches from the outer error inward, so swapping
 * its arguments does not match.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace murmel {
namespace {

const Error kSentinel = Error::New("no recording in progress");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(Error, WrapKeepsTheSentinelReachableThroughSeveralLayers) {
  Error e = Error::Wrap("stop", Error::Wrap("capture", kSentinel));
  EXPECT_EQ(e.message(), "stop: capture: no recording in progress");
  EXPECT_TRUE(Is(e, kSentinel));
  // Identity, not text: another error with the same text is not the sentinel.
  EXPECT_FALSE(Is(e, Error::New("no recording in progress")));
  EXPECT_FALSE(Is(kSentinel, e));
}

TEST(Error, WrapWithMessageKeepsCauseAndCode) {
  Error cause = Error::FromErrno("open config.json", EACCES);
  EXPECT_EQ(cause.message(), "open config.json: Permission denied");
  // The message is taken as given, so the caller adds the cause's text itself; cause supplies the
  // identity and the code.
  Error e = Error::WrapWithMessage("ffmpeg: boom: " + cause.message(), cause);
  EXPECT_EQ(e.message(), "ffmpeg: boom: open config.json: Permission denied");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_EQ(e.Code(), EACCES);
  EXPECT_EQ(Error::New("x").Code(), 0);
}

TEST(Error, JoinListsMessagesAndKeepsEveryCause) {
  Error a = Error::New("first");
  Error b = Error::Wrap("second", kSentinel);
  // The empty error in the middle adds neither a line nor a blank to the text.
  Error j = Join(a, Error(), b);
  EXPECT_EQ(j.message(), "first\nsecond: no recording in progress");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, kSentinel));
  EXPECT_FALSE(Join(Error(), Error()));
  // With a single real error, Join hands back that same error, not a wrapper.
  EXPECT_TRUE(Join(Error(), a).SameAs(a));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 42;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_FALSE(ok.error());
  Result<std::string> bad = Error::Wrap("load", kSentinel);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace murmel

/*
 * Checks that wrapping joins the messages, and that kind and cause remain reachable through the
 * chain.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace pontrel {
namespace {

Result<int> LoadValue(bool fail) {
  if (fail) return Fail(platform::base::NotFoundError("record not found"));
  return 7;
}

TEST(Error, WrapChainsMessagesAndKeepsKind) {
  Result<int> r = LoadValue(true);
  ASSERT_FALSE(r);
  // Two layers are needed here: cause() must give the middle error and Root() the innermost one,
  // and their messages differ.
  Error outer = Wrap("failed to start proxy", Wrap("failed to load vendor keys", r.error()));
  EXPECT_EQ(outer.message(), "failed to start proxy: failed to load vendor keys: record not found");
  EXPECT_TRUE(IsNotFound(outer));
  EXPECT_FALSE(outer.Is(ErrorKind::kCanceled));
  EXPECT_EQ(outer.Root().message(), "record not found");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to load vendor keys: record not found");
  EXPECT_EQ(LoadValue(false).value(), 7);
}

TEST(Error, WrapWithTextKeepsCauseUnderAFreeMessage) {
  // The text does not mention the cause, so the kind can only have come from the attached error.
  Error e = WrapWithText("bad input (stream was 'yes')", Error("wrong kind", ErrorKind::kInvalidArgument));
  EXPECT_EQ(e.message(), "bad input (stream was 'yes')");
  EXPECT_TRUE(e.Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace pontrel

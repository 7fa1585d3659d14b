/*
 * Runs tables of paths through EscapePath and UnescapePath, comparing results byte for byte.
 * Decoding rows cover both successes and refusals, where the message and the error kind are
 * checked too.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontrel::platform::http {
namespace {

TEST(EscapePath, EscapesWhatAPathMayNotHoldAndKeepsTheRest) {
  struct Case {
    // Strings that carry their length let the NUL row keep its four bytes; read as a C string it
    // would end after "/a".
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"/a-b.c_d~e/!$&'()*+,;=:@", "/a-b.c_d~e/!$&'()*+,;=:@"},
      {"/a b", "/a%20b"},
      {" /x ", "%20/x%20"},
      {"/%", "/%25"},
      {"/?#", "/%3F%23"},
      {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"\x7F", "%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

TEST(UnescapePath, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    // An empty error means the row must decode to want; otherwise want goes unread. The message
    // quotes at most three characters: "%zz" for "/a%zzb", but "%4" where the input ends early.
    std::string in, want, error;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"/v1/chat/completions", "/v1/chat/completions", ""},
      {"/a%20b", "/a b", ""},
      {"%2Fx%2f", "/x/", ""},
      {"%41%42%43", "ABC", ""},
      {"/%c3%A9t%C3%a9", "/\xC3\xA9t\xC3\xA9", ""},
      {"/a%00b", std::string("/a\0b", 4), ""},
      {"/a%zzb", "", "invalid URL escape \"%zz\""},
      {"/a%4", "", "invalid URL escape \"%4\""},
      {"/a%", "", "invalid URL escape \"%\""},
      {"%2", "", "invalid URL escape \"%2\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = UnescapePath(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since *got below needs a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument) << c.in;
    }
  }
}

}  // namespace
}  // namespace pontrel::platform::http

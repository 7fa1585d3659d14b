/*
 * Checks that both splitters yield the same messages wherever the input is cut in two, and that
 * they refuse malformed or oversized input. The helpers build a new splitter for each cut, since
 * its state carries over between calls of Feed.
 */
#include "platform/google/stream_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontrel::platform::google {
namespace {

std::vector<std::string> Sse(std::string_view a, std::string_view b) {
  SseDataSplitter s;
  std::vector<std::string> out;
  EXPECT_TRUE(s.Feed(a, out).has_value());
  EXPECT_TRUE(s.Feed(b, out).has_value());
  s.Finish(out);
  return out;
}

TEST(SseDataSplitter, SameEventsAtEveryCut) {
  // Mixes both line endings, a comment, ignored fields and a missing space after the colon. The
  // last event has no blank line after it, so only Finish can bring it out.
  const std::string stream =
      ": comment\r\ndata: {\"a\":1}\r\n\r\nevent: x\nid: 3\ndata:{\"b\":\"\\n\"}\n\n"
      "data: one\ndata: two\n\ndata: [DONE]\n\ndata: last";
  const std::vector<std::string> want = {R"({"a":1})", R"({"b":"\n"})", "one\ntwo", "[DONE]",
                                         "last"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(Sse(std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)),
              want)
        << "cut " << cut;
  }
}

// No newline ever comes, so 46 pending bytes meet a limit of 16.
TEST(SseDataSplitter, RefusesEndlessLine) {
  SseDataSplitter s(16);
  std::vector<std::string> out;
  EXPECT_FALSE(s.Feed("data: " + std::string(40, 'x'), out).has_value());
}

std::vector<std::string> Array(std::string_view a, std::string_view b, bool* closed) {
  JsonArraySplitter s;
  std::vector<std::string> out;
  EXPECT_TRUE(s.Feed(a, out).has_value());
  EXPECT_TRUE(s.Feed(b, out).has_value());
  *closed = s.Finish().has_value();
  return out;
}

TEST(JsonArraySplitter, SameElementsAtEveryCut) {
  // The first string holds brackets and an escaped quote, none of which may change the depth or
  // end the string.
  const std::string stream =
      "[{\"t\":\"a]}\\\"{\"}\r\n,\r\n{\"n\":[1,{\"x\":[]}]}\n, {}]\n";
  const std::vector<std::string> want = {R"({"t":"a]}\"{"})", R"({"n":[1,{"x":[]}]})", "{}"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    bool closed = false;
    EXPECT_EQ(Array(std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut),
                    &closed),
              want)
        << "cut " << cut;
    EXPECT_TRUE(closed);
  }
}

TEST(JsonArraySplitter, Refusals) {
  struct Case {
    std::string name, stream;
  };
  const Case cases[] = {{"not an array", "{\"a\":1}"},
                        {"bare value inside", "[1,2]"},
                        {"bytes after the end", "[{}] x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonArraySplitter s;
    std::vector<std::string> out;
    EXPECT_FALSE(s.Feed(c.stream, out).has_value());
  }
  JsonArraySplitter open;
  std::vector<std::string> out;
  ASSERT_TRUE(open.Feed("[{\"a\":1}", out).has_value());
  // An element is delivered as soon as it closes, before it is known whether the array will.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(open.Finish().has_value());
  // The limit holds even for an element that arrives complete in one block.
  JsonArraySplitter big(8);
  EXPECT_FALSE(big.Feed("[{\"aaaaaaaaaaaa\":1}]", out).has_value());
}

}  // namespace
}  // namespace pontrel::platform::google

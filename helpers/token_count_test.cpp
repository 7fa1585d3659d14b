/*
 * Runs EstimateTokenCount over a table of texts and compares each result with a count worked out
 * by hand. All rows share one loop, and since the comparison is an EXPECT, a failing row is
 * reported and the later rows still run.
 */
#include "helpers/token_count.h"

#include <gtest/gtest.h>

#include <string>

namespace pontrel::helpers {
namespace {

TEST(EstimateTokenCount, CountsWordsAndSymbols) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: in
  // "\xA0" "b" written as one literal, the b would become part of the escape.
  const Case cases[] = {
      {"empty", "", 0},
      {"three one-letter words", "a b c", 3},                // trunc(3.9)
      {"three exclamation marks", "!!!", 3},
      {"words with comma and bang", "hello, world!", 4},     // trunc(2.6) + 2
      {"ten words", "a b c d e f g h i j", 13},
      {"only white space", " \t\n\r\v\f", 0},
      {"unicode spaces are not symbols", "a\xC2\xA0" "b\xE3\x80\x80" "c", 3},
      {"digits join letters", "abc123 x9", 2},               // trunc(2.6)
      {"symbol splits a word", "e-mail", 3},                 // trunc(2.6) + 1
      {"non-latin letters", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C", 2},
      {"other numbers count as word characters", "\xC2\xBD \xE2\x85\xA2", 2},  // 1/2 and Roman three
      {"emoji is a symbol", "ok \xF0\x9F\x91\x8D", 2},       // trunc(1.3) + 1
      {"each invalid byte is a symbol", "a\xFF\xFE" "b", 4},  // trunc(2.6) + 2
      {"truncated sequence", "\xE4\xB8", 2},
      {"one word", "word", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateTokenCount(c.text), c.want);
  }
}

}  // namespace
}  // namespace pontrel::helpers

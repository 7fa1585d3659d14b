/*
 * Checks the string helpers against literal inputs and the exact pieces or values they must
 * return, mostly in tables whose loops use SCOPED_TRACE so that a failure names its input. Much of
 * the data is multi-byte UTF-8 or broken bytes, which pins down where the helpers work by
 * character and where the ASCII forms leave other bytes alone. The tests share no state and can
 * run in any order.
 */
#include "platform/text/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontrel::platform::text {
namespace {

using Views = std::vector<std::string_view>;

TEST(Fields, SplitsAtUnicodeWhiteSpaceRuns) {
  struct Case {
    std::string_view in;
    Views want;
  };
  // The 0xff byte is not valid UTF-8, yet it must come back unchanged as a field.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  a  b ", {"a", "b"}},
      {"a\u00A0b\u2028c\u3000d", {"a", "b", "c", "d"}},
      {"x\u200By", {"x\u200By"}},  // zero width space is not white space
      {"\xff a", {"\xff", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

TEST(Split, GoEdgeCases) {
  struct Case {
    std::string_view in, sep;
    int n;
    Views want;
  };
  // A negative n sets no limit, 0 yields no pieces, and 2 stops after one cut, so "a,b,c" gives
  // "a" and "b,c". An empty separator cuts between characters, not bytes: the two bytes of U+00E9
  // stay together.
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a::b", "::", -1, {"a", "b"}},
      {"abc", "", -1, {"a", "b", "c"}},
      {"\u00E9x", "", -1, {"\u00E9", "x"}},
      {"abc", "", 2, {"a", "bc"}},
      {"abc", "x", -1, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " / " + std::string(c.sep));
    EXPECT_EQ(SplitN(c.in, c.sep, c.n), c.want);
    if (c.n < 0) {
      EXPECT_EQ(Split(c.in, c.sep), c.want);
    }
  }
}

TEST(Trim, SpacesCutsetsPrefixes) {
  EXPECT_EQ(TrimSpace("\u00A0\t x y \u2029\n"), "x y");
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");  // a lone lead byte is not space
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  // The cutset is matched by whole characters.
  EXPECT_EQ(Trim("\u00E9a\u00E9", "\u00E9"), "a");
  EXPECT_EQ(TrimLeft("xxay", "x"), "ay");
  // The cutset is a set, not a suffix: x, x and then y are removed, and the scan stops at "a".
  EXPECT_EQ(TrimRight("ayxx", "xy"), "a");
  EXPECT_EQ(TrimPrefix("Bearer tok", "Bearer "), "tok");
  EXPECT_EQ(TrimPrefix("tok", "Bearer "), "tok");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  const CutResult cut = Cut("k=v=w", "=");
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.before, "k");
  EXPECT_EQ(cut.after, "v=w");
  // With no separator found, the whole input lands in before.
  const CutResult miss = Cut("kv", "=");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.before, "kv");
}

TEST(Case, FoldAndMap) {
  struct FoldCase {
    std::string_view a, b;
    bool want;
  };
  // U+212A takes three bytes and "k" one, so unequal lengths alone cannot rule out a match.
  const FoldCase folds[] = {
      {"Go", "GO", true},
      {"Content-Type", "content-type", true},
      {"\u00C9t\u00E9", "\u00E9T\u00C9", true},
      {"\u03A3\u03B1", "\u03C3\u0391", true},
      {"\u0416", "\u0436", true},
      {"\u212A", "k", true},
      {"ab", "abc", false},
      {"a", "b", false},
  };
  for (const FoldCase& c : folds) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
  EXPECT_EQ(ToLower("HeLLo \u00C9\u0416\xff"), "hello \u00E9\u0436\xff");
  // U+00DF stays as it is, because no single character is its simple upper case.
  EXPECT_EQ(ToUpper("stra\u00DFe \u00E9"), "STRA\u00DFE \u00C9");
  EXPECT_EQ(ToLowerASCII("\u00C9A"), "\u00C9a");
  EXPECT_EQ(ToUpperASCII("a\u00E9"), "A\u00E9");
}

// The ASCII forms fold letters only and leave other bytes as they are.
TEST(Case, ASCIIFoldAndCheck) {
  EXPECT_TRUE(EqualFoldASCII("Api.Example.COM", "api.example.com"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  // These two bytes differ only in bit 0x20, so folding by setting that bit without a letter check
  // would match them.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B are not letters
  EXPECT_FALSE(EqualFoldASCII("\u00C9", "\u00E9"));
  EXPECT_TRUE(IsASCII("plain text\t~"));
  EXPECT_TRUE(IsASCII(""));
  EXPECT_FALSE(IsASCII("caf\u00E9"));
  EXPECT_FALSE(IsASCII(std::string_view("\x80", 1)));
}

TEST(Join, AndSearch) {
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x"}, ","), "x");
  EXPECT_TRUE(HasPrefix("/llm/rest", "/llm"));
  EXPECT_FALSE(HasSuffix("a", "ab"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "+"), "a+b+c");
  // An empty pattern matches before each character and at the end.
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

}  // namespace
}  // namespace pontrel::platform::text

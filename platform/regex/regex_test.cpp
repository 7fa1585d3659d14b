/*
 * Pins the regex wrapper to the results of Go's regexp package: error texts, leftmost-first
 * matching, which empty matches count, and how replacement templates expand. Tables drive the
 * larger tests: a row compiles its own pattern, and SCOPED_TRACE names the row that failed.
 * Offsets are byte positions in start/end pairs, with -1 for a group that took no part in the
 * match. The closing test shares one compiled pattern among threads and then moves from a copy of
 * it.
 */
#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pontrel::platform::regex {
namespace {

using Strings = std::vector<std::string>;
using Offsets = std::vector<std::ptrdiff_t>;

TEST(RegexCompile, ReportsGoErrorTexts) {
  struct Case {
    std::string_view pattern, error;
  };
  const Case cases[] = {
      {"(abc", "error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "error parsing regexp: unexpected ): `abc)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Result<Regex> re = Regex::Compile(c.pattern);
    // ASSERT rather than EXPECT: error() on the next line may be read only when the result holds
    // no value.
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().message(), c.error);
    EXPECT_TRUE(re.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(RegexCompile, GroupsAndNames) {
  const Regex re = Regex::MustCompile(R"((?P<first>\w+)\s(\w+)(?:x)?(?P<last>\d)?)");
  EXPECT_EQ(re.NumSubexp(), 3);
  // Entry 0 stands for the whole match, so three groups give four names. (?:x) captures nothing
  // and takes no number, which is why "last" is group 3.
  EXPECT_EQ(re.SubexpNames(), (Strings{"", "first", "", "last"}));
  EXPECT_EQ(re.SubexpIndex("last"), 3);
  EXPECT_EQ(re.SubexpIndex("nope"), -1);
  EXPECT_EQ(re.String(), R"((?P<first>\w+)\s(\w+)(?:x)?(?P<last>\d)?)");
}

TEST(RegexMatch, FindsLikeGo) {
  const Regex re = Regex::MustCompile(R"(a(x*)b(y)?)");
  EXPECT_TRUE(re.MatchString("zzaxxbzz"));
  EXPECT_FALSE(re.MatchString("a-b"));
  EXPECT_EQ(re.FindString("-axxb-"), "axxb");
  // FindString returns "" for no match as well as for an empty match; only FindStringIndex tells
  // the two apart.
  EXPECT_EQ(re.FindString("nothing"), "");
  EXPECT_EQ(re.FindStringIndex("--ab"), (std::optional<std::pair<std::size_t, std::size_t>>{{2, 4}}));
  EXPECT_FALSE(re.FindStringIndex("zz").has_value());
  EXPECT_EQ(re.FindStringSubmatch("-axbyz"), (Strings{"axby", "x", "y"}));
  EXPECT_EQ(re.FindStringSubmatch("-ab-"), (Strings{"ab", "", ""}));
  // The whole match is 1 to 3. (x*) took part but matched nothing, so it is the empty range 2 to
  // 2, while (y)? was skipped and gets -1, -1. FindStringSubmatch above shows both as "".
  EXPECT_EQ(re.FindStringSubmatchIndex("-ab-"), (Offsets{1, 3, 2, 2, -1, -1}));
  EXPECT_TRUE(re.FindStringSubmatch("zz").empty());

  // Leftmost-first, not leftmost-longest; anchors see the whole text.
  EXPECT_EQ(Regex::MustCompile("a|ab").FindString("ab"), "a");
  EXPECT_FALSE(Regex::MustCompile("^b").MatchString("ab"));
  // Without (?m), '$' holds only at the very end of the text, not before a final newline as in
  // Perl.
  EXPECT_FALSE(Regex::MustCompile("a$").MatchString("a\n"));
  EXPECT_TRUE(Regex::MustCompile("(?m)a$").MatchString("a\nb"));
  EXPECT_TRUE(Regex::MustCompile(R"(^\p{Greek}+$)").MatchString("\u03B1\u03B2"));
  // An empty match at the start of an empty subject is still a match.
  EXPECT_EQ(Regex::MustCompile("x*").FindStringIndex(""),
            (std::optional<std::pair<std::size_t, std::size_t>>{{0, 0}}));
}

TEST(RegexFindAll, SkipsEmptyMatchesAfterAMatch) {
  struct Case {
    std::string_view pattern, subject;
    int n;
    Strings want;
  };
  // A negative n means no limit and 0 means no matches. For a* in "baaab": empty at 0, "aaa" at 1
  // to 4, the empty match at 4 is dropped because it touches "aaa", and the one at 5 counts. The
  // empty pattern steps over the two-byte rune whole, so it matches at 0, 2 and 3.
  const Case cases[] = {
      {"a+", "baaab a ab", -1, {"aaa", "a", "a"}},
      {"a+", "baaab a ab", 2, {"aaa", "a"}},
      {"a+", "baaab a ab", 0, {}},
      {"a*", "baaab", -1, {"", "aaa", ""}},
      {"x*", "", -1, {""}},
      {"", "\u00E9a", -1, {"", "", ""}},
      {"a|b", "abc", -1, {"a", "b"}},
      {"\\b", "ab cd", -1, {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + std::string(c.subject));
    EXPECT_EQ(Regex::MustCompile(c.pattern).FindAllString(c.subject, c.n), c.want);
  }
  const Regex kv = Regex::MustCompile(R"((\w+)=(\w+)?)");
  // Offsets of the second match count from the start of the subject, not from the end of the first
  // match.
  EXPECT_EQ(kv.FindAllStringSubmatchIndex("a=1 b=", -1),
            (std::vector<Offsets>{{0, 3, 0, 1, 2, 3}, {4, 6, 4, 5, -1, -1}}));
}

TEST(RegexReplace, ExpandsLikeGo) {
  struct Case {
    std::string_view pattern, src, repl, want;
  };
  // An unbraced name runs over as many letters, digits and underscores as it can, so "$words" does
  // not find the group "word"; braces end the name early.
  const Case cases[] = {
      {"(a)(b)", "ab", "$2$1", "ba"},
      {"(a)(b)", "ab", "$1x", ""},         // "$1x" names group "1x", which does not exist
      {"(a)(b)", "ab", "${1}x", "ax"},
      {"(a)(b)", "ab", "$$1", "$1"},
      {"(a)(b)", "ab", "$", "$"},           // malformed: the '$' stays
      {"(a)(b)", "ab", "${1", "${1"},       // missing brace
      {"(a)(b)", "ab", "$9", ""},           // no such group
      {"(a)(b)", "ab", "$01", ""},          // leading zero: a name, not a number
      {"(?P<word>\\w+)", "hi there", "<$word>", "<hi> <there>"},
      {"(?P<word>\\w+)", "hi", "${word}s", "his"},
      {"(?P<word>\\w+)", "hi", "$words", ""},
      {"a(x)?", "ab", "[$1]", "[]b"},       // unmatched group expands to nothing
      {"a*", "baaac", "-", "-b-c-"},        // no double replacement after "aaa"
      {"", "ab", "-", "-a-b-"},
      {"", "\u00E9", "-", "-\u00E9-"},      // advances by rune, not byte
      {"x", "abc", "y", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.repl));
    EXPECT_EQ(Regex::MustCompile(c.pattern).ReplaceAllString(c.src, c.repl), c.want);
  }
  EXPECT_EQ(Regex::MustCompile("(a)").ReplaceAllLiteralString("banana", "$1"), "b$1n$1n$1");
}

TEST(RegexExpand, UsesGivenMatch) {
  const Regex re = Regex::MustCompile(R"((?P<key>\w+):\s*(?P<value>\w+))");
  const std::string src = "name: bob";
  std::string out = "=> ";
  // Expand appends to out, so the "=> " already there survives. The offsets are only meaningful
  // with the same src they were found in.
  re.Expand(out, "$value is ${key}", src, re.FindStringSubmatchIndex(src));
  EXPECT_EQ(out, "=> bob is name");
}

TEST(QuoteMeta, MatchesLiterally) {
  const std::string text = R"(1.5+[x]*(y)?{z}|^$\)";
  EXPECT_EQ(QuoteMeta("a.b"), R"(a\.b)");
  // The anchors force the quoted text to account for the whole subject, so a metacharacter left
  // active cannot hide behind a partial match.
  const Regex re = Regex::MustCompile("^" + QuoteMeta(text) + "$");
  EXPECT_TRUE(re.MatchString(text));
  EXPECT_FALSE(re.MatchString("1x5+[x]*(y)?{z}|^$\\"));
}

TEST(Regex, CopiesShareAndMatchConcurrently) {
  const Regex re = Regex::MustCompile(R"(id-(\d+))");
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  // With std::vector<bool>, neighbouring elements could share a byte and race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = re, t, &ok] {
      for (int i = 0; i < 200; ++i) {
        const std::string s = "x id-" + std::to_string(t * 1000 + i) + " y";
        // The numbers differ between threads (thread 1 uses 1000 to 1199), so a capture leaking
        // from another thread would not compare equal.
        if (copy.FindStringSubmatch(s).at(1) == std::to_string(t * 1000 + i)) ++ok[t];
      }
    });
  }
  // The joins must come before ok is read and before it goes out of scope, as the threads hold a
  // reference to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{200, 200, 200, 200}));

  Regex moved_from = re;
  Regex target = std::move(moved_from);
  EXPECT_TRUE(moved_from.MatchString("id-1"));  // copies only: still usable
  EXPECT_TRUE(target.MatchString("id-2"));
}

}  // namespace
}  // namespace pontrel::platform::regex

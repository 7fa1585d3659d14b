/*
 * Checks character classes, case mapping and UTF-8 coding against tables of picked cases, plus one
 * walk over the scalar values up to kMaxRune. Each table row carries an input with its full
 * expected answer, and the loop after the table calls the functions on it under a trace naming the
 * row. The UTF-8 tests rest on one convention: malformed input gives kReplacementChar and consumes
 * one byte, so decoding can resume at the next byte. The tests share no state.
 */
#include "platform/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace pontrel::platform::unicode {
namespace {

// The rows show how the classes relate. A digit is also a number, but U+216B and U+00BD are
// numbers without being digits. Letters without case, such as U+4E2D, are neither upper nor lower.
// Of the spaces listed only U' ' is printable; U+00A0 and U+3000 are not. A combining mark prints
// without being a letter.
TEST(UnicodeClasses, SpotChecksAcrossScripts) {
  struct Case {
    const char* name;
    char32_t r;
    bool letter, number, digit, space, upper, lower, print;
  };
  // The last row is written as a cast because a character literal cannot name a value past
  // U+10FFFF; it checks that out-of-range input falls in no class.
  const Case cases[] = {
      // name               rune     L      N      Nd     space  Lu     Ll     print
      {"ascii upper", U'Q', true, false, false, false, true, false, true},
      {"ascii lower", U'q', true, false, false, false, false, true, true},
      {"ascii digit", U'7', false, true, true, false, false, false, true},
      {"ascii punct", U'-', false, false, false, false, false, false, true},
      {"ascii space", U' ', false, false, false, true, false, false, true},
      {"tab", U'\t', false, false, false, true, false, false, false},
      {"nul", U'\0', false, false, false, false, false, false, false},
      {"latin e acute", U'\u00E9', true, false, false, false, false, true, true},
      {"latin sharp s", U'\u00DF', true, false, false, false, false, true, true},
      {"greek alpha", U'\u03B1', true, false, false, false, false, true, true},
      {"greek capital omega", U'\u03A9', true, false, false, false, true, false, true},
      {"cyrillic zhe", U'\u0416', true, false, false, false, true, false, true},
      {"arabic beh", U'\u0628', true, false, false, false, false, false, true},
      {"hebrew alef", U'\u05D0', true, false, false, false, false, false, true},
      {"cjk ideograph", U'\u4E2D', true, false, false, false, false, false, true},
      {"hiragana a", U'\u3042', true, false, false, false, false, false, true},
      {"hangul syllable", U'\uAC00', true, false, false, false, false, false, true},
      {"cjk ext b", U'\U00020000', true, false, false, false, false, false, true},
      {"arabic-indic three", U'\u0663', false, true, true, false, false, false, true},
      {"devanagari five", U'\u096B', false, true, true, false, false, false, true},
      {"fullwidth nine", U'\uFF19', false, true, true, false, false, false, true},
      {"roman numeral twelve", U'\u216B', false, true, false, false, false, false, true},
      {"vulgar one half", U'\u00BD', false, true, false, false, false, false, true},
      {"superscript two", U'\u00B2', false, true, false, false, false, false, true},
      {"no-break space", U'\u00A0', false, false, false, true, false, false, false},
      {"next line", U'\u0085', false, false, false, true, false, false, false},
      {"ogham space", U'\u1680', false, false, false, true, false, false, false},
      {"em space", U'\u2003', false, false, false, true, false, false, false},
      {"line separator", U'\u2028', false, false, false, true, false, false, false},
      {"paragraph separator", U'\u2029', false, false, false, true, false, false, false},
      {"ideographic space", U'\u3000', false, false, false, true, false, false, false},
      {"zero width space", U'\u200B', false, false, false, false, false, false, false},
      {"combining acute", U'\u0301', false, false, false, false, false, false, true},
      {"emoji", U'\U0001F600', false, false, false, false, false, false, true},
      {"private use", U'\uE000', false, false, false, false, false, false, false},
      {"unassigned", U'\U000E0080', false, false, false, false, false, false, false},
      {"beyond unicode", static_cast<char32_t>(0x110000), false, false, false, false, false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsNumber(c.r), c.number);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLower(c.r), c.lower);
    EXPECT_EQ(IsPrint(c.r), c.print);
  }
}

// Mappings go from one code point to one code point and need not be reversible: U+212A lowers to
// 'k', and U+03C2 raises to U+03A3, whose lower case is U+03C3. A code point with no mapping comes
// back unchanged, as U+00DF does from both functions.
TEST(UnicodeCase, SimpleMappings) {
  struct Case {
    const char* name;
    char32_t r, lower, upper;
  };
  const Case cases[] = {
      {"ascii", U'A', U'a', U'A'},
      {"ascii digit unchanged", U'5', U'5', U'5'},
      {"latin a grave", U'\u00C0', U'\u00E0', U'\u00C0'},
      {"latin y diaeresis", U'\u00FF', U'\u00FF', U'\u0178'},
      {"sharp s has no simple upper", U'\u00DF', U'\u00DF', U'\u00DF'},
      {"dotted capital i", U'\u0130', U'i', U'\u0130'},
      {"greek sigma", U'\u03A3', U'\u03C3', U'\u03A3'},
      {"greek final sigma", U'\u03C2', U'\u03C2', U'\u03A3'},
      {"cyrillic ya", U'\u042F', U'\u044F', U'\u042F'},
      {"armenian", U'\u0531', U'\u0561', U'\u0531'},
      {"kelvin sign", U'\u212A', U'k', U'\u212A'},
      {"greek with ypogegrammeni", U'\u1F80', U'\u1F80', U'\u1F88'},
      {"deseret", U'\U00010400', U'\U00010428', U'\U00010400'},
      {"cjk unchanged", U'\u4E2D', U'\u4E2D', U'\u4E2D'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.r), c.lower);
    EXPECT_EQ(ToUpper(c.r), c.upper);
  }
}

// The size tells a real U+FFFD from a failed decode, since the rune is the same: the bytes EF BF
// BD give size 3, malformed input gives 1 and empty input gives 0. A truncated sequence such as E2
// 82 also consumes a single byte, not the two present.
TEST(Utf8, DecodeRuneLikeGo) {
  struct Case {
    const char* name;
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", "", kReplacementChar, 0},
      {"ascii", "ab", U'a', 1},
      {"two bytes", "\xC3\xA9x", U'\u00E9', 2},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"literal replacement char", "\xEF\xBF\xBD", kReplacementChar, 3},
      {"lone continuation", "\x80", kReplacementChar, 1},
      {"overlong two bytes", "\xC0\x80", kReplacementChar, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacementChar, 1},
      {"surrogate", "\xED\xA0\x80", kReplacementChar, 1},
      {"beyond max", "\xF4\x90\x80\x80", kReplacementChar, 1},
      {"truncated", "\xE2\x82", kReplacementChar, 1},
      {"bad continuation", "\xE2\x28\xA1", kReplacementChar, 1},
      {"invalid lead", "\xFF", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  std::string buf;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // Surrogates are not scalar values and have no UTF-8 form; AppendRune writes U+FFFD for them,
    // so the comparison with r would fail.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    buf.clear();
    AppendRune(buf, r);
    const DecodedRune d = DecodeRune(buf);
    // ASSERT ends the walk at the first mismatch instead of reporting every value after it.
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, buf.size());
  }
  buf.clear();
  // A surrogate and a value past the range each append the three bytes of U+FFFD after what the
  // buffer already holds, so six bytes are expected.
  AppendRune(buf, 0xD800);
  AppendRune(buf, 0x110000);
  EXPECT_EQ(buf, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Bad bytes count as one rune each: "ab" and the cut-off E2 82 make 2 + 2 = 4. A literal U+FFFD is
// valid text, so validity cannot be decided from the decoded rune alone.
TEST(Utf8, ValidStringAndRuneCount) {
  struct Case {
    const char* name;
    std::string_view in;
    bool valid;
    std::size_t runes;
  };
  const Case cases[] = {
      {"empty", "", true, 0},
      {"mixed scripts", "a\u00E9\u4E2D\U0001F600", true, 4},
      {"literal replacement char", "\xEF\xBF\xBD", true, 1},
      {"invalid byte counts once", "a\xFFz", false, 3},
      {"truncated at end", "ab\xE2\x82", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidString(c.in), c.valid);
    EXPECT_EQ(RuneCount(c.in), c.runes);
  }
}

}  // namespace
}  // namespace pontrel::platform::unicode

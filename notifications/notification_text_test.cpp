/*
 * Table-driven checks of the two clean-up functions, where each row names a behaviour and gives an
 * input with its exact expected output. SCOPED_TRACE adds the row's name to a failure, since the
 * rows share one assertion.
 */
#include "notifications/notification_text.h"

#include <gtest/gtest.h>

namespace pontrel::notifications {
namespace {

TEST(NotificationText, StripMarkup) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In "a < b" the tag pattern takes "< b" and the final trim turns "a " into "a". "5 * 3" does
  // enter the replacement chain, but without a second star nothing matches.
  const Case cases[] = {
      {"no trigger keeps blanks", "  plain text, 50% off!  ", "  plain text, 50% off!  "},
      {"bold summary", "**Done**", "Done"},
      {"html tags", "  <p>Hello <b>you</b></p> ", "Hello you"},
      {"unclosed tag eats the rest", "a < b", "a"},
      {"link with parentheses", "See [the docs](https://x.test/a_(b)) now",
       "See the docs now"},
      {"snake case stays", "set max_tokens_limit now", "set max_tokens_limit now"},
      {"underscore italic", "an _important_ note", "an important note"},
      {"bold underscores", "__strong__ words", "strong words"},
      {"code", "run `make test` first", "run make test first"},
      {"star italic", "a *soft* word", "a soft word"},
      {"lone star", "5 * 3", "5 * 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripMarkup(c.in), c.want);
  }
}

TEST(NotificationText, StripEmailFraming) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In the full frame the subject, greeting and blanks fall at the top, the automated line is
  // skipped, and "Best regards," ends the loop before "The team".
  const Case cases[] = {
      {"full frame",
       "Subject: Key expiry\r\n\r\nHi Ann,\r\n\r\nYour key expires soon.\r\n\r\n"
       "This is an automated message, do not answer.\r\nBest regards,\r\nThe team",
       "Your key expires soon."},
      {"blank runs collapse", "One.\n\n\n\nTwo.", "One.\n\nTwo."},
      {"greeting only at the top", "Line one.\nHi there,\nLine two.",
       "Line one.\nHi there,\nLine two."},
      {"sign-off drops the rest", "Body.\nThanks\nP.S. more", "Body."},
      {"no reply line dropped", "Body.\nPlease do not reply to this mail.\nMore.",
       "Body.\nMore."},
      {"plain", "Nothing to strip", "Nothing to strip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripEmailFraming(c.in), c.want);
  }
}

}  // namespace
}  // namespace pontrel::notifications

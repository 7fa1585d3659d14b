/*
 * Runs tables of accepted and refused texts through the format checkers, looking each checker up
 * by its schema name in the shared module, so the registration is tested along with the checker.
 * Most rows sit on a boundary or break a single rule, which makes a failure point at the rule
 * concerned. The last test covers the registry's names, the two type lists and the empty error
 * templates.
 */
#include "support/jsonschema/format_checkers.h"

#include <gtest/gtest.h>

namespace pontrel::support::jsonschema {
namespace {

struct Case {
  std::string input;
  bool want;
};

// The assertion returns from this helper only, so a missing checker ends its own table while the
// calling test goes on to the next. Failures name the format and the input, since rows carry no
// titles.
void ExpectTable(const std::string& format, const std::vector<Case>& cases) {
  const auto& checkers = Init().FormatCheckers;
  auto it = checkers.find(format);
  ASSERT_NE(it, checkers.end()) << format;
  for (const Case& c : cases) {
    EXPECT_EQ(it->second->IsFormat(c.input), c.want) << format << ": \"" << c.input << "\"";
  }
}

TEST(FormatCheckers, DateTime) {
  // February 29 passes for 2000, divisible by 400, and fails for 1900, divisible by 100 but not by
  // 400. In "123:30:45" the hour takes two digits and the third stands where a colon is needed. In
  // "12:30:45." the dot is consumed only if a digit follows, so it is left over and the whole-text
  // check fails. "+5:30" fails because zone hours, unlike the time's own hours, need two digits.
  ExpectTable("date-time", {
      {"2024-02-29T12:30:45Z", true},
      {"2024-02-29T12:30:45+05:30", true},
      {"2024-02-29T12:30:45.123456789-08:00", true},
      {"2024-02-29T12:30:45.1234567891Z", true},  // form (4) takes any fraction
      {"2024-02-29T2:30:45Z", true},               // one-digit hour
      {"2024-02-29", true},
      {"12:30:45", true},
      {"7:05:09", true},
      {"12:30:45.5", true},
      {"12:30:45Z", true},
      {"12:30:45-01:00", true},
      {"2023-02-29", false},                       // not a leap year
      {"2024-02-30T12:30:45Z", false},
      {"2000-02-29", true},
      {"1900-02-29", false},
      {"2024-04-31", false},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-02-29 12:30:45Z", false},             // space instead of T
      {"2024-02-29T12:30:45", false},              // no zone
      {"2024-02-29T24:00:00Z", false},
      {"2024-02-29T12:60:00Z", false},
      {"2024-02-29T12:30:60Z", false},
      {"2024-02-29T12:30:45+5:30", false},
      {"2024-02-29T12:30:45+24:00", false},
      {"2024-02-29t12:30:45z", false},
      {"12:3:45", false},
      {"123:30:45", false},
      {"12:30:45.", false},
      {"24-02-29", false},
      {"", false},
  });
}

TEST(FormatCheckers, Hostname) {
  const std::string label63(63, 'a');
  const std::string label50(50, 'b');
  // Five labels of 50 and four dots make 254 characters. Adding "c" lengthens the last label to 51
  // and the name to 255, the limit; adding ".d" makes 256.
  const std::string five = label50 + "." + label50 + "." + label50 + "." + label50 + "." + label50;
  const std::string max_name = five + "c";     // 255 characters
  const std::string long_name = five + ".d";   // 256 characters
  // A label is a first character, up to 61 inner ones and a last, so 63 pass and 64 fail. Each dot
  // must be followed by another label, which rules out "trailing.".
  ExpectTable("hostname", {
      {"example.com", true},
      {"a", true},
      {"a-b.c-d.e", true},
      {"xn--bcher-kva.example", true},
      {"123.example", true},
      {label63 + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"-start.com", false},
      {"end-.com", false},
      {"under_score.com", false},
      {"double..dot", false},
      {"trailing.", false},
      {"", false},
      {max_name, true},
      {long_name, false},  // 256 characters, every label valid
  });
}

TEST(FormatCheckers, Email) {
  // The space in the quoted name matches as folding white space, and a line break there must be
  // followed by a space or tab. The final label has to begin and end with a letter, so "c0m1"
  // fails while the inner label "1" passes. When adding rows, note that a C++ hex escape runs on
  // through following hex digits, so a letter from a to f must not come straight after one.
  ExpectTable("email", {
      {"user@example.com", true},
      {"first.last+tag@sub.example.org", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"user@example.com.", true},           // final dot
      {"user@a.b", true},
      {"user@1.example", true},              // digits in an inner label
      {"\"quoted name\"@example.com", true},
      {"\"a\\\"@example.com", false},        // a backslash is no item of a quoted string
      {"\"folded\r\n name\"@example.com", true},
      {"us\xC3\xA9r@exampl\xC3\xA9.com", true},  // U+00E9 counts as a letter
      {"user@example.c0m1", false},          // last label ends in a digit
      {"user@example.123", false},
      {"user@localhost", false},             // a single label
      {"first..last@example.com", false},
      {".user@example.com", false},
      {"user.@example.com", false},
      {"user@", false},
      {"@example.com", false},
      {"user@@example.com", false},
      {"user@-example.com", false},
      {"user@example..com", false},
      {"", false},
  });
}

TEST(FormatCheckers, IpAddresses) {
  const std::vector<Case> v4 = {
      {"192.168.0.1", true}, {"0.0.0.0", true},     {"::ffff:192.168.0.1", true},
      {"::1", false},        {"2001:db8::1", false}, {"256.0.0.1", false},
      {"1.2.3", false},      {"01.2.3.4", false},   {"1.2.3.4 ", false},
      {"", false},
  };
  const std::vector<Case> v6 = {
      {"::1", true},           {"2001:db8::1", true},  {"::ffff:192.168.0.1", true},
      {"fe80::1%eth0", false}, {"192.168.0.1", false}, {"2001:db8:::1", false},
      {"::", true},            {"", false},
  };
  ExpectTable("ipv4", v4);
  ExpectTable("ipv6", v6);
}

TEST(FormatCheckers, UriUuidRegex) {
  // "//example.com/path" and the empty text are valid references but have no scheme, which is why
  // they fail. "mailto:" passes because nothing is required after the scheme.
  ExpectTable("uri", {
      {"https://example.com/a?b=c#d", true},
      {"mailto:", true},
      {"urn:isbn:0451450523", true},
      {"file:///etc/hosts", true},
      {"//example.com/path", false},
      {"relative/path", false},
      {"/absolute/path", false},
      {"", false},
      {"http://exa mple.com", false},
      {"1http://example.com", false},
  });
  // Only lower-case hex digits in groups of 8-4-4-4-12 count; the version and variant digits are
  // not examined. The third row is one digit short in its last group.
  ExpectTable("uuid", {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b8109dad11d180b400c04fd430c8", false},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
  });
  // Backslashes are doubled for C++, so "(a)\\1" reaches the checker as (a)\1.
  ExpectTable("regex", {
      {"", true},
      {"^a+b*$", true},
      {"(?i)abc", true},
      {"\\d+\\s\\w", true},
      {"(a", false},
      {"a)", false},
      {"[a-", false},
      {"(a)\\1", false},  // no back-references in RE2
      {"(?=a)", false},   // no look-ahead
  });
}

TEST(FormatCheckers, RegistryAndTypeLists) {
  const Module& m = Init();
  std::vector<std::string> names;
  for (const auto& [name, checker] : m.FormatCheckers) names.push_back(name);
  // The registry is an ordered map, so names come out sorted and not in the order they were
  // registered.
  EXPECT_EQ(names, (std::vector<std::string>{"date-time", "email", "hostname", "ipv4", "ipv6",
                                             "regex", "uri", "uuid"}));
  EXPECT_EQ(m.JSON_TYPES, (std::vector<std::string>{"array", "boolean", "integer", "number",
                                                    "null", "object", "string"}));
  EXPECT_EQ(m.SCHEMA_TYPES, (std::vector<std::string>{"array", "boolean", "integer", "number",
                                                      "object", "string"}));
  // A shared lock is enough for reading, and it can be taken through the const module because the
  // mutex is mutable.
  std::shared_lock lock(m.error_templates_mu);
  EXPECT_TRUE(m.errorTemplates.empty());
}

}  // namespace
}  // namespace pontrel::support::jsonschema

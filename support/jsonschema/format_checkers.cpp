#include "support/jsonschema/format_checkers.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "platform/regex/regex.h"

namespace pontrel::support::jsonschema {
namespace {

namespace regex = platform::regex;

// Code points that count as letters everywhere in the e-mail pattern.
#define EXT R"(\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF})"
constexpr std::string_view kEmailPattern =
    "^(?:"
    // Local part: atoms separated by single dots ...
    R"((?:[a-zA-Z0-9!#$%&'*+\-/=?^_`{|}~)" EXT R"(]+(?:\.[a-zA-Z0-9!#$%&'*+\-/=?^_`{|}~)" EXT R"(]+)*))"
    // ... or a quoted string with folding white space between its items.
    R"(|(?:"(?:(?:(?:[\x20\x09]*\x0d\x0a)?[\x20\x09]+)?(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x7f\x21\x23-\x5b\x5d-\x7e)" EXT
    R"(]|\([\x01-\x09\x0b\x0c\x0d-\x7f)" EXT R"(]))*(?:(?:[\x20\x09]*\x0d\x0a)?[\x20\x09]+)?"))"
    ")@"
    // Domain labels, each followed by a dot.
    R"((?:(?:[a-zA-Z0-9)" EXT R"(]|[a-zA-Z0-9)" EXT R"(][a-zA-Z0-9\-._~)" EXT R"(]*[a-zA-Z0-9)" EXT R"(])\.)+)"
    // The last label begins and ends with a letter.
    R"((?:[a-zA-Z)" EXT R"(]|[a-zA-Z)" EXT R"(][a-zA-Z0-9\-._~)" EXT R"(]*[a-zA-Z)" EXT R"(])\.?$)";
#undef EXT

constexpr std::string_view kHostnamePattern =
    R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)";
constexpr std::string_view kUuidPattern =
    "^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$";

const regex::Regex& RxEmail() {
  static const regex::Regex rx = regex::Regex::MustCompile(kEmailPattern);
  return rx;
}
const regex::Regex& RxHostname() {
  static const regex::Regex rx = regex::Regex::MustCompile(kHostnamePattern);
  return rx;
}
const regex::Regex& RxUUID() {
  static const regex::Regex rx = regex::Regex::MustCompile(kUuidPattern);
  return rx;
}

// A cursor over the text for the date-time forms.
struct Scanner {
  std::string_view s;
  size_t at = 0;

  bool Done() const { return at == s.size(); }
  bool Take(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool IsDigitAt(size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Exactly `n` digits.
  bool Digits(size_t n, int& out) {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigitAt(at)) return false;
      out = out * 10 + (s[at++] - '0');
    }
    return true;
  }
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Date(Scanner& sc) {
  int y, m, d;
  if (!sc.Digits(4, y) || !sc.Take('-') || !sc.Digits(2, m) || !sc.Take('-') || !sc.Digits(2, d)) {
    return false;
  }
  return m >= 1 && m <= 12 && d >= 1 && d <= DaysIn(y, m);
}

// Hours of one or two digits, minutes and seconds of two. A fraction
// behind the seconds is taken when `fraction` allows it: -1 any number of
// digits, otherwise that many at most (at least one).
bool TimeOfDay(Scanner& sc, int max_fraction_digits) {
  int h = 0, mi, se;
  if (!sc.IsDigitAt(sc.at)) return false;
  h = sc.s[sc.at++] - '0';
  if (sc.IsDigitAt(sc.at)) h = h * 10 + (sc.s[sc.at++] - '0');
  if (!sc.Take(':') || !sc.Digits(2, mi) || !sc.Take(':') || !sc.Digits(2, se)) return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  if (sc.at < sc.s.size() && sc.s[sc.at] == '.' && sc.IsDigitAt(sc.at + 1)) {
    ++sc.at;
    int n = 0;
    while (sc.IsDigitAt(sc.at)) {
      ++sc.at;
      ++n;
    }
    if (max_fraction_digits >= 0 && n > max_fraction_digits) return false;
  }
  return true;
}

bool Zone(Scanner& sc) {
  if (sc.Take('Z')) return true;
  if (!sc.Take('+') && !sc.Take('-')) return false;
  int h, m;
  return sc.Digits(2, h) && sc.Take(':') && sc.Digits(2, m) && h <= 23 && m <= 59;
}

bool WholeForm(std::string_view text, bool (*form)(Scanner&)) {
  Scanner sc{text};
  return form(sc) && sc.Done();
}

bool IsIp(std::string_view input) {
  if (input.size() >= INET6_ADDRSTRLEN + 8) return false;
  const std::string text(input);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool DateTimeFormatChecker::IsFormat(std::string_view input) const {
  // In this order: a time of day; with a zone; a date; an RFC 3339
  // date-time; the same with a fraction of one to nine digits (the forms
  // before it already take any fraction behind the seconds).
  return WholeForm(input, [](Scanner& sc) { return TimeOfDay(sc, -1); }) ||
         WholeForm(input, [](Scanner& sc) { return TimeOfDay(sc, -1) && Zone(sc); }) ||
         WholeForm(input, [](Scanner& sc) { return Date(sc); }) ||
         WholeForm(input, [](Scanner& sc) {
           return Date(sc) && sc.Take('T') && TimeOfDay(sc, -1) && Zone(sc);
         }) ||
         WholeForm(input, [](Scanner& sc) {
           return Date(sc) && sc.Take('T') && TimeOfDay(sc, 9) && Zone(sc);
         });
}

bool HostnameFormatChecker::IsFormat(std::string_view input) const {
  return input.size() <= 255 && RxHostname().MatchString(input);
}

bool EmailFormatChecker::IsFormat(std::string_view input) const {
  return RxEmail().MatchString(input);
}

bool IPV4FormatChecker::IsFormat(std::string_view input) const {
  return IsIp(input) && input.find('.') != std::string_view::npos;
}

bool IPV6FormatChecker::IsFormat(std::string_view input) const {
  return IsIp(input) && input.find(':') != std::string_view::npos;
}

bool URIFormatChecker::IsFormat(std::string_view input) const {
  auto parsed = boost::urls::parse_uri_reference(input);
  return parsed.has_value() && parsed->has_scheme() && !parsed->scheme().empty();
}

bool UUIDFormatChecker::IsFormat(std::string_view input) const {
  return RxUUID().MatchString(input);
}

bool RegexFormatChecker::IsFormat(std::string_view input) const {
  return input.empty() || regex::Regex::Compile(input).has_value();
}

Module::Module()
    : FormatCheckers{{"date-time", std::make_shared<DateTimeFormatChecker>()},
                     {"hostname", std::make_shared<HostnameFormatChecker>()},
                     {"email", std::make_shared<EmailFormatChecker>()},
                     {"ipv4", std::make_shared<IPV4FormatChecker>()},
                     {"ipv6", std::make_shared<IPV6FormatChecker>()},
                     {"uri", std::make_shared<URIFormatChecker>()},
                     {"uuid", std::make_shared<UUIDFormatChecker>()},
                     {"regex", std::make_shared<RegexFormatChecker>()}},
      JSON_TYPES{"array", "boolean", "integer", "number", "null", "object", "string"},
      SCHEMA_TYPES{"array", "boolean", "integer", "number", "object", "string"} {
  (void)RxEmail();
  (void)RxHostname();
  (void)RxUUID();
}

const Module& Init() {
  static const Module module;
  return module;
}

}  // namespace pontrel::support::jsonschema

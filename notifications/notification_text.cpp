/*
 * Turns message text into a plain in-app copy with two independent regex passes. StripMarkup runs
 * a chain of replacements over the whole string, each working on the result of the one before, so
 * their order matters. StripEmailFraming walks line by line, tracking whether the body has begun,
 * and then tidies the joined text.
 */
#include "notifications/notification_text.h"

#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/strings.h"

namespace pontrel::notifications {
namespace {

using platform::regex::Regex;

struct Patterns {
  Regex html_tag = Regex::MustCompile(R"(<[^>]*>?)");
  // The target may hold one nested pair of parentheses, so "[d](a_(b))" matches to its last ")"
  // and leaves "d".
  Regex md_link = Regex::MustCompile(R"(\[([^\]]*)\]\((?:[^()]|\([^()]*\))*\))");
  Regex md_bold = Regex::MustCompile(R"(\*\*([^*]+)\*\*)");
  Regex md_bold_under = Regex::MustCompile(R"(__([^_]+)__)");
  Regex md_code = Regex::MustCompile("`([^`]*)`");
  Regex md_italic = Regex::MustCompile(R"(\*([^*\s](?:[^*]*[^*\s])?)\*)");
  Regex md_italic_under =
      Regex::MustCompile(R"((^|[\s(])_([^_\s](?:[^_]*[^_\s])?)_([\s).,;:!?]|$))");
  Regex subject_line = Regex::MustCompile(R"(^\s*Subject:)");
  Regex greeting_line = Regex::MustCompile(R"(^\s*(Dear|Hi|Hello)\b[^\n]{0,60}[,:]?\s*$)");
  Regex sign_off_line = Regex::MustCompile(
      R"(^\s*(Best regards|Kind regards|Warm regards|Regards|Sincerely|Thanks|Thank you|Cheers)\s*,?\s*$)");
  Regex boilerplate =
      Regex::MustCompile(R"(^\s*(This is an automated (notification|message|email)|Please do not reply))");
  Regex blank_runs = Regex::MustCompile(R"(\n{3,})");
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

}  // namespace

std::string StripMarkup(std::string_view text) {
  if (text.find_first_of("<*_`[") == std::string_view::npos) return std::string(text);
  const Patterns& p = P();
  std::string s = p.html_tag.ReplaceAllString(text, "");
  s = p.md_link.ReplaceAllString(s, "$1");
  // Double marks go before single ones: the italic pattern run first would match the inner "*a*"
  // of "**a**" and leave "*a*" behind.
  s = p.md_bold.ReplaceAllString(s, "$1");
  s = p.md_bold_under.ReplaceAllString(s, "$1");
  s = p.md_code.ReplaceAllString(s, "$1");
  s = p.md_italic.ReplaceAllString(s, "$1");
  s = p.md_italic_under.ReplaceAllString(s, "$1$2$3");
  return std::string(platform::text::TrimSpace(s));
}

std::string StripEmailFraming(std::string_view content) {
  const Patterns& p = P();
  const std::string text = platform::text::ReplaceAll(content, "\r\n", "\n");
  std::vector<std::string_view> kept;
  bool at_top = true;
  for (std::string_view line : platform::text::Split(text, "\n")) {
    if (at_top) {
      if (platform::text::TrimSpace(line).empty() || p.subject_line.MatchString(line) ||
          p.greeting_line.MatchString(line)) {
        continue;
      }
      // The first body line falls through to the checks below, so a sign-off there leaves an empty
      // result.
      at_top = false;
    }
    if (p.sign_off_line.MatchString(line)) break;
    if (p.boilerplate.MatchString(line)) continue;
    kept.push_back(line);
  }
  std::string joined = platform::text::Join(kept, "\n");
  // Dropping a line can bring its blank neighbours together, so this runs after the join.
  joined = p.blank_runs.ReplaceAllString(joined, "\n\n");
  return std::string(platform::text::TrimSpace(joined));
}

}  // namespace pontrel::notifications

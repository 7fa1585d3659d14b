/*
 * Gives RE2 the interface and match rules of Go's regexp package. Compile builds one Impl that
 * copies of a Regex share and that is not changed afterwards. Finding and replacing go through
 * Search, which turns RE2's pieces into byte offsets, two per group, counted from the start of the
 * whole subject. AllMatches and ReplaceLoop call it again and again from a rising position, each
 * with its own rule for empty matches, and Expand combines the offsets with the group names to
 * fill in a template.
 */
#include "platform/regex/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "platform/unicode/unicode.h"

namespace pontrel::platform::regex {

// Filled in by Compile and then held only through a pointer to const, which is what lets copies
// share it without a lock. names has num_subexp + 1 entries, so group i lines up with offsets 2i
// and 2i + 1.
struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<re2::RE2> re;
  int num_subexp = 0;
  std::vector<std::string> names;  // index 0 is the whole match
};

namespace {

// Go's texts for the parse errors both libraries know.
std::string_view ErrorCodeText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

// A view RE2 can report offsets against: an empty view with a null data
// pointer would make every empty group look unmatched.
re2::StringPiece Piece(std::string_view s) {
  static const char kEmpty[] = "";
  return s.data() == nullptr ? re2::StringPiece(kEmpty, 0) : re2::StringPiece(s.data(), s.size());
}

// Byte length of the first rune of s. It is 0 only for empty text as far as ASCII goes, and
// ReplaceLoop relies on that 0 to notice the end of the input.
std::size_t RuneWidth(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  return unicode::DecodeRune(s).size;
}

// Go's extract: the group named by a leading "name" or "{name}" of s (the
// '$' already taken). num is the group number when the name is one, else
// -1. Returns false for a malformed reference.
bool ExtractName(std::string_view s, std::string_view& name, int& num, std::string_view& rest) {
  if (s.empty()) return false;
  bool brace = false;
  if (s[0] == '{') {
    brace = true;
    s.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const unicode::DecodedRune d = unicode::DecodeRune(s.substr(i));
    if (!unicode::IsLetter(d.rune) && !unicode::IsDigit(d.rune) && d.rune != '_') break;
    i += d.size;
  }
  if (i == 0) return false;
  name = s.substr(0, i);
  if (brace) {
    // The brace must close right after the name: "{a-b}" is malformed because the scan stops at
    // '-'.
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  num = 0;
  for (const char c : name) {
    // The limit is tested before multiplying, so num stays at or below 999999999 and cannot
    // overflow an int. "12" runs 0, 1, 12; a tenth digit turns the whole reference into a name, as
    // does any character that is not an ASCII digit.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (name[0] == '0' && name.size() > 1) num = -1;  // no leading zeros
  // rest is set only on success, so after a failure the caller goes on from its own unchanged
  // template.
  rest = s.substr(i);
  return true;
}

}  // namespace

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;

Result<Regex> Regex::Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->re = std::make_unique<re2::RE2>(re2::StringPiece(impl->pattern.data(), impl->pattern.size()),
                                        options);
  if (!impl->re->ok()) {
    std::string message = "error parsing regexp: ";
    message.append(ErrorCodeText(impl->re->error_code()));
    message.append(": `").append(impl->re->error_arg()).append("`");
    return Fail(std::move(message), ErrorKind::kInvalidArgument);
  }
  impl->num_subexp = impl->re->NumberOfCapturingGroups();
  // Unnamed groups keep the empty string, since RE2's map lists only named ones: "(?P<y>a)(b)"
  // gives "", "y", "".
  impl->names.assign(static_cast<std::size_t>(impl->num_subexp) + 1, std::string());
  for (const auto& [index, name] : impl->re->CapturingGroupNames()) {
    if (index > 0 && index <= impl->num_subexp) impl->names[static_cast<std::size_t>(index)] = name;
  }
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  Result<Regex> re = Compile(pattern);
  if (!re) {
    // The precision argument is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "regexp: Compile(%.*s): %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), re.error().message().c_str());
    std::abort();
  }
  return *std::move(re);
}

const std::string& Regex::String() const { return impl_->pattern; }
int Regex::NumSubexp() const { return impl_->num_subexp; }
const std::vector<std::string>& Regex::SubexpNames() const { return impl_->names; }

int Regex::SubexpIndex(std::string_view name) const {
  // Unnamed groups are stored as "", so an empty name would otherwise find the first of them.
  if (name.empty()) return -1;
  for (std::size_t i = 1; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// One search from pos; fills `match` with 2 * groups offsets (-1 for an
// unmatched group). Returns false when nothing matches.
bool Search(const re2::RE2& re, std::string_view s, std::size_t pos, int groups,
            std::vector<std::ptrdiff_t>& match) {
  const re2::StringPiece text = Piece(s);
  // Up to 64 pieces, the whole match included, stay on the stack; larger patterns use the heap.
  re2::StringPiece pieces[64];
  std::vector<re2::StringPiece> heap;
  re2::StringPiece* sub = pieces;
  if (groups > 64) {
    heap.resize(static_cast<std::size_t>(groups));
    sub = heap.data();
  }
  // RE2 gets the whole text and a start position, not a substring, so anchors and word boundaries
  // still see what comes before pos: "^a" on "aa" does not match again from 1. On failure match is
  // left as it was.
  if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sub, groups)) return false;
  // The loops reuse one vector, so each search must first clear the offsets of the previous match.
  match.assign(static_cast<std::size_t>(groups) * 2, -1);
  for (int g = 0; g < groups; ++g) {
    // A null pointer marks a group that took no part; a group that matched empty text has a real
    // pointer and gets equal offsets.
    if (sub[g].data() == nullptr) continue;
    const std::ptrdiff_t begin = sub[g].data() - text.data();
    match[static_cast<std::size_t>(g) * 2] = begin;
    match[static_cast<std::size_t>(g) * 2 + 1] = begin + static_cast<std::ptrdiff_t>(sub[g].size());
  }
  return true;
}

}  // namespace

bool Regex::MatchString(std::string_view s) const {
  return impl_->re->Match(Piece(s), 0, s.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::FindStringIndex(
    std::string_view s) const {
  std::vector<std::ptrdiff_t> m;
  if (!Search(*impl_->re, s, 0, 1, m)) return std::nullopt;
  return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>(m[0]),
                                             static_cast<std::size_t>(m[1]));
}

std::string Regex::FindString(std::string_view s) const {
  const auto index = FindStringIndex(s);
  if (!index) return {};
  return std::string(s.substr(index->first, index->second - index->first));
}

std::vector<std::ptrdiff_t> Regex::FindStringSubmatchIndex(std::string_view s) const {
  std::vector<std::ptrdiff_t> m;
  // A match always has at least two offsets, so an empty vector can only mean no match.
  if (!Search(*impl_->re, s, 0, impl_->num_subexp + 1, m)) m.clear();
  return m;
}

std::vector<std::string> Regex::FindStringSubmatch(std::string_view s) const {
  std::vector<std::string> out;
  const std::vector<std::ptrdiff_t> m = FindStringSubmatchIndex(s);
  if (m.empty()) return out;
  out.reserve(m.size() / 2);
  for (std::size_t g = 0; g < m.size(); g += 2) {
    if (m[g] < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(s.substr(static_cast<std::size_t>(m[g]),
                                static_cast<std::size_t>(m[g + 1] - m[g])));
    }
  }
  return out;
}

namespace {

// Go's allMatches loop: successive matches from the end of the previous
// one, skipping an empty match that abuts it; `deliver` gets each match
// and returns false to stop.
template <class Deliver>
void AllMatches(const re2::RE2& re, std::string_view s, int n, int groups, Deliver deliver) {
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(s.size());
  std::ptrdiff_t pos = 0;
  std::ptrdiff_t prev_end = -1;
  std::vector<std::ptrdiff_t> m;
  // n below 0 means no limit, and found counts only delivered matches. pos may equal end, because
  // an empty match can still sit after the last byte.
  for (int found = 0; (n < 0 || found < n) && pos <= end;) {
    if (!Search(re, s, static_cast<std::size_t>(pos), groups, m)) break;
    bool accept = true;
    // A match ending at pos is empty, so pos must step on by a whole rune or the loop would never
    // end. With "a*" on "ba": [0,0] is delivered, then [1,2], then [2,2] is dropped because it
    // starts at prev_end, and pos becomes 3, past the end.
    if (m[1] == pos) {
      if (m[0] == prev_end) accept = false;
      if (pos < end) {
        pos += static_cast<std::ptrdiff_t>(RuneWidth(s.substr(static_cast<std::size_t>(pos))));
      } else {
        pos = end + 1;
      }
    } else {
      // This may also be an empty match further on. The next search then finds it again at pos,
      // and the prev_end test keeps it from being delivered twice.
      pos = m[1];
    }
    prev_end = m[1];
    if (accept) {
      if (!deliver(m)) return;
      ++found;
    }
  }
}

}  // namespace

std::vector<std::vector<std::ptrdiff_t>> Regex::FindAllStringSubmatchIndex(std::string_view s,
                                                                           int n) const {
  std::vector<std::vector<std::ptrdiff_t>> out;
  AllMatches(*impl_->re, s, n, impl_->num_subexp + 1, [&](const std::vector<std::ptrdiff_t>& m) {
    // A copy is stored because AllMatches overwrites m on the next search.
    out.push_back(m);
    return true;
  });
  return out;
}

void Regex::VisitAllStringSubmatchIndex(
    std::string_view s, int n,
    const std::function<bool(const std::vector<std::ptrdiff_t>&)>& visit) const {
  AllMatches(*impl_->re, s, n, impl_->num_subexp + 1, visit);
}

std::vector<std::string> Regex::FindAllString(std::string_view s, int n) const {
  std::vector<std::string> out;
  AllMatches(*impl_->re, s, n, 1, [&](const std::vector<std::ptrdiff_t>& m) {
    out.emplace_back(s.substr(static_cast<std::size_t>(m[0]), static_cast<std::size_t>(m[1] - m[0])));
    return true;
  });
  return out;
}

namespace {

// Go's replaceAll loop; `repl` appends the replacement for one match.
template <class Repl>
std::string ReplaceLoop(const re2::RE2& re, int groups, std::string_view src, Repl repl) {
  std::string out;
  out.reserve(src.size());
  // Source text before last_end is already dealt with in out, while search is where the next
  // search starts. After an empty match search runs ahead, and the skipped rune is copied later.
  std::size_t last_end = 0;
  std::size_t search = 0;
  std::vector<std::ptrdiff_t> m;
  while (search <= src.size()) {
    if (!Search(re, src, search, groups, m)) break;
    const auto begin = static_cast<std::size_t>(m[0]);
    const auto end = static_cast<std::size_t>(m[1]);
    out.append(src.substr(last_end, begin - last_end));
    // No replacement for an empty match right after another match, or a
    // pattern matching both empty and non-empty text replaces twice.
    if (end > last_end || begin == 0) repl(out, m);
    // Replacing "a*" by "x" in "ba": [0,0] writes "x", [1,2] writes "b" and "x", and [2,2] writes
    // nothing because it ends at last_end, so the result is "xbx".
    last_end = end;
    // Always advance at least one rune.
    const std::size_t width = RuneWidth(src.substr(search));
    // The first case covers a match that ends before the rune at search does, such as an empty one
    // there; the last case jumps to the end of a longer match.
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;  // only at the end of the input, where the width is 0
    } else {
      search = end;
    }
  }
  // Copies the tail after the last match, or all of src when nothing matched.
  out.append(src.substr(last_end));
  return out;
}

}  // namespace

std::string Regex::ReplaceAllString(std::string_view src, std::string_view repl) const {
  // Without a '$' there is nothing to expand, and no group offsets to keep.
  const bool expand = repl.find('$') != std::string_view::npos;
  const int groups = expand ? impl_->num_subexp + 1 : 1;
  return ReplaceLoop(*impl_->re, groups, src,
                     [&](std::string& out, const std::vector<std::ptrdiff_t>& m) {
                       if (expand) {
                         Expand(out, repl, src, m);
                       } else {
                         out.append(repl);
                       }
                     });
}

std::string Regex::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  return ReplaceLoop(*impl_->re, 1, src,
                     [&](std::string& out, const std::vector<std::ptrdiff_t>&) { out.append(repl); });
}

void Regex::Expand(std::string& dst, std::string_view tmpl, std::string_view src,
                   const std::vector<std::ptrdiff_t>& match) const {
  auto append_group = [&](std::size_t g) {
    // match comes from the caller, so the pair must exist, be set, be in order and end within src;
    // otherwise nothing is appended. Group 3 with four offsets fails at once, as 7 is not below 4.
    if (2 * g + 1 < match.size() && match[2 * g] >= 0 && match[2 * g + 1] >= match[2 * g] &&
        static_cast<std::size_t>(match[2 * g + 1]) <= src.size()) {
      dst.append(src.substr(static_cast<std::size_t>(match[2 * g]),
                            static_cast<std::size_t>(match[2 * g + 1] - match[2 * g])));
    }
  };
  while (!tmpl.empty()) {
    const std::size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    int num = -1;
    if (!ExtractName(tmpl, name, num, rest)) {
      dst.push_back('$');  // malformed: the '$' is plain text
      continue;
    }
    tmpl = rest;
    if (num >= 0) {
      append_group(static_cast<std::size_t>(num));
    } else {
      // Takes the first group of that name that took part in the match; an unknown name appends
      // nothing. References such as "01" also end up here, as ExtractName gives them no number.
      for (std::size_t i = 0; i < impl_->names.size(); ++i) {
        if (impl_->names[i] == name && 2 * i + 1 < match.size() && match[2 * i] >= 0) {
          append_group(i);
          break;
        }
      }
    }
  }
  dst.append(tmpl);
}

std::string QuoteMeta(std::string_view s) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  // Going byte by byte works for UTF-8 too, because the special characters are ASCII and bytes of
  // longer runes are all 0x80 or above. "a.b" becomes "a\.b".
  for (const char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace pontrel::platform::regex

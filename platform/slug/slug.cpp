/*
 * Turns a name into a slug of a-z, 0-9, '-' and '_'. Make() spells out '&' and '@' before anything
 * else, since the later steps would reduce them to '-', then has Transliterate() bring the text to
 * ASCII, and lastly lowers, replaces and trims.
 */
#include "platform/slug/slug.h"

#include <algorithm>

#include "platform/slug/transliteration_table.h"
#include "platform/text/strings.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::slug {
namespace {

const char* SpellingOf(char32_t rune) {
  const detail::Spelling* begin = detail::kSpellings;
  const detail::Spelling* end = begin + detail::kSpellingCount;
  // A binary search, so kSpellings must stay sorted by ascending rune or entries will be missed.
  const detail::Spelling* it = std::lower_bound(
      begin, end, rune, [](const detail::Spelling& s, char32_t r) { return s.rune < r; });
  return it != end && it->rune == rune ? it->ascii : nullptr;
}

bool IsSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string Transliterate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    unicode::DecodedRune decoded = unicode::DecodeRune(text);
    text.remove_prefix(decoded.size);
    // An invalid byte decodes as U+FFFD of size 1, which has no spelling.
    if (const char* ascii = SpellingOf(decoded.rune)) out += ascii;
  }
  return out;
}

std::string Make(std::string_view name) {
  std::string_view trimmed = text::TrimSpace(name);
  std::string substituted;
  substituted.reserve(trimmed.size() + 8);
  for (char c : trimmed) {
    if (c == '&') {
      substituted += "and";
    } else if (c == '@') {
      substituted += "at";
    } else {
      substituted += c;
    }
  }
  std::string ascii = Transliterate(substituted);

  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!IsSlugChar(c)) c = '-';
    // Runs of '-' shrink to one, so "a - b" gives "a-b"; runs of '_' are kept.
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  size_t first = out.find_first_not_of("-_");
  // Nothing but separators is left, as with "!!!", so the slug is empty and callers must expect
  // that.
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

}  // namespace pontrel::platform::slug

/*
 * Classifies and maps single code points and converts between them and UTF-8. ASCII and the white
 * space set are decided by direct comparison, while other code points go through binary searches
 * in constant tables. Decoding never fails outright: bad input yields the replacement character
 * with size 1, and the validating and counting loops rely on that size to move forward. There is
 * no mutable shared state.
 */
#include "platform/unicode/unicode.h"

#include <algorithm>

#include "platform/unicode/unicode_tables.h"

namespace pontrel::platform::unicode {
namespace {

using tables::CaseMap;
using tables::Range;

// Needs ranges sorted and not overlapping, with both ends inclusive.
bool InRanges(const Range* table, std::size_t size, char32_t r) {
  const Range* end = table + size;
  // First range whose upper end is not below r.
  const Range* it =
      std::lower_bound(table, end, r, [](const Range& range, char32_t v) { return range.hi < v; });
  // The search only ensures that hi is not below r; r may still lie in the gap before this range.
  return it != end && it->lo <= r;
}

// Needs entries sorted by from. A code point without an entry maps to itself, so callers need not
// check for one.
char32_t Map(const CaseMap* table, std::size_t size, char32_t r) {
  const CaseMap* end = table + size;
  const CaseMap* it = std::lower_bound(
      table, end, r, [](const CaseMap& entry, char32_t v) { return entry.from < v; });
  return it != end && it->from == r ? it->to : r;
}

}  // namespace

bool IsLetter(char32_t r) {
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range test covers both cases.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return InRanges(tables::kLetter, tables::kLetterSize, r);
}

bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(tables::kNumber, tables::kNumberSize, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(tables::kDigit, tables::kDigitSize, r);
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return InRanges(tables::kUpper, tables::kUpperSize, r);
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return InRanges(tables::kLower, tables::kLowerSize, r);
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return Map(tables::kToLower, tables::kToLowerSize, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  return Map(tables::kToUpper, tables::kToUpperSize, r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(tables::kGraphic, tables::kGraphicSize, r);
}

DecodedRune DecodeRune(std::string_view s) {
  // Only empty input gives size 0, so a loop that adds the size always advances on text that is
  // left.
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
  // error case, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A cut-off sequence uses up one byte, not the whole remainder, so decoding resumes at the very
  // next byte.
  if (s.size() < need) return {kReplacementChar, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: 0xE0 0x80 0x80 decodes to 0, below 0x800. Surrogates and values
  // above kMaxRune are refused as well.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing such values first keeps the output valid UTF-8, since the branches below would
  // encode a surrogate like any other value.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The reverse of decoding: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidString(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A literal U+FFFD decodes with size 3, an invalid byte with size 1.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  // Each undecodable byte counts as one, so "\xff a" has three.
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return count;
}

}  // namespace pontrel::platform::unicode

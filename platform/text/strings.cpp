/*
 * Splitting, trimming, case mapping, replacing and joining of UTF-8 text. The rune-aware functions
 * share one pattern: decode a rune at the front with Next, or at the back with Last, act on it,
 * then move on by its size in bytes. Separator searches and the ASCII forms work on plain bytes.
 * Split goes through SplitN, Trim through TrimLeft and TrimRight, and both Join overloads through
 * one template.
 */
#include "platform/text/strings.h"

#include "platform/unicode/unicode.h"

namespace pontrel::platform::text {
namespace {

using unicode::DecodedRune;
using unicode::DecodeRune;

// s must not be empty, since the first byte is read unchecked; the callers test for that first.
// ASCII is answered here without calling the decoder.
DecodedRune Next(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  return DecodeRune(s);
}

// The rune that ends at s.size(), decoded backwards (invalid: U+FFFD, 1).
DecodedRune Last(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return {b, 1};
  // A UTF-8 sequence has at most four bytes, so the search for its lead byte steps back over no
  // more than three continuation bytes.
  const std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  std::size_t start = s.size() - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The decoded rune must end exactly at the end of s. For the bytes C3 A9 80 the search stops at
  // C3, which decodes to two bytes and leaves 80 over, so only that last byte is reported, as
  // invalid.
  if (start + d.size != s.size()) return {unicode::kReplacementChar, 1};
  return d;
}

// A byte that is not UTF-8 reads as U+FFFD, so a cutset holding U+FFFD
// trims such bytes too, as in Go.
bool InCutset(char32_t r, std::string_view cutset) {
  for (std::size_t i = 0; i < cutset.size();) {
    const DecodedRune d = Next(cutset.substr(i));
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

template <class Parts>
std::string JoinImpl(const Parts& parts, std::string_view sep) {
  std::string out;
  // Needed before the size is computed: with no parts, parts.size() - 1 would wrap around to a
  // huge unsigned value.
  if (parts.empty()) return out;
  std::size_t size = sep.size() * (parts.size() - 1);
  for (const auto& p : parts) size += p.size();
  out.reserve(size);
  // A flag rather than a test for empty output, because the first part may itself be empty: "" and
  // "a" joined by "," must give ",a".
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(p);
  }
  return out;
}

// Splits s after each rune, for an empty separator; at most n pieces.
std::vector<std::string_view> Explode(std::string_view s, int n) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    // The last permitted piece takes the whole remainder: "abc" with n = 2 gives "a" and "bc". A
    // negative n does not enter this branch, and SplitN has already dealt with 0.
    if (n > 0 && static_cast<int>(out.size()) == n - 1) {
      out.push_back(s);
      break;
    }
    const std::size_t size = Next(s).size;
    out.push_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = Next(s.substr(i));
    // The size separates an invalid byte from a real U+FFFD in the text, which takes three bytes
    // and goes through map like other runes.
    if (d.size == 1 && d.rune == unicode::kReplacementChar) {
      out.push_back(s[i]);  // keep a byte that is not UTF-8 as it is
    } else {
      unicode::AppendRune(out, map(d.rune));
    }
    i += d.size;
  }
  return out;
}

}  // namespace

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative, so without the cast this comparison
    // would not catch them.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Besides being a quick exit, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // 'A' is 65 and 'a' is 97, hence 32. The range check keeps other bytes apart that also differ
    // by 32, such as '[' and '{'.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // Meaningful only while in_field is true. In " ab  c" it is set to 1, "ab" is emitted at index
  // 3, the second space emits nothing, and "c" is emitted after the loop.
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = Next(s.substr(i));
    if (unicode::IsSpace(d.rune)) {
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      start = i;
      in_field = true;
    }
    i += d.size;
  }
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  // An empty sep must not reach the loop: find would return 0 each time, nothing would be removed,
  // and a negative n would never finish.
  if (sep.empty()) return Explode(s, n);
  // Makes at most n - 1 cuts, since the remainder is added afterwards: "a,b,c" with n = 2 gives
  // "a" and "b,c". A trailing separator leaves an empty last piece.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

CutResult Cut(std::string_view s, std::string_view sep) {
  // An empty sep is found at 0, giving an empty before, all of s as after, and found set to true.
  const std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = Next(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The tail is decoded as a rune because white space can take several bytes, such as U+3000
    // with three.
    const DecodedRune d = Last(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    const DecodedRune d = Next(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    const DecodedRune d = Last(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  // Removes one occurrence only: "aab" without the prefix "a" is "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are not compared up front, because runes that fold together may differ in size: the
  // Kelvin sign takes three bytes, "k" one.
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = Next(a);
    const DecodedRune rb = Next(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    if (unicode::ToLower(ra.rune) == unicode::ToLower(rb.rune)) continue;
    // Catches pairs whose lower-case forms differ but whose upper-case form is shared, such as the
    // two small sigmas.
    if (unicode::ToUpper(ra.rune) == unicode::ToUpper(rb.rune)) continue;
    return false;
  }
  // Text left over on either side means that one string is only a folded prefix of the other.
  return a.empty() && b.empty();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) return ToLowerASCII(s);
  return MapRunes(s, [](char32_t r) { return unicode::ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) return ToUpperASCII(s);
  return MapRunes(s, [](char32_t r) { return unicode::ToUpper(r); });
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view substr) {
  // An empty substr is found at position 0, so the result is then true.
  return s.find(substr) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text,
                       std::string_view new_text) {
  std::string out;
  out.reserve(s.size());
  // Handled apart because the loop further down would find an empty text at 0 forever. "ab" with
  // "-" becomes "-a-b-".
  if (old_text.empty()) {
    // Go inserts the new text before every rune and at the end.
    out.append(new_text);
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t size = Next(s.substr(i)).size;
      out.append(s.substr(i, size)).append(new_text);
      i += size;
    }
    return out;
  }
  for (;;) {
    const std::size_t at = s.find(old_text);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at)).append(new_text);
    // Moving past the match keeps matches from overlapping and inserted text from being searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    s.remove_prefix(at + old_text.size());
  }
  out.append(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

}  // namespace pontrel::platform::text

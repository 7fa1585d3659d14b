#pragma once
// Small helpers in the shape of Go's strings package. White space is the
// Unicode white space of platform/unicode; input is UTF-8, and a byte that
// is not valid UTF-8 is a rune (U+FFFD) of its own. Functions returning
// std::string_view point into their input and are valid as long as it is.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pontrel::platform::text {

// Splits at each run of white space, dropping white space at both ends;
// all-space or empty input gives an empty list.
std::vector<std::string_view> Fields(std::string_view s);
// Go's Split: the pieces between each sep. An empty s gives one empty
// piece (not none); an empty sep splits after each UTF-8 rune.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Go's SplitN: at most n pieces, the last holding the rest; n == 0 gives
// none and n < 0 all.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// Go's Cut: the text before and after the first sep, and whether sep was
// found (when not: {s, "", false}).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Removes leading/trailing runes contained in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Removes one prefix/suffix when present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Case-insensitive equality under simple case folding of the runes the
// Unicode tables know (ASCII, Latin, Greek, Cyrillic, ...), as Go's
// EqualFold; "K" (Kelvin sign) equals "k" too.
bool EqualFold(std::string_view a, std::string_view b);
// Lower/upper case by the simple Unicode mappings; bytes that are not
// valid UTF-8 are copied unchanged. ASCII-only input takes a fast path.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only forms, for protocol tokens (header names, schemes).
std::string ToLowerASCII(std::string_view s);
// Whether every byte is ASCII.
bool IsASCII(std::string_view s);
// Equal when ASCII letters are folded; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToUpperASCII(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);
// Go's ReplaceAll; an empty old inserts new around every rune.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

// Joins the parts with sep between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

}  // namespace pontrel::platform::text

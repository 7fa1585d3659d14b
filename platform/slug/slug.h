#pragma once
// URL slugs made from display names ("GPT-4 Turbo" -> "gpt-4-turbo").
//
// The rule, in order: trim white space at both ends; "&" becomes "and" and
// "@" becomes "at"; every non-ASCII character becomes its ASCII spelling
// (Transliterate); lower case; every character other than a-z, 0-9, "-" and
// "_" becomes "-"; runs of "-" collapse into one; "-" and "_" are stripped
// from both ends. There is no length limit. The result is stable: the same
// name always gives the same slug, so slugs can serve as unique keys.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace pontrel::platform::slug {

std::string Make(std::string_view name);

// Replaces every non-ASCII character by its ASCII spelling ("Ä" -> "A",
// "ß" -> "ss", "Ж" -> "Zh", "€" -> "EUR"); characters without a spelling
// (most scripts beyond Latin, Greek and Cyrillic, marks, emoji) disappear,
// and so does each byte that is not valid UTF-8. ASCII passes unchanged.
std::string Transliterate(std::string_view text);

}  // namespace pontrel::platform::slug

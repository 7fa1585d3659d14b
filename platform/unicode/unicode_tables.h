#pragma once
// The generated tables behind unicode.h (unicode_tables.cpp, written by
// gen_tables.py). Ranges are sorted, disjoint and inclusive; case maps are
// sorted by source code point.

#include <cstddef>

namespace pontrel::platform::unicode::tables {

struct Range {
  char32_t lo;
  char32_t hi;
};

struct CaseMap {
  char32_t from;
  char32_t to;
};

extern const Range kLetter[];
extern const std::size_t kLetterSize;
extern const Range kNumber[];
extern const std::size_t kNumberSize;
extern const Range kDigit[];
extern const std::size_t kDigitSize;
extern const Range kUpper[];
extern const std::size_t kUpperSize;
extern const Range kLower[];
extern const std::size_t kLowerSize;
// Categories L, M, N, P and S.
extern const Range kGraphic[];
extern const std::size_t kGraphicSize;
extern const CaseMap kToLower[];
extern const std::size_t kToLowerSize;
extern const CaseMap kToUpper[];
extern const std::size_t kToUpperSize;

}  // namespace pontrel::platform::unicode::tables

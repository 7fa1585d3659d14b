#include "helpers/token_count.h"

#include <cstdint>

#include "platform/unicode/unicode.h"

namespace pontrel::helpers {

int EstimateTokenCount(std::string_view text) {
  namespace unicode = platform::unicode;
  int64_t words = 0;
  int64_t symbols = 0;
  bool in_word = false;
  while (!text.empty()) {
    auto [rune, size] = unicode::DecodeRune(text);
    text.remove_prefix(size);
    if (unicode::IsLetter(rune) || unicode::IsNumber(rune)) {
      if (!in_word) ++words;
      in_word = true;
      continue;
    }
    in_word = false;
    // An invalid byte decodes to U+FFFD, which is neither letter nor space.
    if (!unicode::IsSpace(rune)) ++symbols;
  }
  return static_cast<int>(static_cast<int64_t>(static_cast<double>(words) * 1.3) + symbols);
}

}  // namespace pontrel::helpers

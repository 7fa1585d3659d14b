#include "pkg/oauthscope/oauthscope.h"

#include "platform/unicode/unicode.h"

namespace pontrel::pkg::oauthscope {

bool Grants(std::string_view scope_text, std::string_view required) {
  namespace unicode = platform::unicode;
  size_t i = 0;
  while (i < scope_text.size()) {
    // Skip the white space before a scope, then take the scope up to the
    // next white space.
    auto [rune, size] = unicode::DecodeRune(scope_text.substr(i));
    if (unicode::IsSpace(rune)) {
      i += size;
      continue;
    }
    size_t start = i;
    while (i < scope_text.size()) {
      auto [r, n] = unicode::DecodeRune(scope_text.substr(i));
      if (unicode::IsSpace(r)) break;
      i += n;
    }
    if (scope_text.substr(start, i - start) == required) return true;
  }
  return false;
}

}  // namespace pontrel::pkg::oauthscope

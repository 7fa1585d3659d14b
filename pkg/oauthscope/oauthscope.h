#pragma once
// The OAuth scope test used by the proxy's credential check. Pure and
// thread-safe.

#include <string_view>

namespace pontrel::pkg::oauthscope {

// True when `required` is one of the scopes in `scope_text`, which holds
// scopes separated by runs of Unicode white space. The comparison is exact
// and case-sensitive; an empty scope text grants nothing, and an empty
// `required` is never granted.
bool Grants(std::string_view scope_text, std::string_view required);

}  // namespace pontrel::pkg::oauthscope

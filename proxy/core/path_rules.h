#pragma once
// Path rules of the pass-through routes.

#include <string>
#include <string_view>

namespace pontrel::proxy::core {

// True when a segment of the path is exactly "..".
bool HasTraversalSegment(std::string_view path);

// The upstream path for an LLM endpoint whose path is `upstream` and a
// client path remainder `rest`. A tail of the endpoint's path that `rest`
// repeats is not doubled ("/v1" + "/v1/chat/completions" gives
// "/v1/chat/completions"); the join is cleaned ("." and ".." applied,
// no doubled or trailing slash). An empty endpoint path gives `rest`.
std::string JoinUpstreamPath(std::string_view upstream, std::string_view rest);

// Every "//" made "/", until none is left.
std::string FixDoubleSlash(std::string_view path);

}  // namespace pontrel::proxy::core

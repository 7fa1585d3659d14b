#pragma once
// Lexical path clean-up shared by the routers and the proxy.

#include <string>
#include <string_view>

namespace pontrel::platform::http {

// The shortest path equal to `path` by lexical processing: repeated slashes
// become one, "." segments go, ".." removes the segment before it (and
// nothing at the root). The result is rooted. Like Go's path.Clean on a
// rooted path, except that a trailing slash of the input is kept (the
// result "/" aside).
std::string CleanPath(std::string_view path);
// Whether CleanPath gives `path` back unchanged, without building its copy.
bool IsCleanPath(std::string_view path);

}  // namespace pontrel::platform::http

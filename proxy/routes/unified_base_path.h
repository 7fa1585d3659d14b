#pragma once
// The base path of the unified OpenAI-compatible router.

#include <string>
#include <string_view>

namespace pontrel::proxy::routes {

// "/" and one or more segments of A-Z a-z 0-9 . _ ~ -, cleaned, without a
// trailing slash; "/v1" for an empty setting, for "/", and (with a warning)
// for a setting with an invalid segment.
std::string NormalizeUnifiedRouterBasePath(std::string_view setting);

}  // namespace pontrel::proxy::routes

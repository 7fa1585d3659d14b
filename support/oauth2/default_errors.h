#pragma once
// The OAuth2 server module's default error descriptions: the error codes
// of RFC 6749 mapped to the texts an authorization server would send with
// them. Built once at start-up; nothing in the gateway reads them.

#include <map>
#include <string>
#include <string_view>

namespace pontrel::support::oauth2 {

struct DefaultErrors {
  std::map<std::string, std::string, std::less<>> errormap;
};

// Builds `deferror` on the first call (thread-safe) and returns it.
const DefaultErrors& Init();

}  // namespace pontrel::support::oauth2

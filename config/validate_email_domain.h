#pragma once
// The sign-up check on an e-mail address's domain, against the shared
// application configuration's FILTER_SIGNUP_DOMAINS.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::config {

// Checks `email` against GlobalConfig().FilterSignupDomains (building the
// shared configuration on first use). Thread-safe.
Status ValidateEmailDomain(std::string_view email);

// The same check against `allowed`. An empty list accepts every address,
// well formed or not; otherwise the address must split at "@" into exactly
// two parts ("invalid email address") and its domain, lower-cased, must
// equal an entry lower-cased, with no trimming and no subdomains
// ("email domain '<domain>' is not permitted").
Status ValidateEmailDomain(std::string_view email, const std::vector<std::string>& allowed);

}  // namespace pontrel::config

#include "config/validate_email_domain.h"

#include "config/app_conf.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace pontrel::config {

namespace text = pontrel::platform::text;

Status ValidateEmailDomain(std::string_view email) {
  return ValidateEmailDomain(email, GlobalConfig().FilterSignupDomains);
}

Status ValidateEmailDomain(std::string_view email, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return {};
  const std::vector<std::string_view> parts = text::Split(email, "@");
  if (parts.size() != 2) return Fail("invalid email address", ErrorKind::kInvalidArgument);
  const std::string domain = text::ToLower(parts[1]);
  for (const std::string& entry : allowed) {
    if (text::ToLower(entry) == domain) return {};
  }
  return Fail(text::Sprintf("email domain '%s' is not permitted", domain),
              ErrorKind::kPermissionDenied);
}

}  // namespace pontrel::config

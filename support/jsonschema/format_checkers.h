#pragma once
// The JSON-schema validator module's format checkers: whether a text has
// the form that a schema's "format" keyword names, and the registry of the
// eight built-in ones. Patterns are RE2 syntax and must match the whole
// text. Checkers are stateless and safe to call from many threads.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pontrel::support::jsonschema {

class FormatChecker {
 public:
  virtual ~FormatChecker() = default;
  virtual bool IsFormat(std::string_view input) const = 0;
};

// A time of day, a date, or an RFC 3339 date-time (see the .cpp for the
// five forms); every field in range, days that exist in their month.
class DateTimeFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// At most 255 characters of dot-separated labels (1 to 63 letters, digits
// and hyphens, not beginning or ending with a hyphen).
class HostnameFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
class EmailFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// An IP address in any textual form that contains a ".".
class IPV4FormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// An IP address in any textual form that contains a ":".
class IPV6FormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// A URI reference (RFC 3986) with a scheme.
class URIFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// Lower-case canonical UUID text only.
class UUIDFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};
// The empty text, or a pattern that compiles in RE2 syntax.
class RegexFormatChecker final : public FormatChecker {
 public:
  bool IsFormat(std::string_view input) const override;
};

struct Module {
  Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // "date-time", "hostname", "email", "ipv4", "ipv6", "uri", "uuid", "regex".
  std::map<std::string, std::shared_ptr<const FormatChecker>, std::less<>> FormatCheckers;
  std::vector<std::string> JSON_TYPES;    // the seven JSON type names
  std::vector<std::string> SCHEMA_TYPES;  // the same without "null"
  // The error-message templates ("errors-new"), empty at start-up.
  mutable std::shared_mutex error_templates_mu;
  std::map<std::string, std::string> errorTemplates;  // guarded by error_templates_mu
};

// Builds the module on the first call (thread-safe) and returns it; the
// three patterns are compiled then as well.
const Module& Init();

}  // namespace pontrel::support::jsonschema
